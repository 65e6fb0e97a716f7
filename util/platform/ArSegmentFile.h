// ArSegmentFile: the file behind a shared-memory segment, and this process's view of it.
//
// The file lives with the other named objects (ArIpcNames, suffix ".mem"). A process that
// maps it holds a shared flock on it for as long as the view exists, so an exclusive
// non-blocking flock succeeds exactly when no living process maps the segment: the kernel
// drops the flock of a process that dies, however it dies. Callers serialise the open
// sequence (try exclusive, lay out, take shared) under a named mutex, because turning an
// exclusive flock into a shared one is not atomic. Non-copyable; the destructor unmaps the
// view and closes the file, which gives the flock up.
#pragma once

#include <cstdint>
#include <string>

namespace arplatform {

class ArSegmentFile {
public:
    ArSegmentFile() = default;
    ~ArSegmentFile();
    ArSegmentFile(const ArSegmentFile&) = delete;
    ArSegmentFile& operator=(const ArSegmentFile&) = delete;

    // Opens or creates the file of `name`: 0, or an error code (see ArIpcNames).
    int open(const std::string& name);

    // True when this process now holds the only (exclusive) flock: nobody else maps the file.
    bool lockExclusiveNow();
    // Holds a shared flock (from nothing or from the exclusive one): 0, or an error code.
    int lockShared();

    // Empties the file, then gives it `size` zero bytes: 0, or an error code.
    int resize(uint64_t size);
    // The file's size in bytes, or -1 with errno set.
    int64_t fileSize() const;

    // Maps `size` bytes read-write and shared; the view, or null with the code in *error. Once.
    uint8_t* map(uint64_t size, int* error);
    uint8_t* view() const { return m_view; }

    // The file's path (empty before open).
    const std::string& path() const { return m_path; }

private:
    int m_fd = -1;
    uint8_t* m_view = nullptr;
    uint64_t m_viewSize = 0;
    std::string m_path;
};

} // namespace arplatform
