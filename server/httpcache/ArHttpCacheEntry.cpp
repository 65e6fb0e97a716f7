#include "server/httpcache/ArHttpCacheEntry.h"

#include "server/httpcache/ArTunnelFailure.h"
#include "util/core/ArException.h"
#include "util/core/ArFileUtil.h"
#include "util/core/ArReport.h"
#include "util/core/ArStrUtil.h"
#include "util/core/ArUtf8.h"
#include "util/log/MessageIds.h"
#include "util/thread/ArThreadOnlyMutex.h"
#include "util/thread/ScopedMutexLock.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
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
    bool operator()(const ArString& a, const ArString& b) const { return viewOf(a) < viewOf(b); }
};

// Process-wide state, made on first use and never destroyed: entries may still be released by
// connection threads while the process exits.
struct CacheState {
    ArString folder; // written by setupFolder before any entry exists
    ArString executableFolderForTest;
    ArThreadOnlyMutex storingMutex;
    std::set<ArString, PathOrder> storing; // body paths of the entries being stored
};

CacheState& state()
{
    static CacheState* s = new CacheState;
    return *s;
}

std::atomic<ArHttpCacheEntry::WriteFunction> g_writeFunction{nullptr};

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
    if (::stat(folder.c_str(), &now) != 0 || !S_ISDIR(now.st_mode))
        return FolderDescriptor();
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

bool writeAll(int fd, const uint8_t* data, size_t count)
{
    ArHttpCacheEntry::WriteFunction write = g_writeFunction.load(std::memory_order_acquire);
    if (write == nullptr)
        write = &::write;
    while (count > 0) {
        const ssize_t n = write(fd, data, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

// Writes the whole view to a new file at `path` (replacing one that is there).
bool writeFile(const ArString& path, const ArBuffer& bytes)
{
    ArFdHolder fd(ArFileUtil::open(path, O_WRONLY | O_CREAT | O_TRUNC, kFileMode));
    return fd.get() >= 0 && writeAll(fd.get(), bytes.beginPtr(), bytes.length()) && fd.close();
}

// The block of a header file: an "HTTP/" status line, then lines, every one ending in CR LF.
bool isStoredHeaderBlock(const uint8_t* bytes, size_t length)
{
    if (length < 7 || length > ArHttpCacheEntry::kHeaderLimit || std::memcmp(bytes, "HTTP/", 5) != 0)
        return false;
    const auto* cr = static_cast<const uint8_t*>(std::memchr(bytes, '\r', length));
    return cr != nullptr && cr + 1 < bytes + length && cr[1] == '\n' && bytes[length - 2] == '\r' &&
           bytes[length - 1] == '\n';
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

// ---- the stored header filter ----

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
        ArFileUtil::createDirectories(resolved);
    }
    s.folder = resolved;
    return true;
}

ArString ArHttpCacheEntry::folder()
{
    return state().folder;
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
    if (path.isEmpty() || ArFileUtil::exists(path + kHeaderSuffix))
        return ArHttpCacheEntryPtr();
    ArHttpCacheEntryPtr entry(new ArHttpCacheEntry(key, path));
    if (!beginStoring(path))
        return ArHttpCacheEntryPtr();
    entry->m_storing = true;
    entry->m_header = header;
    ArFileUtil::createParentDirectories(path);
    entry->m_body.reset(ArFileUtil::open(path + kTempBodySuffix, O_WRONLY | O_CREAT | O_TRUNC, kFileMode));
    entry->m_failed = entry->m_body.get() < 0;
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

    // The body path split into its directory and its name, the header file's name beside it.
    char narrow[8192];
    if (!narrowPath(path, {}, narrow, sizeof narrow - 8))
        return ArHttpCacheEntryPtr();
    char* const slash = std::strrchr(narrow, '/');
    if (slash == nullptr || slash[1] == '\0')
        return ArHttpCacheEntryPtr();
    const std::string folder = slash == narrow ? std::string("/") : std::string(narrow, slash);
    const char* const bodyName = slash + 1;
    char headerName[sizeof narrow];
    std::snprintf(headerName, sizeof headerName, "%s.cxi", bodyName);

    // Non-blocking, so a FIFO planted in the folder cannot stall the thread.
    const FolderDescriptor held = folderDescriptor(folder);
    if (!held)
        return ArHttpCacheEntryPtr();
    ArFdHolder headerFile(openAt(held->descriptor.get(), headerName));
    struct stat st;
    if (!isRegularFile(headerFile.get(), st) || st.st_size <= 0 || st.st_size > kHeaderLimit)
        return ArHttpCacheEntryPtr();
    const size_t length = static_cast<size_t>(st.st_size);
    if (ArFileUtil::readFully(headerFile.get(), target->data(), length) != static_cast<ssize_t>(length))
        return ArHttpCacheEntryPtr();
    if (!isStoredHeaderBlock(target->data(), length))
        return ArHttpCacheEntryPtr();

    ArFdHolder body(openAt(held->descriptor.get(), bodyName));
    if (!isRegularFile(body.get(), st))
        return ArHttpCacheEntryPtr();
    ArHttpCacheEntryPtr entry(new ArHttpCacheEntry(key, std::move(path)));
    entry->m_header.attach(target.get(), 0, static_cast<uint32_t>(length));
    entry->m_bodySize = st.st_size;
    entry->m_body = std::move(body);
    return entry;
}

bool ArHttpCacheEntry::write(const ArBuffer& view)
{
    if (!m_storing || m_failed || m_body.get() < 0)
        return false;
    if (!writeAll(m_body.get(), view.beginPtr(), view.length())) {
        m_failed = true;
        return false;
    }
    return true;
}

int64_t ArHttpCacheEntry::read(ArBuffer& view)
{
    return view.readFrom(m_body.get(), false);
}

void ArHttpCacheEntry::close()
{
    if (!m_body.close() && m_storing)
        m_failed = true;
}

bool ArHttpCacheEntry::commit()
{
    if (!m_storing)
        return false;
    close();
    const ArString headerPath = m_path + kHeaderSuffix;
    const ArString tempHeader = m_path + kTempHeaderSuffix;
    // The header file is written aside first, so a header that cannot be written never moves
    // the body; the body goes into place before the header file appears, so a header file
    // always finds its whole body; and the header file appears without replacing, so that the
    // first commit of a key wins.
    const bool committed = !m_failed && isStoredHeaderBlock(m_header.beginPtr(), m_header.length()) &&
                           !ArFileUtil::exists(headerPath) && writeFile(tempHeader, m_header) &&
                           ArFileUtil::moveFile(m_path + kTempBodySuffix, m_path) == 0 &&
                           ArFileUtil::rename(tempHeader, headerPath) == 0;
    if (!committed) {
        discard();
        return false;
    }
    m_storing = false;
    endStoring(m_path);
    return true;
}

void ArHttpCacheEntry::discard()
{
    if (!m_storing)
        return;
    m_body.close();
    ArFileUtil::deleteFile(m_path + kTempBodySuffix);
    ArFileUtil::deleteFile(m_path + kTempHeaderSuffix);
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
