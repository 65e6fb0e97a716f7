#include "util/core/ArFileUtil.h"

#include "util/core/ArException.h"
#include "util/core/ArFdHolder.h"
#include "util/core/ArLocale.h"
#include "util/core/ArUtf8.h"
#include "util/platform/ArRenameNoReplace.h"

#include <boost/filesystem.hpp>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = boost::filesystem;

static_assert(sizeof(off_t) == 8, "file sizes and offsets are 64-bit");

namespace {

constexpr int64_t kMaxSize32 = INT32_MAX;
constexpr size_t kCopyChunk = 64 * 1024;
constexpr int kMaxModeUnits = 15;

// Runs a system call again while it fails with EINTR.
template <class Call> auto retryEintr(Call call)
{
    auto rc = call();
    while (rc == -1 && errno == EINTR)
        rc = call();
    return rc;
}

std::string sysPath(const ArString& path)
{
    return ArUtf8::toStd(path.c_str());
}

std::string statPath(const ArString& path)
{
    return sysPath(ArFileUtil::directoryForStat(path));
}

std::string forwardSysPath(const ArString& path)
{
    return sysPath(ArFileUtil::toForwardPath(path));
}

// A strict UTF-8 decode of text the system handed back (it may hold any bytes).
bool decodeStrict(const std::string& bytes, ArString& out)
{
    if (bytes.empty()) {
        out.clear();
        return true;
    }
    std::u16string units(bytes.size() + 1, u'\0');
    const int n = ArUtf8::decode(bytes.data(), static_cast<int64_t>(bytes.size()), units.data(),
                                 static_cast<int64_t>(units.size()));
    if (n <= 0)
        return false;
    out = ArString(units.data(), int64_t{n - 1});
    return true;
}

int refuseAbove32Bits(const struct stat& st)
{
    if (st.st_size > kMaxSize32) {
        errno = EOVERFLOW;
        return -1;
    }
    return 0;
}

int getByte(FILE* stream)
{
    int c;
    for (;;) {
        errno = 0;
        c = std::fgetc(stream);
        if (c != EOF || !std::ferror(stream) || errno != EINTR)
            return c;
        std::clearerr(stream);
    }
}

// Puts `count` bytes read after offset `after` back: by seeking there when the stream can seek,
// else by pushing them back (glibc keeps more than one pushed-back byte).
void putBack(FILE* stream, off_t after, const unsigned char* bytes, int count)
{
    if (after >= 0 && ::fseeko(stream, after, SEEK_SET) == 0)
        return;
    for (int i = count - 1; i >= 0; --i)
        std::ungetc(bytes[i], stream);
}

// Moves size * count bytes through `step` (fread or fwrite), going on after EINTR.
template <class Step> size_t moveItems(size_t size, size_t count, FILE* stream, Step step)
{
    size_t total = 0;
    if (!stream || size == 0 || __builtin_mul_overflow(size, count, &total))
        return 0;
    size_t done = 0;
    while (done < total) {
        errno = 0;
        done += step(done, total - done);
        if (done == total || !std::ferror(stream) || errno != EINTR)
            break;
        std::clearerr(stream);
    }
    return done / size;
}

bool isGone(const boost::system::error_code& ec)
{
    return ec == boost::system::errc::no_such_file_or_directory;
}

// Removes `p` and everything below it; a link is an entry of its own and is never followed.
// An entry that vanished meanwhile ends only its own level, as done.
bool removeTree(const fs::path& p)
{
    boost::system::error_code ec;
    const fs::file_status status = fs::symlink_status(p, ec);
    if (ec)
        return isGone(ec);
    if (fs::is_directory(status)) {
        fs::directory_iterator it(p, ec);
        if (ec)
            return isGone(ec);
        for (const fs::directory_iterator end; it != end;) {
            if (!removeTree(it->path()))
                return false;
            it.increment(ec);
            if (ec)
                return isGone(ec);
        }
    }
    fs::remove(p, ec);
    return !ec || isGone(ec);
}

// Makes every missing folder of `path` with mode 0755 (the umask applies), as mkdir -p does;
// a component that exists must be a folder.
bool createTree(const std::string& path)
{
    if (path.empty())
        return false;
    std::string prefix;
    prefix.reserve(path.size());
    size_t at = 0;
    while (at <= path.size()) {
        size_t next = path.find('/', at);
        if (next == std::string::npos)
            next = path.size();
        prefix.assign(path, 0, next);
        at = next + 1;
        if (prefix.empty() || prefix.back() == '/')
            continue;
        if (::mkdir(prefix.c_str(), 0755) == 0)
            continue;
        struct stat st;
        if (errno != EEXIST || ::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return false;
    }
    return true;
}

// Boost's lexical normal form keeps a trailing "." for a trailing separator and ".." right
// below the root; on this system "/a/b/." is "/a/b" and "/.." is "/".
void tidyNormalPath(std::string& s)
{
    while (s.size() >= 2 && s.compare(s.size() - 2, 2, "/.") == 0)
        s.resize(s.size() - 2);
    while (s.size() >= 3 && s.compare(0, 3, "/..") == 0 && (s.size() == 3 || s[3] == '/'))
        s.erase(0, 3);
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    if (s.empty())
        s.push_back('/');
}

} // namespace

// ---- Path texts ------------------------------------------------------------------------------

void ArFileUtil::normalizeSeparators(ArString& path)
{
    path.replaceChar(u"\\", u"/");
}

bool ArFileUtil::hasNoDotDot(const ArString& path)
{
    const char16_t* s = path.c_str();
    const int n = path.length();
    auto dotDotAt = [s](int i) { return s[i] == u'.' && s[i + 1] == u'.'; };
    if (n == 2 && dotDotAt(0))
        return false;
    if (n >= 3 && dotDotAt(0) && isSeparator(s[2]))
        return false;
    if (n >= 3 && isSeparator(s[n - 3]) && dotDotAt(n - 2))
        return false;
    for (int i = 0; i + 3 < n; ++i)
        if (isSeparator(s[i]) && dotDotAt(i + 1) && isSeparator(s[i + 3]))
            return false;
    return true;
}

bool ArFileUtil::isAbsolutePath(const ArString& path)
{
    return isSeparator(path.charAt(0));
}

bool ArFileUtil::combinePath(const ArString& folder, const ArString& relative, ArString& out,
                             bool allowAbsolute, bool allowDotDot)
{
    if (&out == &relative) {
        const ArString copy = relative;
        return combinePath(folder, copy, out, allowAbsolute, allowDotDot);
    }
    const bool absolute = isAbsolutePath(relative);
    if (allowAbsolute && absolute) {
        out = relative;
        normalizeSeparators(out);
        return true;
    }
    out = folder;
    if (!folder.isEmpty() && folder.charAt(folder.length() - 1) != u'/')
        out += u'/';
    bool ok = false;
    // A leading separator makes the path absolute, so what is appended here never starts with
    // one: absolute paths were either returned whole above or are refused here.
    if ((allowDotDot || hasNoDotDot(relative)) && (allowAbsolute || !absolute)) {
        out += relative;
        ok = true;
    }
    normalizeSeparators(out);
    return ok;
}

void ArFileUtil::splitPath(const ArString& path, ArString& folder, ArString& name)
{
    int last = -1;
    for (int i = path.length() - 1; i >= 0; --i) {
        if (isSeparator(path.charAt(i))) {
            last = i;
            break;
        }
    }
    if (last < 0) {
        folder.clear();
        name = path;
        return;
    }
    ArString before = path.left(last);
    name = path.mid(last + 1);
    folder = std::move(before);
}

ArString ArFileUtil::directoryForStat(const ArString& path)
{
    const int n = path.length();
    if (n > 1 && isSeparator(path.charAt(n - 1)))
        return path.left(n - 1);
    return path;
}

ArString ArFileUtil::toForwardPath(const ArString& path)
{
    ArString out = path;
    normalizeSeparators(out);
    return out;
}

ArString ArFileUtil::sanitizeFileName(const ArString& name)
{
    std::u16string units(name.c_str(), static_cast<size_t>(name.length()));
    for (char16_t& u : units)
        if (std::char_traits<char16_t>::find(u"\\/:*?\"<>|", 9, u))
            u = u'_';
    return ArString(units.c_str(), static_cast<int64_t>(units.size()));
}

bool ArFileUtil::fullPath(ArString& out, const ArString& path)
{
    out.clear();
    std::string in = forwardSysPath(path);
    // Boost reads a leading "//name" as a network root name; here it is plain "/name".
    const size_t lead = in.find_first_not_of('/');
    const size_t slashes = lead == std::string::npos ? in.size() : lead;
    if (slashes > 1)
        in.erase(0, slashes - 1);
    std::string full;
    try {
        boost::system::error_code ec;
        const fs::path cwd = fs::current_path(ec);
        if (ec) {
            errno = ec.value();
            return false;
        }
        full = fs::absolute(fs::path(in), cwd).lexically_normal().string();
    } catch (const std::exception&) {
        errno = ENOMEM;
        return false;
    }
    tidyNormalPath(full);
    if (full.size() >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (!decodeStrict(full, out)) {
        out.clear();
        errno = EILSEQ;
        return false;
    }
    return true;
}

void ArFileUtil::getExecutableDirectory(ArString& out)
{
    char path[PATH_MAX + 1];
    const ssize_t n = ::readlink("/proc/self/exe", path, PATH_MAX);
    // A result that fills the buffer may have been cut.
    const int err = n <= 0 ? errno : n >= PATH_MAX ? ENAMETOOLONG : 0;
    if (err != 0)
        throw ArException(ArString(arFormatted, u"GetModuleFileName failed. Error was %d (%s)", err,
                                   ::strerror_l(err, ArLocale::c())));
    path[n] = 0;
    ArString full(path, int64_t{n});
    const int slash = full.findLast(u'/');
    out = slash > 0 ? full.left(slash) : ArString(slash == 0 ? u"/" : u"");
}

ArString ArFileUtil::parentDirectory(const ArString& path)
{
    try {
        return ArString(fs::path(forwardSysPath(path)).parent_path().string());
    } catch (const std::exception&) {
        return ArString();
    }
}

// ---- File system state -----------------------------------------------------------------------

int ArFileUtil::stat(const ArString& path, struct stat& st)
{
    if (stat64(path, st) != 0)
        return -1;
    return refuseAbove32Bits(st);
}

int ArFileUtil::stat64(const ArString& path, struct stat& st)
{
    const std::string p = statPath(path);
    return retryEintr([&] { return ::stat(p.c_str(), &st); });
}

bool ArFileUtil::exists(const ArString& path)
{
    struct stat st;
    return stat64(path, st) == 0;
}

bool ArFileUtil::isRegularFile(const ArString& path)
{
    struct stat st;
    return stat64(path, st) == 0 && S_ISREG(st.st_mode);
}

bool ArFileUtil::isDirectory(const ArString& path)
{
    const std::string p = statPath(path);
    struct stat st;
    if (retryEintr([&] { return ::stat(p.c_str(), &st); }) == 0)
        return S_ISDIR(st.st_mode);
    return ::access(p.c_str(), F_OK) == 0;
}

bool ArFileUtil::isReadOnly(const ArString& path)
{
    struct stat st;
    return stat64(path, st) == 0 && (st.st_mode & S_IRUSR) && !(st.st_mode & S_IWUSR);
}

int64_t ArFileUtil::fileSize(const ArString& path)
{
    struct stat st;
    return stat64(path, st) == 0 ? int64_t{st.st_size} : 0;
}

int64_t ArFileUtil::fileSize(int fd)
{
    struct stat st;
    return fstat64(fd, st) == 0 ? int64_t{st.st_size} : 0;
}

int64_t ArFileUtil::modificationTime(const ArString& path)
{
    struct stat st;
    return stat64(path, st) == 0 ? int64_t{st.st_mtime} : 0;
}

int64_t ArFileUtil::modificationTime(int fd)
{
    struct stat st;
    return fstat64(fd, st) == 0 ? int64_t{st.st_mtime} : 0;
}

int ArFileUtil::access(const ArString& path, int mode)
{
    const std::string p = sysPath(path);
    return retryEintr([&] { return ::access(p.c_str(), mode); });
}

// ---- Changing the file system ----------------------------------------------------------------

bool ArFileUtil::deleteFile(const ArString& path)
{
    const std::string p = sysPath(path);
    return retryEintr([&] { return ::unlink(p.c_str()); }) == 0;
}

bool ArFileUtil::removeDirectory(const ArString& path)
{
    const std::string p = sysPath(path);
    return retryEintr([&] { return ::rmdir(p.c_str()); }) == 0;
}

int ArFileUtil::rename(const ArString& from, const ArString& to)
{
    return arRenameNoReplace(sysPath(from).c_str(), sysPath(to).c_str()) == 0 ? 0 : -1;
}

int ArFileUtil::moveFile(const ArString& from, const ArString& to)
{
    const std::string f = sysPath(from);
    const std::string t = sysPath(to);
    return retryEintr([&] { return ::rename(f.c_str(), t.c_str()); }) == 0 ? 0 : -1;
}

bool ArFileUtil::copyFile(const ArString& from, const ArString& to, bool failIfExists)
{
    const std::string target = sysPath(to);
    // O_NONBLOCK: opening a FIFO for reading must not wait for a writer; it is refused below.
    ArFdHolder in(open(from, O_RDONLY | O_NOCTTY | O_NONBLOCK));
    struct stat source;
    if (in.get() < 0 || fstat64(in.get(), source) != 0)
        return false;
    if (!S_ISREG(source.st_mode)) {
        errno = S_ISDIR(source.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    // No O_TRUNC yet: the target may be the source under another name.
    const int flags = O_WRONLY | O_CREAT | O_NOCTTY | (failIfExists ? O_EXCL : 0);
    ArFdHolder out(open(to, flags, source.st_mode & 0777));
    struct stat existing;
    if (out.get() < 0 || fstat64(out.get(), existing) != 0)
        return false;
    if (existing.st_dev == source.st_dev && existing.st_ino == source.st_ino) {
        errno = EINVAL;
        return false;
    }
    bool written = false;
    int err = 0;
    if (truncate(out.get(), 0) != 0) {
        err = errno;
    } else {
        std::vector<char> chunk(kCopyChunk);
        for (;;) {
            const ssize_t n = read(in.get(), chunk.data(), chunk.size());
            if (n <= 0) {
                written = n == 0;
                break;
            }
            if (writeFully(out.get(), chunk.data(), static_cast<size_t>(n)) != n) {
                if (errno == 0)
                    errno = EIO;
                break;
            }
        }
        const struct timespec times[2] = {source.st_atim, source.st_mtim};
        written = written && ::futimens(out.get(), times) == 0;
        written = out.close() && written;
        if (!written) {
            err = errno;
            // Only a target we already changed is removed; its old bytes are gone anyway.
            ::unlink(target.c_str());
        }
    }
    errno = err;
    return written;
}

int ArFileUtil::setFileTimes(const ArString& path, const struct utimbuf* times)
{
    const std::string p = sysPath(path);
    struct timespec ts[2] = {};
    if (times) {
        ts[0].tv_sec = times->actime;
        ts[1].tv_sec = times->modtime;
    }
    return retryEintr([&] { return ::utimensat(AT_FDCWD, p.c_str(), times ? ts : nullptr, 0); });
}

int ArFileUtil::setFileTimes(int fd, const struct utimbuf* times)
{
    struct timespec ts[2] = {};
    if (times) {
        ts[0].tv_sec = times->actime;
        ts[1].tv_sec = times->modtime;
    }
    return retryEintr([&] { return ::futimens(fd, times ? ts : nullptr); });
}

bool ArFileUtil::createDirectories(const ArString& path)
{
    return createTree(forwardSysPath(path));
}

bool ArFileUtil::createParentDirectories(const ArString& filePath)
{
    std::string parent;
    try {
        parent = fs::path(forwardSysPath(filePath)).parent_path().string();
    } catch (const std::exception&) {
        return false;
    }
    return parent.empty() || createTree(parent);
}

bool ArFileUtil::removeAll(const ArString& path)
{
    try {
        return removeTree(fs::path(sysPath(path)));
    } catch (const std::exception&) {
        return false;
    }
}

// ---- Streams ---------------------------------------------------------------------------------

FILE* ArFileUtil::fopen(const ArString& path, const char16_t* mode)
{
    if (!mode) {
        errno = EINVAL;
        return nullptr;
    }
    std::string narrow;
    for (int i = 0; mode[i]; ++i) {
        if (i >= kMaxModeUnits || mode[i] > 0x7F) {
            errno = EINVAL;
            return nullptr;
        }
        if (mode[i] != u't')
            narrow += static_cast<char>(mode[i]);
    }
    if (narrow.find('e') == std::string::npos)
        narrow += 'e';
    const std::string p = sysPath(path);
    FILE* stream;
    do
        stream = std::fopen(p.c_str(), narrow.c_str());
    while (!stream && errno == EINTR);
    return stream;
}

bool ArFileUtil::fclose(FILE* stream)
{
    return stream && std::fclose(stream) == 0;
}

size_t ArFileUtil::fread(void* data, size_t size, size_t count, FILE* stream)
{
    char* bytes = static_cast<char*>(data);
    return moveItems(size, count, stream,
                     [&](size_t done, size_t left) { return std::fread(bytes + done, 1, left, stream); });
}

size_t ArFileUtil::fwrite(const void* data, size_t size, size_t count, FILE* stream)
{
    const char* bytes = static_cast<const char*>(data);
    return moveItems(size, count, stream,
                     [&](size_t done, size_t left) { return std::fwrite(bytes + done, 1, left, stream); });
}

int ArFileUtil::fflush(FILE* stream)
{
    if (!stream)
        return -1;
    int rc;
    for (;;) {
        errno = 0;
        rc = std::fflush(stream);
        if (rc == 0 || errno != EINTR)
            return rc;
        std::clearerr(stream);
    }
}

int64_t ArFileUtil::ftell(FILE* stream)
{
    return stream ? int64_t{::ftello(stream)} : -1;
}

bool ArFileUtil::fseek(FILE* stream, int64_t offset, int origin)
{
    return stream && ::fseeko(stream, offset, origin) == 0;
}

bool ArFileUtil::feof(FILE* stream)
{
    return !stream || std::feof(stream);
}

int ArFileUtil::fgetc(FILE* stream)
{
    return stream ? getByte(stream) : -1;
}

int ArFileUtil::fputc(int c, FILE* stream)
{
    if (!stream)
        return -1;
    for (;;) {
        errno = 0;
        const int rc = std::fputc(c, stream);
        if (rc != EOF || errno != EINTR)
            return rc;
        std::clearerr(stream);
    }
}

int ArFileUtil::ungetc(int c, FILE* stream)
{
    return stream ? std::ungetc(c, stream) : -1;
}

int ArFileUtil::readChar(FILE* stream, bool utf8)
{
    if (!stream)
        return -1;
    const int lead = getByte(stream);
    if (!utf8 || lead < 0x80)
        return lead;
    const int more = lead >= 0xC0 && lead < 0xE0 ? 1 : lead >= 0xE0 && lead < 0xF0 ? 2 : 0;
    if (more == 0)
        return lead;
    const off_t after = ::ftello(stream);
    unsigned char bytes[3] = {static_cast<unsigned char>(lead), 0, 0};
    int got = 1;
    while (got <= more) {
        const int c = getByte(stream);
        if (c == EOF)
            break;
        bytes[got++] = static_cast<unsigned char>(c);
        if ((c & 0xC0) != 0x80)
            break;
    }
    char16_t unit = 0;
    if (got == more + 1 && ArUtf8::decodeSequence(bytes, got, &unit) == got)
        return unit;
    putBack(stream, after, bytes + 1, got - 1);
    return lead;
}

bool ArFileUtil::skipUtf8Bom(FILE* stream)
{
    if (!stream)
        return false;
    static constexpr unsigned char kMark[3] = {0xEF, 0xBB, 0xBF};
    unsigned char bytes[3] = {};
    int got = 0;
    while (got < 3) {
        const int c = getByte(stream);
        if (c == EOF)
            break;
        bytes[got++] = static_cast<unsigned char>(c);
        if (c != kMark[got - 1])
            break;
    }
    if (got == 3 && bytes[2] == kMark[2])
        return true;
    putBack(stream, 0, bytes, got);
    return false;
}

bool ArFileUtil::skipUtf8Bom(const char*& data, int64_t& length)
{
    if (!data || length < 3 || std::memcmp(data, "\xEF\xBB\xBF", 3) != 0)
        return false;
    data += 3;
    length -= 3;
    return true;
}

bool ArFileUtil::appendLine(const char* path, const char* format, ...)
{
    if (!path || !format)
        return false;
    FILE* stream;
    do
        stream = std::fopen(path, "a+e");
    while (!stream && errno == EINTR);
    if (!stream)
        return false;
    std::string line;
    int length;
    {
        const ArScopedCLocale cLocale;
        va_list args;
        va_start(args, format);
        va_list measure;
        va_copy(measure, args);
        length = std::vsnprintf(nullptr, 0, format, measure);
        va_end(measure);
        if (length >= 0) {
            line.resize(static_cast<size_t>(length) + 1);
            std::vsnprintf(line.data(), line.size(), format, args);
            line.back() = '\n';
        }
        va_end(args);
    }
    bool ok = length >= 0 && fwrite(line.data(), 1, line.size(), stream) == line.size();
    ok = std::fclose(stream) == 0 && ok;
    return ok;
}

// ---- Descriptors -----------------------------------------------------------------------------

int ArFileUtil::open(const ArString& path, int flags, mode_t mode)
{
    const std::string p = sysPath(path);
    return retryEintr([&] { return ::open(p.c_str(), flags | O_CLOEXEC, mode); });
}

int ArFileUtil::close(int fd)
{
    return ::close(fd);
}

ssize_t ArFileUtil::read(int fd, void* buffer, size_t count)
{
    return retryEintr([&] { return ::read(fd, buffer, count); });
}

ssize_t ArFileUtil::write(int fd, const void* buffer, size_t count)
{
    return retryEintr([&] { return ::write(fd, buffer, count); });
}

ssize_t ArFileUtil::readFully(int fd, void* buffer, size_t count)
{
    if (count > SSIZE_MAX) {
        errno = EINVAL;
        return -1;
    }
    char* bytes = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < count) {
        const ssize_t n = read(fd, bytes + done, count - done);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

ssize_t ArFileUtil::writeFully(int fd, const void* buffer, size_t count)
{
    if (count > SSIZE_MAX) {
        errno = EINVAL;
        return -1;
    }
    const char* bytes = static_cast<const char*>(buffer);
    size_t done = 0;
    while (done < count) {
        errno = 0;
        const ssize_t n = write(fd, bytes + done, count - done);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

int64_t ArFileUtil::seek(int fd, int64_t offset, int origin)
{
    return ::lseek(fd, offset, origin);
}

int ArFileUtil::truncate(int fd, int64_t size)
{
    return retryEintr([&] { return ::ftruncate(fd, size); }) == 0 ? 0 : errno;
}

int64_t ArFileUtil::preallocate(int fd, int64_t size)
{
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    const off_t at = ::lseek(fd, size, SEEK_SET);
    if (at < 0)
        return -1;
    const char zero = 0;
    errno = 0;
    if (write(fd, &zero, 1) != 1) {
        if (errno == 0)
            errno = EIO;
        return -1;
    }
    return at;
}

bool ArFileUtil::setSparse(int fd)
{
    return fd >= 0 && ::fcntl(fd, F_GETFD) != -1;
}

int ArFileUtil::fstat(int fd, struct stat& st)
{
    if (fstat64(fd, st) != 0)
        return -1;
    return refuseAbove32Bits(st);
}

int ArFileUtil::fstat64(int fd, struct stat& st)
{
    return retryEintr([&] { return ::fstat(fd, &st); });
}
