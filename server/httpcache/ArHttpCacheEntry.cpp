#include "server/httpcache/ArHttpCacheEntry.h"

#include "server/httpcache/ArTunnelFailure.h"
#include "util/core/ArException.h"
#include "util/core/ArFileUtil.h"
#include "util/core/ArReport.h"
#include "util/core/ArStrUtil.h"
#include "util/core/ArUtf8.h"
#include "util/core/MessageIds.h"
#include "util/log/NTEventLogger.h"
#include "util/thread/ArThreadEntry.h"
#include "util/thread/ArThreadOnlyMutex.h"
#include "util/thread/ScopedMutexLock.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <ftw.h>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Event-log category of the HTTP cache's own reports.
constexpr int kHttpCacheCategory = 276;

constexpr const char16_t* kHeaderSuffix = u".cxi";
constexpr const char16_t* kTempBodySuffix = u".cxi~";
constexpr const char16_t* kTempHeaderSuffix = u".cxi~h";
constexpr mode_t kFileMode = 0600;

std::u16string_view viewOf(const ArString& text)
{
    return std::u16string_view(text.c_str(), static_cast<size_t>(text.length()));
}

struct PathOrder {
    using is_transparent = void; // the sweep looks paths up as plain views
    bool operator()(const ArString& a, const ArString& b) const { return viewOf(a) < viewOf(b); }
    bool operator()(const ArString& a, std::u16string_view b) const { return viewOf(a) < b; }
    bool operator()(std::u16string_view a, const ArString& b) const { return a < viewOf(b); }
};

// Kinds of store trouble, each reported at most once a minute.
enum FaultKind { kFolderFault, kCreateFault, kWriteFault, kCommitFault, kFaultKinds };

constexpr int64_t kFaultInterval = 60 * 1000;
constexpr int64_t kNever = INT64_MIN;
// Keys whose wrong-sized body was reported; forgotten all at once when full, so a folder
// full of damaged entries cannot grow it without bound.
constexpr size_t kReportedKeysLimit = 1024;
// The level of the cache's diagnostics in the log.
constexpr int kDiagnosticLevel = 3;

// Process-wide state, made on first use and never destroyed: entries may still be released by
// connection threads while the process exits.
struct CacheState {
    ArString folder; // written by setupFolder before any entry exists
    ArString executableFolderForTest;
    ArThreadOnlyMutex storingMutex;
    std::set<ArString, PathOrder> storing; // body paths of the entries being stored
    ArThreadOnlyMutex reportedMutex;
    std::set<ArString, PathOrder> reportedSizes; // body paths of wrong-sized bodies reported
    std::atomic<int64_t> lastFault[kFaultKinds] = {kNever, kNever, kNever, kNever};
};

CacheState& state()
{
    static CacheState* s = new CacheState;
    return *s;
}

std::atomic<ArHttpCacheEntry::WriteFunction> g_writeFunction{nullptr};
std::atomic<ArHttpCacheEntry::ClockFunction> g_clockFunction{nullptr};

