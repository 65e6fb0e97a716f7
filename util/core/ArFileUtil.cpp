#include "util/core/ArFileUtil.h"

#include "util/core/ArException.h"

#include <cerrno>
#include <climits>
#include <unistd.h>

void ArFileUtil::getExecutableDirectory(ArString& out)
{
    char path[PATH_MAX + 1];
    const ssize_t n = readlink("/proc/self/exe", path, PATH_MAX);
    if (n <= 0)
        throw ArException(ArString(arFormatted, u"GetModuleFileName failed. Error was %d", errno));
    path[n] = 0;
    ArString full(path, int64_t{n});
    const int slash = full.findLast(u'/');
    out = slash > 0 ? full.left(slash) : ArString(slash == 0 ? u"/" : u"");
}
