#include "server/httpcache/ArTunnelFailure.h"

#include "util/core/ArStrUtil.h"
#include "util/platform/ArThreadId.h"

void arTraceFailure(const char* file, int line, const char* text)
{
    ArStrUtil::wprintf(u"*** %0d - Exception at %s:%d : %s ***\n", arCurrentThreadId(), file, line, text);
}

void arTunnelFailure(const char* file, int line, const char* text)
{
    arTraceFailure(file, line, text);
    throw ArTunnelReadError(ArString());
}
