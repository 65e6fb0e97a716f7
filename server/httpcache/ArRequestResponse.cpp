#include "server/httpcache/ArRequestResponse.h"
