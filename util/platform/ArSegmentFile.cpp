/*
 * Holds one shared-memory file: its descriptor, the lock taken through it and at most one mapping.
 * open must come first, since locking, sizing and mapping all fail without a descriptor. The
 * destructor removes the view and closes the descriptor.
 */
#include "util/platform/ArSegmentFile.h"

#include "util/platform/ArIpcNames.h"

#include <cerrno>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace arplatform {
namespace {

constexpr const char* kSuffix = ".mem";

} // namespace

ArSegmentFile::~ArSegmentFile()
{
    if (m_view != nullptr)
        ::munmap(m_view, m_viewSize);
    if (m_fd >= 0)
        ::close(m_fd);
}

int ArSegmentFile::open(const std::string& name)
{
    // A second call keeps the file already open, whatever `name` it is given.
    if (m_fd >= 0)
        return 0;
    m_fd = openIpcFile(name, kSuffix, nullptr);
    if (m_fd < 0)
        return errno;
    m_path = ipcFilePath(name, kSuffix);
    return 0;
}

bool ArSegmentFile::lockExclusiveNow()
{
    // LOCK_NB makes the call fail at once instead of waiting when the lock is held elsewhere.
    return m_fd >= 0 && lockIpcFile(m_fd, LOCK_EX | LOCK_NB) == 0;
}

int ArSegmentFile::lockShared()
{
    if (m_fd < 0)
        return EBADF;
    return lockIpcFile(m_fd, LOCK_SH) == 0 ? 0 : errno;
}

int ArSegmentFile::resize(uint64_t size)
{
    if (m_fd < 0)
        return EBADF;
    int rc;
    do {
        // Cutting to 0 first drops the old content, so the regrown file reads as zeros; going
        // straight to `size` would keep old bytes.
        rc = ::ftruncate(m_fd, 0);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        do {
            rc = ::ftruncate(m_fd, static_cast<off_t>(size));
        } while (rc != 0 && errno == EINTR);
    }
    return rc == 0 ? 0 : errno;
}

int64_t ArSegmentFile::fileSize() const
{
    struct stat st {};
    if (m_fd < 0) {
        errno = EBADF;
        return -1;
    }
    return ::fstat(m_fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

uint8_t* ArSegmentFile::map(uint64_t size, int* error)
{
    // EINVAL covers both a second mapping and a size of 0.
    if (m_view != nullptr || m_fd < 0 || size == 0) {
        if (error)
            *error = m_fd < 0 ? EBADF : EINVAL;
        return nullptr;
    }
    void* const view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
    if (view == MAP_FAILED) {
        if (error)
            *error = errno;
        return nullptr;
    }
    m_view = static_cast<uint8_t*>(view);
    m_viewSize = size;
    return m_view;
}

} // namespace arplatform
