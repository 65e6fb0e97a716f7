#include "util/net/IAsyncIO.h"

IAsyncIO::~IAsyncIO() = default;
