#include "util/core/ArFdHolder.h"

bool ArFdHolder::close() noexcept
{
    const int fd = release();
    return fd == -1 || closeHandle(fd);
}
