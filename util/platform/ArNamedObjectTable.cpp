/*
 * Hands out the addresses of mutexes and events that live in shared file mappings.
 * acquireNamedObject looks in the table first; on a miss it opens the file, has mapAndInitialise
 * map it and set it up under the file lock, and enters it in both maps. releaseNamedObject goes
 * the other way, from address to key to count. The table's mutex is held across the file work too,
 * so two threads asking for the same new name cannot both map it.
 */
#include "util/platform/ArNamedObjectTable.h"

#include "util/platform/ArIpcNames.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace arplatform {
namespace {

constexpr size_t kFileSize = 128;
constexpr size_t kObjectOffset = 64;
constexpr uint32_t kMutexMagic = 0x31584D50; // "PMX1"
constexpr uint32_t kEventMagic = 0x31564550; // "PEV1"

static_assert(sizeof(pthread_mutex_t) <= kFileSize - kObjectOffset, "the mutex must fit its file");

struct Entry {
    void* mapping;
    int count;
};

// Both maps change together under `mutex`. byName holds the mapping and its count; byAddress leads
// from the object's address, 64 bytes into the mapping, back to the key.
struct Table {
    std::mutex mutex;
    std::map<std::pair<int, std::string>, Entry> byName;
    std::map<uint8_t*, std::pair<int, std::string>> byAddress;
};

// Never destroyed: objects may be released by threads that run during exit.
Table& table()
{
    static Table* const t = new Table();
    return *t;
}

// Recursive lets the owner lock again, robust tells the next locker that the owner died, and
// process-shared is required because the mutex lies in memory that several processes map.
bool initialiseMutex(uint8_t* object)
{
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return false;
    bool ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0;
    ok = ok && pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(object), &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

// Maps the file and sets the object up when its magic is missing; null with errno on failure.
void* mapAndInitialise(int fd, NamedKind kind)
{
    if (lockIpcFile(fd, LOCK_EX) != 0)
        return nullptr;
    void* mapping = MAP_FAILED;
    int error = 0;
    struct stat st {};
    // A new file is empty and must grow to 128 bytes before it is used: touching a mapped page
    // beyond the end of the file raises SIGBUS. A longer file keeps its size.
    if (::fstat(fd, &st) != 0 || (static_cast<size_t>(st.st_size) < kFileSize &&
                                  ::ftruncate(fd, static_cast<off_t>(kFileSize)) != 0)) {
        error = errno;
    } else {
        mapping = ::mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (mapping == MAP_FAILED)
            error = errno;
    }
    if (mapping != MAP_FAILED) {
        uint8_t* const bytes = static_cast<uint8_t*>(mapping);
        const uint32_t magic = kind == NamedKind::Mutex ? kMutexMagic : kEventMagic;
        uint32_t found = 0;
        std::memcpy(&found, bytes, sizeof found);
        if (found != magic) {
            std::memset(bytes + kObjectOffset, 0, kFileSize - kObjectOffset);
            if (kind == NamedKind::Mutex && !initialiseMutex(bytes + kObjectOffset)) {
                error = EINVAL;
                ::munmap(mapping, kFileSize);
                mapping = MAP_FAILED;
            } else {
                // The magic is written last. If the process ends before this line, the next opener
                // finds no magic and starts the set-up over.
                std::memcpy(bytes, &magic, sizeof magic);
            }
        }
    }
    lockIpcFile(fd, LOCK_UN);
    if (mapping == MAP_FAILED) {
        errno = error;
        return nullptr;
    }
    return mapping;
}

} // namespace

uint8_t* acquireNamedObject(NamedKind kind, const std::string& name, bool* preexisted)
{
    const char* const suffix = kind == NamedKind::Mutex ? ".mtx" : ".evt";
    // The key holds the full path, so the same name under another directory gets its own entry.
    std::pair<int, std::string> key(static_cast<int>(kind), ipcFilePath(name, suffix));
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.mutex);
    auto found = t.byName.find(key);
    if (found != t.byName.end()) {
        ++found->second.count;
        if (preexisted)
            *preexisted = true;
        return static_cast<uint8_t*>(found->second.mapping) + kObjectOffset;
    }
    bool created = false;
    const int fd = openIpcFile(name, suffix, &created);
    if (fd < 0)
        return nullptr;
    void* const mapping = mapAndInitialise(fd, kind);
    const int error = errno;
    ::close(fd); // the mapping keeps the file
    if (mapping == nullptr) {
        errno = error;
        return nullptr;
    }
    uint8_t* const object = static_cast<uint8_t*>(mapping) + kObjectOffset;
    t.byName.emplace(key, Entry{mapping, 1});
    t.byAddress.emplace(object, std::move(key));
    if (preexisted)
        *preexisted = !created;
    return object;
}

void releaseNamedObject(uint8_t* object)
{
    if (object == nullptr)
        return;
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.mutex);
    auto byAddress = t.byAddress.find(object);
    if (byAddress == t.byAddress.end())
        return;
    auto byName = t.byName.find(byAddress->second);
    // With a count of 2, the first release lowers it to 1 and the address stays valid; the second
    // reaches 0 and unmaps it. The file itself is not removed.
    if (byName != t.byName.end() && --byName->second.count == 0) {
        ::munmap(byName->second.mapping, kFileSize);
        t.byName.erase(byName);
        t.byAddress.erase(byAddress);
    }
}

} // namespace arplatform
