/*
 * Turns an object's name into a file in the private directory and opens it with checks on type,
 * owner and mode. ipcFileName escapes the name and shortens it when needed. openIpcFile first gets
 * the directory from openIpcDirectory, then opens the file relative to that descriptor, so the
 * file comes from the very directory that was checked. Failures come back as -1 with errno set,
 * which is why the clean-up paths carry errno past close.
 */
#include "util/platform/ArIpcNames.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace arplatform {
namespace {

constexpr size_t kMaxFileName = 255;

// Compares ASCII ranges directly, so the result does not depend on the locale. '%' is not plain
// and is escaped itself, so two different names cannot escape to the same text.
bool isPlain(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// FNV-1a, 64 bits: enough to keep cut names apart, and stable across processes and builds.
uint64_t nameHash(const std::string& name)
{
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : name) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// Receives the error by value before close can overwrite errno, and returns -1 so that callers can
// return the call directly.
int closeKeepingErrno(int fd, int error)
{
    ::close(fd);
    errno = error;
    return -1;
}

} // namespace

std::string ipcDirectory()
{
    const char* configured = std::getenv("PYL_IPC_DIR");
    if (configured != nullptr && *configured != 0)
        return configured;
    return "/dev/shm/pyl-" + std::to_string(static_cast<unsigned long>(geteuid()));
}

std::string ipcFileName(const std::string& name, const char* suffix)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(name.size());
    for (unsigned char c : name) {
        if (isPlain(c)) {
            escaped += static_cast<char>(c);
        } else {
            escaped += '%';
            escaped += kHex[c >> 4];
            escaped += kHex[c & 15];
        }
    }
    const std::string tail = suffix ? suffix : "";
    if (escaped.size() + tail.size() <= kMaxFileName)
        return escaped + tail;
    char hash[24];
    std::snprintf(hash, sizeof hash, "-%016llx", static_cast<unsigned long long>(nameHash(name)));
    // With a 4-byte suffix the hash part is 17 bytes ("-" and 16 digits), so 255 - 4 - 17 = 234
    // bytes of the escaped name are kept. The cut may split a "%XX".
    const size_t keep = kMaxFileName - tail.size() - std::strlen(hash);
    return escaped.substr(0, keep) + hash + tail;
}

std::string ipcFilePath(const std::string& name, const char* suffix)
{
    return ipcDirectory() + "/" + ipcFileName(name, suffix);
}

int openIpcDirectory()
{
    const std::string path = ipcDirectory();
    if (::mkdir(path.c_str(), 0700) == 0) {
        // The umask may have taken bits away; the directory must still be ours to use.
        ::chmod(path.c_str(), 0700);
    } else if (errno != EEXIST) {
        return -1;
    }
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    // Examines the open descriptor rather than the path, so the directory judged is the one the
    // caller receives.
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return closeKeepingErrno(fd, errno);
    if (!S_ISDIR(st.st_mode))
        return closeKeepingErrno(fd, ENOTDIR);
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return closeKeepingErrno(fd, EPERM);
    return fd;
}

int openIpcFile(const std::string& name, const char* suffix, bool* created)
{
    const int dir = openIpcDirectory();
    if (dir < 0)
        return -1;
    const std::string file = ipcFileName(name, suffix);
    int fd = -1;
    bool made = false;
    // Create-exclusive first so that the caller learns whether the object is new; files are
    // never removed while the family runs, so the plain open after EEXIST finds it.
    for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
        do {
            fd = ::openat(dir, file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            made = true;
            break;
        }
        if (errno != EEXIST)
            break;
        do {
            fd = ::openat(dir, file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        // ENOENT means the file went away between the two opens; the next round tries to create it
        // again, up to three rounds in all.
        if (fd < 0 && errno != ENOENT)
            break;
    }
    const int openError = errno;
    ::close(dir);
    if (fd < 0) {
        errno = openError;
        return -1;
    }
    if (made)
        ::fchmod(fd, 0600); // whatever the umask left
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return closeKeepingErrno(fd, errno);
    // Mode 0644 & 077 leaves 044 and is refused; 0600 leaves 0 and passes.
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0)
        return closeKeepingErrno(fd, EPERM);
    if (created)
        *created = made;
    return fd;
}

int lockIpcFile(int fd, int how)
{
    int rc;
    do {
        rc = ::flock(fd, how);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

} // namespace arplatform