int64_t nowMilliseconds()
{
    if (ArHttpCacheEntry::ClockFunction clock = g_clockFunction.load(std::memory_order_acquire))
        return clock();
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void logDiagnostic(arreport::EventKind kind, const ArString& text)
{
    const char16_t* params[] = {text.c_str()};
    arreport::event(kind, kHttpCacheCategory, msgid::kText, kDiagnosticLevel, params, 1);
}

// Reports store trouble of `kind` unless one of that kind went out in the last minute; `what`
// says what failed on `path`, `code` is the errno value.
void reportFault(FaultKind kind, const char16_t* what, const ArString& path, int code)
{
    const int64_t now = nowMilliseconds();
    std::atomic<int64_t>& last = state().lastFault[kind];
    int64_t seen = last.load(std::memory_order_relaxed);
    do {
        if (seen != kNever && now - seen < kFaultInterval)
            return;
    } while (!last.compare_exchange_weak(seen, now, std::memory_order_relaxed));
    const ArString error = NTEventLogger::instance()->systemErrorText(code);
    logDiagnostic(arreport::EventKind::Error,
                  ArString(arFormatted, u"HttpCache %S '%S': %S; replies are forwarded without being stored",
                           what, path.c_str(), error.c_str()));
}

// Reports a body file whose size is not the stored length, once per key.
void reportWrongSize(const ArString& path, int64_t size, int64_t stored)
{
    CacheState& s = state();
    {
        ScopedMutexLock guard(&s.reportedMutex);
        if (s.reportedSizes.size() >= kReportedKeysLimit)
            s.reportedSizes.clear();
        if (!s.reportedSizes.insert(path).second)
            return;
    }
    logDiagnostic(arreport::EventKind::Warning,
                  ArString(arFormatted,
                           u"HttpCache entry '%S' has a body of %lld bytes where its header says %lld: it is "
                           u"not served and is stored anew",
                           path.c_str(), static_cast<long long>(size), static_cast<long long>(stored)));
}

// A key stored whole again may be reported again when it breaks anew.
void forgetWrongSize(const ArString& path)
{
    CacheState& s = state();
    ScopedMutexLock guard(&s.reportedMutex);
    s.reportedSizes.erase(path);
}

// Descriptors of the cache folder's directories, by narrow path, so that opening an entry is
// two openat calls. Each use checks with one stat that the path still names the directory the
// descriptor holds: a directory moved away and replaced must not go on serving its old entries.
// A descriptor stays open while any open still uses it (shared), so dropping one from the table
// never lets its number be reused under an openat. Only directories that exist get in, and at
// most kMaxFolderDescriptors of them; past that, the others are opened for each lookup.
constexpr size_t kMaxFolderDescriptors = 4096;

struct HeldFolder {
    HeldFolder(int fd, const struct stat& st) : descriptor(fd), device(st.st_dev), inode(st.st_ino) {}
    ArFdHolder descriptor;
    dev_t device;
    ino_t inode;
};
using FolderDescriptor = std::shared_ptr<const HeldFolder>;

struct FolderTable {
    std::mutex mutex;
    std::unordered_map<std::string, FolderDescriptor> folders;
};

FolderTable& folderTable()
{
    static FolderTable* t = new FolderTable;
    return *t;
}

void forgetFolders()
{
    FolderTable& t = folderTable();
    std::lock_guard<std::mutex> guard(t.mutex);
    t.folders.clear();
}

// A descriptor of the directory that `folder` names now; null when it names none.
FolderDescriptor folderDescriptor(const std::string& folder)
{
    struct stat now;
    if (::stat(folder.c_str(), &now) != 0)
        return FolderDescriptor();
    if (!S_ISDIR(now.st_mode)) {
        errno = ENOTDIR;
        return FolderDescriptor();
    }
    FolderTable& t = folderTable();
    {
        std::lock_guard<std::mutex> guard(t.mutex);
        const auto it = t.folders.find(folder);
        if (it != t.folders.end() && it->second->device == now.st_dev && it->second->inode == now.st_ino)
            return it->second;
    }
    int fd;
    do {
        fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    struct stat held;
    if (fd < 0 || ArFileUtil::fstat64(fd, held) != 0) {
        if (fd >= 0)
            ::close(fd);
        return FolderDescriptor();
    }
    FolderDescriptor made = std::make_shared<const HeldFolder>(fd, held);
    std::lock_guard<std::mutex> guard(t.mutex);
    const auto it = t.folders.find(folder);
    if (it != t.folders.end())
        it->second = made;
    else if (t.folders.size() < kMaxFolderDescriptors)
        t.folders.emplace(folder, made);
    return made;
}

int openAt(int folder, const char* name)
{
    int fd;
    do {
        fd = ::openat(folder, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool beginStoring(const ArString& path)
{
    CacheState& s = state();
    ScopedMutexLock guard(&s.storingMutex);
    return s.storing.insert(path).second;
}

void endStoring(const ArString& path)
{
    CacheState& s = state();
    ScopedMutexLock guard(&s.storingMutex);
    s.storing.erase(path);
}

// Writes all bytes; false with errno set when a write fails (EIO for one that writes nothing).
bool writeAll(int fd, const uint8_t* data, size_t count)
{
    ArHttpCacheEntry::WriteFunction write = g_writeFunction.load(std::memory_order_acquire);
    if (write == nullptr)
        write = &::write;
    while (count > 0) {
        const ssize_t n = write(fd, data, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = EIO;
        if (n <= 0)
            return false;
        data += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

// Writes the view and then `more` to a new file at `path` (replacing one that is there); false
// with errno set.
bool writeFile(const ArString& path, const ArBuffer& bytes, std::string_view more)
{
    ArFdHolder fd(ArFileUtil::open(path, O_WRONLY | O_CREAT | O_TRUNC, kFileMode));
    return fd.get() >= 0 && writeAll(fd.get(), bytes.beginPtr(), bytes.length()) &&
           writeAll(fd.get(), reinterpret_cast<const uint8_t*>(more.data()), more.size()) && fd.close();
}

char asciiLower(uint8_t c)
{
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

// `name` (of `length` bytes) is `expected`, or begins with it when `prefix`, ignoring ASCII case.
bool nameMatches(const uint8_t* name, size_t length, std::string_view expected, bool prefix)
{
    if (prefix ? length < expected.size() : length != expected.size())
        return false;
    for (size_t i = 0; i < expected.size(); ++i) {
        if (asciiLower(name[i]) != asciiLower(static_cast<uint8_t>(expected[i])))
            return false;
    }
    return true;
}

bool isBlank(uint8_t c)
{
    return c == ' ' || c == '\t';
}

// The decimal number of an X-Length value, blanks around it allowed; -1 when it is none.
int64_t lengthValue(const uint8_t* at, const uint8_t* end)
{
    while (at < end && isBlank(*at))
        ++at;
    while (end > at && isBlank(end[-1]))
        --end;
    if (at == end || end - at > 18)
        return -1;
    int64_t value = 0;
    for (; at < end; ++at) {
        if (*at < '0' || *at > '9')
            return -1;
        value = value * 10 + (*at - '0');
    }
    return value;
}

// Fields that frame a reply: the cached reply generates its own, and a stored one beside them
// would let a client read the body differently.
constexpr std::string_view kFramingFields[] = {"Content-Length", "Transfer-Encoding", "Connection"};

// Whether the bytes of a header file are a stored header block: an "HTTP/" status line, then
// non-empty lines, every one ending in CR LF with no other CR or LF, no framing field, and
// X-Length lines that all give one number. `storedLength` is that number, -1 without one.
bool parseStoredHeaderBlock(const uint8_t* bytes, size_t length, int64_t& storedLength)
{
    storedLength = -1;
    if (length < 7 || length > ArHttpCacheEntry::kHeaderLimit || std::memcmp(bytes, "HTTP/", 5) != 0 ||
        bytes[length - 2] != '\r' || bytes[length - 1] != '\n')
        return false;
    for (size_t pos = 0; pos < length;) {
        const uint8_t* line = bytes + pos;
        // Found at the latest at length - 2, so the byte after it exists.
        const auto* cr = static_cast<const uint8_t*>(std::memchr(line, '\r', length - pos));
        const size_t lineLength = static_cast<size_t>(cr - line);
        if (cr[1] != '\n' || lineLength == 0 || std::memchr(line, '\n', lineLength) != nullptr)
            return false;
        pos += lineLength + 2;
        if (line == bytes)
            continue; // the status line
        const auto* colon = static_cast<const uint8_t*>(std::memchr(line, ':', lineLength));
        size_t nameLength = colon != nullptr ? static_cast<size_t>(colon - line) : lineLength;
        while (nameLength > 0 && isBlank(line[nameLength - 1]))
            --nameLength;
        for (std::string_view field : kFramingFields) {
            if (nameMatches(line, nameLength, field, false))
                return false;
        }
        if (!nameMatches(line, nameLength, "X-Length", false))
            continue;
        const int64_t value = colon != nullptr ? lengthValue(colon + 1, cr) : -1;
        if (value < 0 || (storedLength >= 0 && value != storedLength))
            return false;
        storedLength = value;
    }
    return true;
}

bool isSeparator(char16_t unit)
{
    return unit == u'/' || unit == u'\\';
}

// Whether a key may name a file, reading "\\" as "/": not empty, not ending in a separator,
// no NUL, and no "." or ".." component nor a component holding ".cxi" (which could name
// another entry's header file or a temporary). Looks at the key in place: this runs on every
// lookup.
bool isStorableKey(std::u16string_view k)
{
    if (k.empty() || isSeparator(k.back()) || k.find(u'\0') != std::u16string_view::npos)
        return false;
    for (size_t start = 0; start < k.size();) {
        size_t end = start;
        while (end < k.size() && !isSeparator(k[end]))
            ++end;
        const std::u16string_view part = k.substr(start, end - start);
        if (part == u"." || part == u".." || part.find(u".cxi") != std::u16string_view::npos)
            return false;
        start = end + 1;
    }
    return true;
}

// folder + "/" + key with the key's "\\" read as "/" and every run of "/" made one. Built on
// the stack for paths of ordinary length, so the result is the only allocation.
ArString joinPath(const ArString& folder, std::u16string_view key)
{
    const size_t most = static_cast<size_t>(folder.length()) + 1 + key.size();
    char16_t local[1024];
    std::u16string large;
    char16_t* out = local;
    if (most > std::size(local)) {
        large.resize(most);
        out = large.data();
    }
    size_t n = 0;
    const auto add = [&](std::u16string_view part, bool mapSeparators) {
        for (char16_t unit : part) {
            if (mapSeparators && unit == u'\\')
                unit = u'/';
            if (unit != u'/' || n == 0 || out[n - 1] != u'/')
                out[n++] = unit;
        }
    };
    add(viewOf(folder), false);
    add(u"/", false);
    add(key, true);
    return ArString(out, static_cast<int64_t>(n));
}

// The body path of a key that may be stored; empty when it may not or no folder is set.
ArString storablePath(const ArString& key)
{
    const ArString& folder = state().folder;
    if (folder.isEmpty() || !isStorableKey(viewOf(key)))
        return ArString();
    return joinPath(folder, viewOf(key));
}

// The UTF-8 form of `path` followed by `suffix`, encoded unit by unit as ArFileUtil encodes
// paths for system calls, into `out`; false when it does not fit.
bool narrowPath(const ArString& path, std::string_view suffix, char* out, size_t room)
{
    size_t n = 0;
    for (const char16_t* p = path.c_str(); *p != 0; ++p) {
        if (room - n < 4)
            return false;
        n += static_cast<size_t>(ArUtf8::encodeUnit(*p, out + n));
    }
    if (room - n <= suffix.size())
        return false;
    if (!suffix.empty())
        std::memcpy(out + n, suffix.data(), suffix.size());
    out[n + suffix.size()] = '\0';
    return true;
}

std::atomic<bool> g_anonymousFiles{true};

// A file with no name yet in the folder of `path`, open for writing; -1 with errno set. Making
// it changes nothing in the folder, so it takes none of the folder's locks.
int openAnonymous(const ArString& path)
{
    char folder[8192];
    if (!narrowPath(path, {}, folder, sizeof folder)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    char* const slash = std::strrchr(folder, '/');
    if (slash == nullptr) {
        errno = ENOENT;
        return -1;
    }
    slash[slash == folder ? 1 : 0] = '\0';
    int fd;
    do {
        fd = ::open(folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, kFileMode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Gives the file of `fd` (from openAnonymous) the name `path`, which must be free; false with
// errno set, EEXIST when the name is taken.
bool linkAnonymous(int fd, const ArString& path)
{
    char target[8192];
    if (!narrowPath(path, {}, target, sizeof target)) {
        errno = ENAMETOOLONG;
        return false;
    }
    char source[40];
    std::snprintf(source, sizeof source, "/proc/self/fd/%d", fd);
    return ::linkat(AT_FDCWD, source, AT_FDCWD, target, AT_SYMLINK_FOLLOW) == 0;
}

// Whether a file without a name can be made in `folder` and named there: the kernel and the
// file system must have such files, and naming them goes through /proc. The probe's name is a
// temporary's, so the sweep at start removes one that a killed process left.
bool anonymousFilesWork(const ArString& folder)
{
    const ArString probe = folder + ArString(u"/.anonymous-probe.cxi~");
    ArFdHolder fd(openAnonymous(probe));
    if (fd.get() < 0)
        return false;
    if (linkAnonymous(fd.get(), probe)) {
        ArFileUtil::deleteFile(probe);
        return true;
    }
    return errno == EEXIST;
}

bool refuseFolder(const ArString& text, const char16_t* reason)
{
    const ArString message(arFormatted, u"HttpCache folder '%S' %S: caching is off", text.c_str(), reason);
    AR_TRACE_FAILURE(message.toUTF8().c_str());
    const char16_t* params[] = {message.c_str()};
    arreport::event(arreport::EventKind::Error, kHttpCacheCategory, msgid::kText, arreport::kReport, params,
                    1);
    return false;
}

bool isRegularFile(int fd, struct stat& st)
{
    return fd >= 0 && ArFileUtil::fstat64(fd, st) == 0 && S_ISREG(st.st_mode);
}

// What a look at a key's pair of files found.
enum class Look {
    kMissing, // no header file: no entry
    kGood,    // an entry that opens
    kBad,     // a header file that does not make an entry, and never will as it stands
    kUnknown, // the look itself failed for want of resources; nothing is known
};

struct Opened {
    ArFdHolder body;
    int64_t bodySize = 0;
    uint32_t headerLength = 0;
};

// Whether the errno of a failed open or read says nothing about the file itself.
bool isPassingTrouble(int code)
{
    return code == EMFILE || code == ENFILE || code == ENOMEM || code == EAGAIN || code == EINTR;
}

// Looks at the pair of `path`: reads the header file into `target` (made when null) and opens
// the body file, which must have the size the header gives. For kGood, `out` (when given)
// receives the body and the sizes.
Look examine(const ArString& path, ArMemoryPtr& target, Opened* out)
{
    // The body path split into its directory and its name, the header file's name beside it.
    char narrow[8192];
    if (!narrowPath(path, {}, narrow, sizeof narrow - 8))
        return Look::kMissing;
    char* const slash = std::strrchr(narrow, '/');
    if (slash == nullptr || slash[1] == '\0')
        return Look::kMissing;
    // Kept per thread, so a lookup makes no copy of the folder's path on the heap.
    thread_local std::string folder;
    folder.clear();
    folder.append(narrow, slash == narrow ? 1 : static_cast<size_t>(slash - narrow));
    const char* const bodyName = slash + 1;
    char headerName[sizeof narrow];
    std::snprintf(headerName, sizeof headerName, "%s.cxi", bodyName);
    const FolderDescriptor held = folderDescriptor(folder);
    if (!held)
        return isPassingTrouble(errno) ? Look::kUnknown : Look::kMissing;

    // Non-blocking, so a FIFO planted in the folder cannot stall the thread.
    struct stat st;
    ArFdHolder headerFile(openAt(held->descriptor.get(), headerName));
    if (headerFile.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG)
            return Look::kMissing;
        return isPassingTrouble(errno) ? Look::kUnknown : Look::kBad;
    }
    if (!isRegularFile(headerFile.get(), st) || st.st_size <= 0 ||
        st.st_size > ArHttpCacheEntry::kHeaderLimit)
        return Look::kBad;
    if (!target)
        target = ArMemoryPtr(ArHttpCacheEntry::kHeaderLimit, nullptr);
    const ssize_t length =
        ArFileUtil::readFully(headerFile.get(), target->data(), static_cast<size_t>(st.st_size));
    if (length < 0 && isPassingTrouble(errno))
        return Look::kUnknown;
    if (length != st.st_size)
        return Look::kBad;
    int64_t stored = -1;
    if (!parseStoredHeaderBlock(target->data(), static_cast<size_t>(length), stored))
        return Look::kBad;

    ArFdHolder body(openAt(held->descriptor.get(), bodyName));
    if (body.get() < 0 && isPassingTrouble(errno))
        return Look::kUnknown;
    if (!isRegularFile(body.get(), st))
        return Look::kBad;
    if (stored >= 0 && st.st_size != stored) {
        reportWrongSize(path, st.st_size, stored);
        return Look::kBad;
    }
    if (out != nullptr) {
        out->body = std::move(body);
        out->bodySize = st.st_size;
        out->headerLength = static_cast<uint32_t>(length);
    }
    return Look::kGood;
}

// ---- temporaries left by stores that did not finish ----

bool endsWith(const char* text, size_t length, std::string_view suffix)
{
    return length >= suffix.size() &&
           std::memcmp(text + length - suffix.size(), suffix.data(), suffix.size()) == 0;
}

thread_local int64_t t_removed = 0;

int removeIfTemporary(const char* file, const struct stat* st, int type, FTW* at)
{
    const char* name = file + at->base;
    const size_t length = std::strlen(name);
    const bool temporary = endsWith(name, length, ".cxi~") || endsWith(name, length, ".cxi~h");
    if (!temporary || (type != FTW_SL && type != FTW_SLN && !(type == FTW_F && S_ISREG(st->st_mode))))
        return 0;
    const int64_t bodyBytes =
        static_cast<int64_t>(std::strlen(file) - (endsWith(name, length, ".cxi~") ? 5 : 6));
    // Our own names are encoded unit by unit and decode back exactly; a name that does not
    // decode is no store of this process.
    std::u16string bodyPath(static_cast<size_t>(bodyBytes) + 1, u'\0');
    const int units = ArUtf8::decode(file, bodyBytes, bodyPath.data(), bodyBytes + 1);
    const bool decoded = units > 0;
    if (decoded)
        bodyPath.resize(static_cast<size_t>(units - 1));
    // Held across the unlink, so a store that begins meanwhile cannot lose its new temporary.
    CacheState& s = state();
    ScopedMutexLock guard(&s.storingMutex);
    if ((!decoded || s.storing.find(std::u16string_view(bodyPath)) == s.storing.end()) && ::unlink(file) == 0)
        ++t_removed;
    return 0;
}

int64_t removeTempFilesBelow(const ArString& folder)
{
    if (folder.isEmpty())
        return 0;
    t_removed = 0;
    // Links are looked at, never followed; a few descriptors suffice for any depth.
    nftw(folder.toUTF8().c_str(), &removeIfTemporary, 16, FTW_PHYS);
    return t_removed;
}

int32_t sweepThread(void* argument)
{
    const std::unique_ptr<ArString> folder(static_cast<ArString*>(argument));
    removeTempFilesBelow(*folder);
    return 0;
}

// ---- the stored header filter ----

struct DroppedField {
    std::string_view name;
    bool prefix;
};

// Fields that describe one transfer or one client, never a stored reply; the proxy's own
// lines go too.
constexpr DroppedField kDroppedFields[] = {
    {"Transfer-Encoding", false}, {"Accept-Ranges", false}, {"Date", false},     {"Set-Cookie", false},
    {"Connection", false},        {"Keep-Alive", false},    {"X-Kestra-", true}, {"X-HttpCache", true},
};

// Appends `first`, `second` and CR LF when all of it fits into the header limit.
bool appendLine(ArBuffer& out, std::string_view first, const uint8_t* second, size_t secondLength)
{
    const size_t total = first.size() + secondLength + 2;
    if (out.end() + total > ArHttpCacheEntry::kHeaderLimit)
        return false;
    uint8_t* at = out.endPtr();
    if (!first.empty())
        std::memcpy(at, first.data(), first.size());
    std::memcpy(at + first.size(), second, secondLength);
    std::memcpy(at + first.size() + secondLength, "\r\n", 2);
    out.addEnd(static_cast<uint32_t>(total));
    return true;
}

// Stores one line (without its terminator) in its kept form; false when it does not fit.
bool storeLine(ArBuffer& out, const uint8_t* line, size_t length, bool statusLine)
{
    if (statusLine)
        return appendLine(out, {}, line, length);
    if (std::memchr(line, '\n', length) != nullptr)
        return true;
    const auto* colon = static_cast<const uint8_t*>(std::memchr(line, ':', length));
    const size_t nameLength = colon != nullptr ? static_cast<size_t>(colon - line) : length;
    for (const DroppedField& field : kDroppedFields) {
        if (nameMatches(line, nameLength, field.name, field.prefix))
            return true;
    }
    if (colon != nullptr && nameMatches(line, nameLength, "Content-Length", false))
        return appendLine(out, "X-Length:", colon + 1, length - nameLength - 1);
    return appendLine(out, {}, line, length);
}

} // namespace

// ---- the cache folder ----

bool ArHttpCacheEntry::setupFolder(const ArString& configured)
{
    CacheState& s = state();
    s.folder.clear();
    forgetFolders();
    ArString text = configured;
    ArFileUtil::normalizeSeparators(text);
    if (!ArFileUtil::hasNoDotDot(text))
        return refuseFolder(text, u"has a '..' component");
    ArString executable = s.executableFolderForTest;
    if (executable.isEmpty()) {
        try {
            ArFileUtil::getExecutableDirectory(executable);
        } catch (const ArException&) {
            return refuseFolder(text, u"cannot be placed: the executable's folder is unknown");
        }
    }
    ArString joined;
    ArString resolved;
    ArString executableResolved;
    ArFileUtil::combinePath(executable, text, joined, true, false);
    if (!ArFileUtil::fullPath(resolved, joined) || !ArFileUtil::fullPath(executableResolved, executable))
        return refuseFolder(text, u"cannot be resolved");
    // Keys are chosen by clients: caching there would let them overwrite the process's files.
    if (resolved.equals(executableResolved))
        return refuseFolder(text, u"is the executable's folder");
    ArStrUtil::wprintf(u"HttpCache folder: %S\n", resolved.c_str());
    if (!ArFileUtil::isDirectory(resolved)) {
        ArStrUtil::wprintf(u"... Folder does not exists: creating it.\n");
        if (!ArFileUtil::createDirectories(resolved)) {
            // A file in the way leaves EEXIST, which says less than what is wrong.
            const int code = errno == EEXIST ? ENOTDIR : errno;
            reportFault(kFolderFault, u"cannot create the folder", resolved, code);
        }
    }
    if (ArFileUtil::isDirectory(resolved) && ArFileUtil::access(resolved, W_OK | X_OK) != 0)
        reportFault(kFolderFault, u"cannot write to the folder", resolved, errno);
    g_anonymousFiles.store(anonymousFilesWork(resolved));
    s.folder = resolved;
    return true;
}

ArString ArHttpCacheEntry::folder()
{
    return state().folder;
}

int64_t ArHttpCacheEntry::removeTempFiles()
{
    return removeTempFilesBelow(state().folder);
}

bool ArHttpCacheEntry::startTempSweep()
{
    const ArString& folder = state().folder;
    if (folder.isEmpty())
        return true;
    // The thread gets its own copy: the folder may be set up again while it runs (in tests).
    auto* copy = new ArString(folder);
    if (arCreateThread(nullptr, &sweepThread, copy, 0) != 0)
        return true;
    delete copy;
    return false;
}

ArString ArHttpCacheEntry::entryPath(const ArString& key)
{
    return joinPath(state().folder, viewOf(key));
}

// ---- entries ----

ArHttpCacheEntry::ArHttpCacheEntry(const ArString& key, ArString path) : m_key(key), m_path(std::move(path))
{
}

ArHttpCacheEntry::~ArHttpCacheEntry()
{
    discard();
}

ArHttpCacheEntryPtr ArHttpCacheEntry::create(const ArString& key, const ArBuffer& header)
{
    const ArString path = storablePath(key);
    if (path.isEmpty() || !beginStoring(path))
        return ArHttpCacheEntryPtr();
    // From here the entry owns the claim on the path: every way out below gives it back.
    ArHttpCacheEntryPtr entry(new ArHttpCacheEntry(key, path));
    entry->m_storing = true;
    entry->m_header = header;
    const ArString headerPath = path + kHeaderSuffix;
    ArMemoryPtr scratch;
    switch (examine(path, scratch, nullptr)) {
    case Look::kMissing:
        break;
    case Look::kBad:
        // A pair that never opens would keep its key uncached for ever.
        if (!ArFileUtil::deleteFile(headerPath) && errno != ENOENT) {
            reportFault(kCreateFault, u"cannot remove the damaged header file", headerPath, errno);
            return ArHttpCacheEntryPtr();
        }
        break;
    case Look::kGood:
    case Look::kUnknown:
        return ArHttpCacheEntryPtr();
    }
    // The folders are made only when missing: making them every time costs a mkdir and a stat
    // per level, each mkdir holding its parent folder's lock.
    if (g_anonymousFiles.load(std::memory_order_relaxed)) {
        // The body is written to a file with no name, which the commit names: the folder then
        // changes twice per store (the two names), not four times (two temporaries and two
        // renames). Where the file system has no such files, a named temporary serves.
        int fd = openAnonymous(path);
        if (fd < 0 && errno == ENOENT && ArFileUtil::createParentDirectories(path))
            fd = openAnonymous(path);
        if (fd >= 0) {
            entry->m_body.reset(fd);
            entry->m_anonymous = true;
            return entry;
        }
    }
    const ArString tempBody = path + kTempBodySuffix;
    entry->m_body.reset(ArFileUtil::open(tempBody, O_WRONLY | O_CREAT | O_TRUNC, kFileMode));
    if (entry->m_body.get() < 0 && errno == ENOENT && ArFileUtil::createParentDirectories(path))
        entry->m_body.reset(ArFileUtil::open(tempBody, O_WRONLY | O_CREAT | O_TRUNC, kFileMode));
    if (entry->m_body.get() < 0) {
        reportFault(kCreateFault, u"cannot create the entry file", tempBody, errno);
        entry->m_failed = true;
    }
    return entry;
}

ArHttpCacheEntryPtr ArHttpCacheEntry::open(const ArString& key, const ArMemoryPtr& block)
{
    ArString path = storablePath(key);
    if (path.isEmpty())
        return ArHttpCacheEntryPtr();
    ArMemoryPtr target = block;
    if (!target || target->capacity() < kHeaderLimit)
        target = ArMemoryPtr(kHeaderLimit, nullptr);
    Opened opened;
    if (examine(path, target, &opened) != Look::kGood)
        return ArHttpCacheEntryPtr();
    ArHttpCacheEntryPtr entry(new ArHttpCacheEntry(key, std::move(path)));
    entry->m_header.attach(target.get(), 0, opened.headerLength);
    entry->m_bodySize = opened.bodySize;
    entry->m_body = std::move(opened.body);
    return entry;
}

bool ArHttpCacheEntry::write(const ArBuffer& view)
{
    if (!m_storing || m_failed || m_body.get() < 0)
        return false;
    if (!writeAll(m_body.get(), view.beginPtr(), view.length())) {
        reportFault(kWriteFault, u"cannot write the entry file", m_path + kTempBodySuffix, errno);
        m_failed = true;
        return false;
    }
    m_written += view.length();
    return true;
}

int64_t ArHttpCacheEntry::read(ArBuffer& view)
{
    return view.readFrom(m_body.get(), false);
}

void ArHttpCacheEntry::close()
{
    // A body with no name is kept until the commit names it or the store is dropped.
    if (m_storing && m_anonymous)
        return;
    const bool open = m_body.get() >= 0;
    if (!m_body.close() && open && m_storing) {
        reportFault(kWriteFault, u"cannot write the entry file", m_path + kTempBodySuffix, errno);
        m_failed = true;
    }
}

bool ArHttpCacheEntry::commit()
{
    if (!m_storing)
        return false;
    close();
    int64_t stored = -1;
    bool committed = !m_failed && parseStoredHeaderBlock(m_header.beginPtr(), m_header.length(), stored) &&
                     (stored < 0 || stored == m_written) && !ArFileUtil::exists(m_path + kHeaderSuffix);
    // A reply framed without a length (chunked) gets one, so its body can be checked later.
    char lengthLine[40];
    std::string_view more;
    if (committed && stored < 0) {
        const int n = std::snprintf(lengthLine, sizeof lengthLine, "X-Length: %lld\r\n",
                                    static_cast<long long>(m_written));
        if (n > 0 && m_header.length() + static_cast<size_t>(n) <= kHeaderLimit)
            more = std::string_view(lengthLine, static_cast<size_t>(n));
    }
    // The header file is written aside first, so a header that cannot be written never moves
    // the body; the body goes into place before the header file appears, so a header file
    // always finds its whole body; and the header file appears without replacing, so that the
    // first commit of a key wins.
    committed = committed && (m_anonymous ? commitAnonymous(more) : commitNamed(more));
    if (!committed) {
        discard();
        return false;
    }
    m_storing = false;
    endStoring(m_path);
    forgetWrongSize(m_path);
    return true;
}

bool ArHttpCacheEntry::commitNamed(std::string_view more)
{
    const ArString headerPath = m_path + kHeaderSuffix;
    const ArString tempHeader = m_path + kTempHeaderSuffix;
    if (!writeFile(tempHeader, m_header, more)) {
        reportFault(kCommitFault, u"cannot write the header file", tempHeader, errno);
        return false;
    }
    if (ArFileUtil::moveFile(m_path + kTempBodySuffix, m_path) != 0) {
        reportFault(kCommitFault, u"cannot move the entry file into place", m_path, errno);
        return false;
    }
    if (ArFileUtil::rename(tempHeader, headerPath) != 0) {
        // EEXIST: another store of the key won meanwhile, which is no trouble.
        if (errno != EEXIST)
            reportFault(kCommitFault, u"cannot move the header file into place", headerPath, errno);
        return false;
    }
    return true;
}

bool ArHttpCacheEntry::commitAnonymous(std::string_view more)
{
    const ArString headerPath = m_path + kHeaderSuffix;
    ArFdHolder header(openAnonymous(m_path));
    if (header.get() < 0 || !writeAll(header.get(), m_header.beginPtr(), m_header.length()) ||
        !writeAll(header.get(), reinterpret_cast<const uint8_t*>(more.data()), more.size())) {
        reportFault(kCommitFault, u"cannot write the header file", m_path + kTempHeaderSuffix, errno);
        return false;
    }
    // The body first, so that a header file always finds its whole body. A body already there
    // belongs to no entry (its header file is gone) and is replaced through a temporary name.
    const ArString tempBody = m_path + kTempBodySuffix;
    bool placed = linkAnonymous(m_body.get(), m_path);
    if (!placed && errno == EEXIST) {
        ArFileUtil::deleteFile(tempBody);
        placed = linkAnonymous(m_body.get(), tempBody) && ArFileUtil::moveFile(tempBody, m_path) == 0;
    }
    if (!placed) {
        reportFault(kCommitFault, u"cannot move the entry file into place", m_path, errno);
        return false;
    }
    // Written-back errors show at the close; the body has no header yet, so it never opens.
    if (!m_body.close()) {
        reportFault(kWriteFault, u"cannot write the entry file", tempBody, errno);
        return false;
    }
    // Without replacing: the first commit of a key wins (EEXIST is no trouble).
    if (!linkAnonymous(header.get(), headerPath)) {
        if (errno != EEXIST)
            reportFault(kCommitFault, u"cannot move the header file into place", headerPath, errno);
        return false;
    }
    if (!header.close()) {
        reportFault(kCommitFault, u"cannot write the header file", m_path + kTempHeaderSuffix, errno);
        ArFileUtil::deleteFile(headerPath);
        return false;
    }
    return true;
}

void ArHttpCacheEntry::setAnonymousFilesForTest(bool on)
{
    g_anonymousFiles.store(on);
}

void ArHttpCacheEntry::discard()
{
    if (!m_storing)
        return;
    m_body.close();
    if (!m_anonymous) {
        ArFileUtil::deleteFile(m_path + kTempBodySuffix);
        ArFileUtil::deleteFile(m_path + kTempHeaderSuffix);
    }
    m_storing = false;
    m_failed = true;
    endStoring(m_path);
}

void ArHttpCacheEntry::filterHeaderForCache(ArBuffer& header, ArMemoryPool* largePool)
{
    ArMemoryPtr block(kHeaderLimit, largePool);
    ArBuffer stored(block.get(), 0, 0);
    const uint8_t* bytes = header.beginPtr();
    const size_t length = header.length();
    bool fits = true;
    for (size_t pos = 0, number = 0; pos < length; ++number) {
        const auto* cr = static_cast<const uint8_t*>(std::memchr(bytes + pos, '\r', length - pos));
        if (cr == nullptr)
            AR_TUNNEL_FAILURE("Header not terminated");
        const uint8_t* line = bytes + pos;
        const size_t lineLength = static_cast<size_t>(cr - line);
        pos += lineLength + 1;
        if (pos < length && bytes[pos] == '\n')
            ++pos;
        if (lineLength == 0)
            break;
        if (fits)
            fits = storeLine(stored, line, lineLength, number == 0);
    }
    header = stored;
}

// ---- test seams ----

void ArHttpCacheEntry::setExecutableFolderForTest(const ArString& folder)
{
    state().executableFolderForTest = folder;
}

void ArHttpCacheEntry::setWriteFunctionForTest(WriteFunction function)
{
    g_writeFunction.store(function, std::memory_order_release);
}

void ArHttpCacheEntry::setClockForTest(ClockFunction function)
{
    g_clockFunction.store(function, std::memory_order_release);
}

void ArHttpCacheEntry::resetReportsForTest()
{
    CacheState& s = state();
    for (std::atomic<int64_t>& last : s.lastFault)
        last.store(kNever, std::memory_order_relaxed);
    ScopedMutexLock guard(&s.reportedMutex);
    s.reportedSizes.clear();
}
