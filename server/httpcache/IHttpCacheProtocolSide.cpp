#include "server/httpcache/IHttpCacheProtocolSide.h"

IHttpCacheProtocolSide::~IHttpCacheProtocolSide() = default;
