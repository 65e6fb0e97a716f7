#include "server/httpcache/IHttpCacheConnectorSide.h"

IHttpCacheConnectorSide::~IHttpCacheConnectorSide() = default;
