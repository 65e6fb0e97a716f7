/*
 * Tries the kernel's atomic no-replace rename first, and falls back to link and unlink only when
 * that is not supported.
 */
#include "util/platform/ArRenameNoReplace.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

int arRenameNoReplace(const char* from, const char* to)
{
    int rc;
    do
        rc = ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
    while (rc != 0 && errno == EINTR);
    if (rc == 0 || (errno != EINVAL && errno != ENOSYS))
        return rc;
    return arRenameByLink(from, to);
}

int arRenameByLink(const char* from, const char* to)
{
    int rc;
    do
        rc = ::link(from, to);
    while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return -1;
    do
        rc = ::unlink(from);
    while (rc != 0 && errno == EINTR);
    if (rc == 0)
        return 0;
    // Taking the link back may overwrite errno, but the caller needs the reason the first unlink
    // failed.
    const int err = errno;
    ::unlink(to);
    errno = err;
    return -1;
}
