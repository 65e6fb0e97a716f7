#include "util/core/ArHandle.h"

#include <dlfcn.h>
#include <unistd.h>

void ArFdTraits::free(int fd) noexcept
{
    ::close(fd);
}

void ArLibraryTraits::free(void* module) noexcept
{
    ::dlclose(module);
}

bool closeHandle(int fd)
{
    return ::close(fd) == 0;
}

bool freeLibrary(void* module)
{
    if (!module)
        return false;
    return ::dlclose(module) == 0;
}

void getSystemInfo(ArSystemInfo& info)
{
    const long page = ::sysconf(_SC_PAGESIZE);
    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    info.pageSize = page > 0 ? static_cast<uint32_t>(page) : 4096u;
    info.allocationGranularity = info.pageSize;
    info.processorCount = cpus > 0 ? static_cast<uint32_t>(cpus) : 1u;
}
