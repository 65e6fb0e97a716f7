/*
 * Exercises path and file helpers in four settings: plain path texts, a real temporary folder,
 * stdio streams, and pipes served by a second thread. The disk tests share a fixture that makes a
 * fresh folder for each test and removes it afterwards. File contents are written and read back
 * with plain stdio, so the helpers are not checked only against each other. Where errno is
 * compared after a failure it is often set to 0 first, because a leftover value could otherwise
 * pass for the expected one.
 */
#include "util/core/ArFileUtil.h"

#include "util/core/ArFdHolder.h"
#include "util/core/ArUtf8.h"
#include "util/platform/ArRenameNoReplace.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string utf8(const ArString& s)
{
    return ArUtf8::toStd(s.c_str());
}

// An empty text stands for a failed getcwd; FullPath asserts against it before building its
// expectations.
std::string currentFolder()
{
    char buf[PATH_MAX];
    return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// ---- Path texts ------------------------------------------------------------------------------

struct CombineCase {
    const char* folder;
    const char* relative;
    bool allowAbsolute;
    bool allowDotDot;
    bool ok;
    // Compared on refused rows as well, where the folder part with its separator is expected.
    const char* out;
};

TEST(ArFileUtilPaths, CombinePath)
{
    // The two permissions are independent: allowing ".." does not let "/x" in. A separator is
    // added unless the folder is empty, which would make "x" absolute, or already ends in "/". A
    // trailing backslash does not count as one: it is converted and still gets a slash, so
    // "/data\" and "x" give "/data//x".
    const CombineCase cases[] = {
        {"/data", "logs/a.log", false, false, true, "/data/logs/a.log"},
        {"/data/", "x", false, false, true, "/data/x"},
        {"", "x", false, false, true, "x"},
        {"/data", "", false, false, true, "/data/"},
        {"", "", false, false, true, ""},
        {"/data", "../x", false, false, false, "/data/"},
        {"/data", "a/..", false, false, false, "/data/"},
        {"/data", "../x", false, true, true, "/data/../x"},
        {"/data", "/x", false, false, false, "/data/"},
        {"/data", "/x", true, false, true, "/x"},
        // Allowed absolute paths come out with "/" as well, or "\x" would name a file here.
        {"/data", "\\x\\y", true, false, true, "/x/y"},
        {"/data", "/x", false, true, false, "/data/"},
        {"\\data", "logs\\a.log", false, false, true, "/data/logs/a.log"},
        {"/data\\", "x", false, false, true, "/data//x"},
        {"\\data", "..\\x", false, false, false, "/data/"},
        {"/data", "a..b/c", false, false, true, "/data/a..b/c"},
    };
    for (const CombineCase& c : cases) {
        // The stale text shows that the result replaces the old content, also on failure.
        ArString out(u"stale");
        EXPECT_EQ(ArFileUtil::combinePath(ArString(c.folder), ArString(c.relative), out, c.allowAbsolute,
                                          c.allowDotDot),
                  c.ok)
            << c.folder << " + " << c.relative;
        EXPECT_EQ(utf8(out), c.out) << c.folder << " + " << c.relative;
    }
}

TEST(ArFileUtilPaths, CombinePathIntoItsOwnRelativeArgument)
{
    // The same object is input and output, so the relative part must be used before the result
    // overwrites it.
    ArString s(u"logs/a.log");
    EXPECT_TRUE(ArFileUtil::combinePath(ArString(u"/data"), s, s));
    EXPECT_EQ(utf8(s), "/data/logs/a.log");
}

TEST(ArFileUtilPaths, HasNoDotDot)
{
    // Only a whole component counts, between separators of either kind. Names that merely contain
    // dots, such as "a..b" or "...", are ordinary.
    for (const char* p : {"..", "../a", "a/../b", "a\\..\\b", "a/..", "..\\a", "a\\.."})
        EXPECT_FALSE(ArFileUtil::hasNoDotDot(ArString(p))) << p;
    for (const char* p : {"a..b", ".../a", "a/...", "a/..b/c", "..a", "", ".", "a/./b"})
        EXPECT_TRUE(ArFileUtil::hasNoDotDot(ArString(p))) << p;
}

TEST(ArFileUtilPaths, IsAbsolutePath)
{
    for (const char* p : {"/a", "\\a", "/", "//a"})
        EXPECT_TRUE(ArFileUtil::isAbsolutePath(ArString(p))) << p;
    // Drive letters mean nothing on this platform: "C:\x" is relative, although its backslash is a
    // separator.
    for (const char* p : {"a", "C:x", "C:\\x", "", "a//b"})
        EXPECT_FALSE(ArFileUtil::isAbsolutePath(ArString(p))) << p;
}

TEST(ArFileUtilPaths, TextTransforms)
{
    struct Case {
        ArString (*f)(const ArString&);
        const char* in;
        const char* out;
    };
    // directoryForStat drops a single trailing separator, so "a//" keeps one, and it leaves "/"
    // alone because an empty text would no longer name the root. parentDirectory gives "/" for
    // "/a" but an empty text for "a" and for "/" itself. In sanitizeFileName each of the nine
    // forbidden characters becomes its own underscore, so the length does not change.
    const Case cases[] = {
        {&ArFileUtil::directoryForStat, "a/b/", "a/b"},
        {&ArFileUtil::directoryForStat, "a\\", "a"},
        {&ArFileUtil::directoryForStat, "a//", "a/"},
        {&ArFileUtil::directoryForStat, "/", "/"},
        {&ArFileUtil::directoryForStat, "a", "a"},
        {&ArFileUtil::directoryForStat, "", ""},
        {&ArFileUtil::toForwardPath, "\\a\\b/c", "/a/b/c"},
        {&ArFileUtil::toForwardPath, "C:\\x", "C:/x"},
        {&ArFileUtil::sanitizeFileName, "a:b*c", "a_b_c"},
        {&ArFileUtil::sanitizeFileName, "\\/:*?\"<>|x.y", "_________x.y"},
        {&ArFileUtil::parentDirectory, "/a/b", "/a"},
        {&ArFileUtil::parentDirectory, "\\a\\b", "/a"},
        {&ArFileUtil::parentDirectory, "/a", "/"},
        {&ArFileUtil::parentDirectory, "a", ""},
        {&ArFileUtil::parentDirectory, "/", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(utf8(c.f(ArString(c.in))), c.out) << c.in;

    ArString path(u"\\a/b\\c");
    ArFileUtil::normalizeSeparators(path);
    EXPECT_EQ(utf8(path), "/a/b/c");
    EXPECT_TRUE(ArFileUtil::isSeparator(u'/'));
    EXPECT_TRUE(ArFileUtil::isSeparator(u'\\'));
    EXPECT_FALSE(ArFileUtil::isSeparator(u':'));
}

TEST(ArFileUtilPaths, SplitPath)
{
    // The cut is at the last separator, which goes to neither side. Unlike parentDirectory, "/x"
    // gives an empty folder here, and a trailing separator gives an empty name.
    const struct {
        const char* path;
        const char* folder;
        const char* name;
    } cases[] = {
        {"/a/b", "/a", "b"}, {"a\\b", "a", "b"}, {"/x", "", "x"}, {"x", "", "x"}, {"a/", "a", ""},
    };
    for (const auto& c : cases) {
        ArString folder(u"stale"), name(u"stale");
        ArFileUtil::splitPath(ArString(c.path), folder, name);
        EXPECT_EQ(utf8(folder), c.folder) << c.path;
        EXPECT_EQ(utf8(name), c.name) << c.path;
    }
}

TEST(ArFileUtilPaths, FullPath)
{
    const std::string cwd = currentFolder();
    ASSERT_FALSE(cwd.empty());
    // Relative rows are built on the current folder. If that is "/", appending "/x/z" would double
    // the slash, hence the choice in the first row. A ".." at the root stays at the root. The
    // paths are not created, so they need not exist.
    const struct {
        const char* in;
        std::string out;
    } cases[] = {
        {"x/./y/../z", cwd == "/" ? "/x/z" : cwd + "/x/z"},
        {"", cwd},
        {".", cwd},
        {"/a/b/", "/a/b"},
        {"/a/b/../", "/a"},
        {"//a//b", "/a/b"},
        {"\\a\\b", "/a/b"},
        {"/../..", "/"},
        {"/../x", "/x"},
        {"/", "/"},
    };
    for (const auto& c : cases) {
        ArString out(u"stale");
        EXPECT_TRUE(ArFileUtil::fullPath(out, ArString(c.in))) << c.in;
        EXPECT_EQ(utf8(out), c.out) << c.in;
    }

    ArString out(u"stale");
    // A slash and PATH_MAX letters make a path one character longer than PATH_MAX. The failure
    // must also empty the stale output.
    EXPECT_FALSE(ArFileUtil::fullPath(out, ArString(("/" + std::string(PATH_MAX, 'a')).c_str())));
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_TRUE(out.isEmpty());
}

TEST(ArFileUtilPaths, ExecutableDirectoryIsTheTestBinarysFolder)
{
    char path[PATH_MAX + 1];
    const ssize_t n = readlink("/proc/self/exe", path, PATH_MAX);
    ASSERT_GT(n, 0);
    // readlink adds no terminating zero, so the text is built from the returned length.
    std::string expected(path, static_cast<size_t>(n));
    expected.resize(expected.rfind('/'));
    ArString dir;
    ArFileUtil::getExecutableDirectory(dir);
    EXPECT_EQ(utf8(dir), expected);
    EXPECT_TRUE(ArFileUtil::isDirectory(dir));
}

// ---- In a temporary folder -------------------------------------------------------------------

class ArFileUtilDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An empty TMPDIR counts as unset; otherwise the folder would be made directly under the
        // root.
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/arfileutil-XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs the string's own writable
        // buffer. The assertion leaves SetUp before m_root is set.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        m_root = pattern;
    }
    void TearDown() override
    {
        // Empty means that SetUp made no folder, so there is nothing to remove.
        if (m_root.empty())
            return;
        // Folders a test made unwritable must be writable again to be emptied.
        boost::system::error_code ec;
        // The mode is widened in the body, before the increment opens that folder to descend into
        // it. symlink_status does not follow links, so folders that a link points at keep their
        // mode.
        for (boost::filesystem::recursive_directory_iterator it(m_root, ec), end; !ec && it != end;
             it.increment(ec))
            if (it->symlink_status().type() == boost::filesystem::directory_file)
                ::chmod(it->path().c_str(), 0700);
        boost::filesystem::remove_all(m_root, ec);
        EXPECT_FALSE(ec) << ec.message();
    }

    // The plain string serves system calls, while path wraps the same name for the helpers under
    // test.
    std::string at(const std::string& name) const { return m_root + "/" + name; }
    ArString path(const std::string& name) const { return ArString(at(name).c_str()); }

    // The assertions return from this helper only; the test is marked as failed but runs on.
    void write(const std::string& name, const std::string& bytes) const
    {
        FILE* f = std::fopen(at(name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        ASSERT_EQ(std::fclose(f), 0);
    }
    // The marker text keeps a missing file apart from an empty one, which reads as "".
    std::string read(const std::string& name) const
    {
        std::string bytes;
        FILE* f = std::fopen(at(name).c_str(), "rb");
        if (!f)
            return "<missing>";
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            bytes.append(buf, n);
        std::fclose(f);
        return bytes;
    }
    void mkdir(const std::string& name) const { ASSERT_EQ(::mkdir(at(name).c_str(), 0700), 0); }
    bool present(const std::string& name) const
    {
        // lstat looks at the entry itself, so a dangling link still counts as present.
        struct stat st;
        return ::lstat(at(name).c_str(), &st) == 0;
    }

    std::string m_root;
};

TEST_F(ArFileUtilDisk, StatFamily)
{
    write("f", "hello");
    mkdir("d");

    struct stat st;
    // The trailing separator must not matter for a folder, in either style.
    EXPECT_EQ(ArFileUtil::stat(path("d/"), st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(ArFileUtil::stat64(path("f"), st), 0);
    EXPECT_EQ(st.st_size, 5);
    EXPECT_TRUE(ArFileUtil::exists(path("f")));
    EXPECT_TRUE(ArFileUtil::exists(path("d/")));
    EXPECT_TRUE(ArFileUtil::isRegularFile(path("f")));
    EXPECT_FALSE(ArFileUtil::isRegularFile(path("d")));
    EXPECT_TRUE(ArFileUtil::isDirectory(path("d/")));
    EXPECT_TRUE(ArFileUtil::isDirectory(path("d\\")));
    EXPECT_FALSE(ArFileUtil::isDirectory(path("f")));
    EXPECT_EQ(ArFileUtil::fileSize(path("f")), 5);
    EXPECT_EQ(ArFileUtil::access(path("f"), R_OK), 0);

    EXPECT_FALSE(ArFileUtil::isReadOnly(path("f")));
    ASSERT_EQ(::chmod(at("f").c_str(), 0444), 0);
    EXPECT_TRUE(ArFileUtil::isReadOnly(path("f")));
    ASSERT_EQ(::chmod(at("f").c_str(), 0644), 0);

    // Access and modification time differ, so mixing up the two would show below.
    const struct utimbuf times = {100, 1000000};
    EXPECT_EQ(ArFileUtil::setFileTimes(path("f"), &times), 0);
    EXPECT_EQ(ArFileUtil::modificationTime(path("f")), 1000000);
    {
        // The descriptor forms must agree with the path forms. The inner block closes the
        // descriptor before the file is deleted.
        ArFdHolder fd(ArFileUtil::open(path("f"), O_RDWR));
        ASSERT_GE(fd.get(), 0);
        EXPECT_EQ(ArFileUtil::fileSize(fd.get()), 5);
        EXPECT_EQ(ArFileUtil::modificationTime(fd.get()), 1000000);
        // Null times mean the current time, so a moment taken just before is a lower bound.
        const time_t before = ::time(nullptr);
        EXPECT_EQ(ArFileUtil::setFileTimes(fd.get(), nullptr), 0);
        EXPECT_GE(ArFileUtil::modificationTime(fd.get()), before);
    }

    EXPECT_FALSE(ArFileUtil::exists(path("missing")));
    EXPECT_FALSE(ArFileUtil::isDirectory(path("missing/")));
    // Size and time of a missing file are 0, the same as for an empty file, so a caller that must
    // know the difference has to ask exists.
    EXPECT_EQ(ArFileUtil::fileSize(path("missing")), 0);
    EXPECT_EQ(ArFileUtil::modificationTime(path("missing")), 0);
    errno = 0;
    // Here the failure is visible: -1, with the reason in errno.
    EXPECT_EQ(ArFileUtil::stat(path("missing"), st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(ArFileUtil::fileSize(-1), 0);

    EXPECT_TRUE(ArFileUtil::deleteFile(path("f")));
    EXPECT_FALSE(ArFileUtil::deleteFile(path("f")));
    EXPECT_TRUE(ArFileUtil::removeDirectory(path("d")));
    EXPECT_FALSE(ArFileUtil::exists(path("d")));
}

TEST_F(ArFileUtilDisk, SizesBeyond32BitsAreRefusedOnlyByThe32BitForms)
{
    // This is 3221225472, above the largest signed 32-bit value of 2147483647.
    const int64_t size = int64_t{3} << 30;
    ArFdHolder fd(ArFileUtil::open(path("big"), O_RDWR | O_CREAT, 0600));
    ASSERT_GE(fd.get(), 0);
    // Growing the file this way writes no data, so on a file system with sparse files it takes
    // hardly any space.
    const int rc = ArFileUtil::truncate(fd.get(), size);
    ASSERT_EQ(rc, 0) << "the temporary folder cannot hold a sparse 3 GiB file";

    struct stat st;
    errno = 0;
    // The forms with a 32-bit limit refuse the file rather than hand back a size that was cut off.
    EXPECT_EQ(ArFileUtil::stat(path("big"), st), -1);
    EXPECT_EQ(errno, EOVERFLOW);
    errno = 0;
    EXPECT_EQ(ArFileUtil::fstat(fd.get(), st), -1);
    EXPECT_EQ(errno, EOVERFLOW);
    EXPECT_EQ(ArFileUtil::stat64(path("big"), st), 0);
    EXPECT_EQ(st.st_size, size);
    EXPECT_EQ(ArFileUtil::fstat64(fd.get(), st), 0);
    EXPECT_EQ(st.st_size, size);
    // These answer for the big file too, so they must not inherit the limit of stat.
    EXPECT_TRUE(ArFileUtil::exists(path("big")));
    EXPECT_TRUE(ArFileUtil::isRegularFile(path("big")));
    EXPECT_EQ(ArFileUtil::fileSize(path("big")), size);
    EXPECT_EQ(ArFileUtil::fileSize(fd.get()), size);

    // 64-bit offsets through the stream calls as well.
    FILE* f = ArFileUtil::fopen(path("big"), u"rb");
    ASSERT_NE(f, nullptr);
    // The last byte lies in the hole and reads as 0. The next read meets the end, and only that
    // failed read sets the end-of-file mark.
    EXPECT_TRUE(ArFileUtil::fseek(f, size - 1, SEEK_SET));
    EXPECT_EQ(ArFileUtil::ftell(f), size - 1);
    EXPECT_EQ(ArFileUtil::fgetc(f), 0);
    EXPECT_EQ(ArFileUtil::fgetc(f), EOF);
    EXPECT_TRUE(ArFileUtil::feof(f));
    EXPECT_TRUE(ArFileUtil::fclose(f));
}

TEST_F(ArFileUtilDisk, RenameRefusesAnExistingTargetMoveFileReplacesIt)
{
    write("a", "A");
    write("b", "B");
    errno = 0;
    // A refusal has to leave both files as they were, which the contents below confirm.
    EXPECT_EQ(ArFileUtil::rename(path("a"), path("b")), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read("a"), "A");
    EXPECT_EQ(read("b"), "B");

    EXPECT_EQ(ArFileUtil::rename(path("a"), path("c")), 0);
    EXPECT_FALSE(present("a"));
    EXPECT_EQ(read("c"), "A");

    EXPECT_EQ(ArFileUtil::moveFile(path("c"), path("b")), 0);
    EXPECT_FALSE(present("c"));
    EXPECT_EQ(read("b"), "A");
    // "c" was moved away above, so both calls now fail for want of a source.
    EXPECT_EQ(ArFileUtil::moveFile(path("c"), path("b")), -1);
    EXPECT_EQ(ArFileUtil::rename(path("c"), path("d")), -1);
}

// The path taken on file systems that cannot refuse a replacing rename.
TEST_F(ArFileUtilDisk, RenameByLinkFallback)
{
    write("a", "A");
    write("b", "B");
    mkdir("dir");
    errno = 0;
    EXPECT_EQ(arRenameByLink(at("a").c_str(), at("b").c_str()), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read("a"), "A");
    EXPECT_EQ(read("b"), "B");
    EXPECT_EQ(arRenameByLink(at("a").c_str(), at("c").c_str()), 0);
    EXPECT_FALSE(present("a"));
    EXPECT_EQ(read("c"), "A");
    // Linux gives no hard links to folders, so this way cannot move one and must leave it in
    // place.
    EXPECT_EQ(arRenameByLink(at("dir").c_str(), at("dir2").c_str()), -1);
    EXPECT_TRUE(present("dir"));
    EXPECT_FALSE(present("dir2"));
}

TEST_F(ArFileUtilDisk, CopyFile)
{
    // More than one copy chunk, so the loop runs more than once.
    std::string bytes(200 * 1024 + 17, '\0');
    // Each byte differs from its neighbours, so lost or shifted data would show in the comparison.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7);
    write("src", bytes);
    const struct utimbuf times = {500000000, 1000000000};
    ASSERT_EQ(ArFileUtil::setFileTimes(path("src"), &times), 0);

    // With the last argument true an existing target is refused, with false it is replaced. The
    // modification time of the source is expected on the copy.
    EXPECT_TRUE(ArFileUtil::copyFile(path("src"), path("dst"), true));
    EXPECT_EQ(read("dst"), bytes);
    EXPECT_EQ(ArFileUtil::modificationTime(path("dst")), 1000000000);

    write("dst", "other");
    errno = 0;
    EXPECT_FALSE(ArFileUtil::copyFile(path("src"), path("dst"), true));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read("dst"), "other");

    EXPECT_TRUE(ArFileUtil::copyFile(path("src"), path("dst"), false));
    EXPECT_EQ(read("dst"), bytes);

    // Onto itself, also through a second name: refused, and nothing is truncated.
    ASSERT_EQ(::link(at("src").c_str(), at("alias").c_str()), 0);
    EXPECT_FALSE(ArFileUtil::copyFile(path("src"), path("src"), false));
    // The alias is a hard link, a second name for the same file. Comparing path texts would miss
    // that, and truncating the target would empty the source as well.
    EXPECT_FALSE(ArFileUtil::copyFile(path("src"), path("alias"), false));
    EXPECT_EQ(read("src"), bytes);

    mkdir("folder");
    // A source that is missing or not a regular file must be turned down before the target is
    // created, which the absence of "new" shows.
    EXPECT_FALSE(ArFileUtil::copyFile(path("missing"), path("new"), false));
    EXPECT_FALSE(ArFileUtil::copyFile(path("folder"), path("new"), false));
    EXPECT_FALSE(present("new"));
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    // A plain open for reading waits until a FIFO has a writer, and there is none here, so the
    // call must refuse without waiting.
    EXPECT_FALSE(ArFileUtil::copyFile(path("fifo"), path("new"), false));
    EXPECT_FALSE(present("new"));
}

TEST_F(ArFileUtilDisk, CreateDirectories)
{
    EXPECT_TRUE(ArFileUtil::createDirectories(path("a/b/c")));
    EXPECT_TRUE(ArFileUtil::isDirectory(path("a/b/c")));
    // Folders that already exist count as success, so the call can be repeated.
    EXPECT_TRUE(ArFileUtil::createDirectories(path("a/b/c")));
    EXPECT_TRUE(ArFileUtil::createDirectories(path("a\\x\\y")));
    EXPECT_TRUE(ArFileUtil::isDirectory(path("a/x/y")));

    write("file", "x");
    // A file in the way is a failure, both as the last component and in the middle.
    EXPECT_FALSE(ArFileUtil::createDirectories(path("file")));
    EXPECT_FALSE(ArFileUtil::createDirectories(path("file/sub")));
    EXPECT_FALSE(ArFileUtil::createDirectories(ArString()));

    // The last component is taken as a file name and is not created.
    EXPECT_TRUE(ArFileUtil::createParentDirectories(path("p/q/entry.dat")));
    EXPECT_TRUE(ArFileUtil::isDirectory(path("p/q")));
    EXPECT_FALSE(present("p/q/entry.dat"));
    // A bare name has no parent to create, which is success and not an error.
    EXPECT_TRUE(ArFileUtil::createParentDirectories(ArString(u"entry.dat")));
    EXPECT_FALSE(ArFileUtil::createParentDirectories(path("file/sub/entry.dat")));
    EXPECT_EQ(read("file"), "x");

    // New folders are 0755 less the umask, never wider.
    const mode_t previous = umask(0);
    EXPECT_TRUE(ArFileUtil::createDirectories(path("m/n")));
    // The umask belongs to the whole process, so it is put back before anything can fail and leave
    // the test early.
    umask(previous);
    struct stat st;
    ASSERT_EQ(::stat(path("m/n").toUTF8().c_str(), &st), 0);
    // The mask drops the file type and keeps the special bits, so an unexpected sticky or set-id
    // bit would show too.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(ArFileUtilDisk, RemoveAllRemovesLinksNotWhatTheyPointAt)
{
    mkdir("outside");
    write("outside/keep", "k");
    write("outside-file", "f");
    mkdir("tree");
    mkdir("tree/sub");
    mkdir("tree/sub/deeper");
    write("tree/a", "a");
    write("tree/sub/b", "b");
    write("tree/sub/deeper/c", "c");
    // Both kinds of link lead out of the tree. A removal that followed them would delete
    // "outside/keep" or "outside-file", which are read back afterwards.
    ASSERT_EQ(::symlink(at("outside").c_str(), at("tree/sub/to-folder").c_str()), 0);
    ASSERT_EQ(::symlink(at("outside-file").c_str(), at("tree/to-file").c_str()), 0);
    // The target does not exist, so a check that follows links would take this entry for missing
    // and the tree could not be emptied.
    ASSERT_EQ(::symlink(at("nowhere").c_str(), at("tree/dangling").c_str()), 0);

    EXPECT_TRUE(ArFileUtil::removeAll(path("tree")));
    EXPECT_FALSE(present("tree"));
    EXPECT_EQ(read("outside/keep"), "k");
    EXPECT_EQ(read("outside-file"), "f");

    // A link given as the path itself goes, its target stays.
    ASSERT_EQ(::symlink(at("outside").c_str(), at("link").c_str()), 0);
    EXPECT_TRUE(ArFileUtil::removeAll(path("link")));
    EXPECT_FALSE(present("link"));
    EXPECT_EQ(read("outside/keep"), "k");

    // What is already gone counts as removed. A plain file is accepted in place of a folder.
    EXPECT_TRUE(ArFileUtil::removeAll(path("missing")));
    EXPECT_TRUE(ArFileUtil::removeAll(path("outside-file")));
    // Only "no such entry" counts as done; any other error is a failure.
    EXPECT_FALSE(ArFileUtil::removeAll(path(std::string(NAME_MAX + 1, 'n'))));
    EXPECT_FALSE(present("outside-file"));
}

TEST_F(ArFileUtilDisk, RemoveAllReportsWhatItCannotRemove)
{
    if (::geteuid() == 0) {
        // Permissions do not stop root; procfs entries cannot be removed by anyone.
        EXPECT_FALSE(ArFileUtil::removeAll(ArString(u"/proc/self/comm")));
        EXPECT_EQ(::access("/proc/self/comm", F_OK), 0);
        return;
    }
    mkdir("tree");
    mkdir("tree/locked");
    write("tree/locked/f", "x");
    // Mode 0500 lets the folder be listed but not changed, so the file inside cannot be unlinked.
    // TearDown widens the mode again.
    ASSERT_EQ(::chmod(at("tree/locked").c_str(), 0500), 0);
    EXPECT_FALSE(ArFileUtil::removeAll(path("tree")));
    EXPECT_TRUE(present("tree/locked/f"));
}

TEST_F(ArFileUtilDisk, DescriptorCalls)
{
    ArFdHolder fd(ArFileUtil::open(path("f"), O_RDWR | O_CREAT | O_TRUNC, 0600));
    ASSERT_GE(fd.get(), 0);
    // The flag was not asked for above; open has to add it.
    EXPECT_TRUE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(ArFileUtil::setSparse(fd.get()));
    EXPECT_EQ(ArFileUtil::writeFully(fd.get(), "abcdef", 6), 6);
    // The position runs from 6 back to 1, and reading two bytes moves it to 3. That leaves "def",
    // so a request for 8 bytes returns 3.
    EXPECT_EQ(ArFileUtil::seek(fd.get(), 1, SEEK_SET), 1);
    char buf[8] = {};
    EXPECT_EQ(ArFileUtil::read(fd.get(), buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "bc");
    // Short at the end of the data: what there was.
    EXPECT_EQ(ArFileUtil::readFully(fd.get(), buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "def");

    // Truncating does not move the position, which is still 6 and now lies behind the end.
    EXPECT_EQ(ArFileUtil::truncate(fd.get(), 2), 0);
    EXPECT_EQ(ArFileUtil::fileSize(fd.get()), 2);
    // The result is 10, yet the size and the position become 11, as if one zero byte were written
    // at offset 10. The old content stays in front: "ab" and nine zeros.
    EXPECT_EQ(ArFileUtil::preallocate(fd.get(), 10), 10);
    EXPECT_EQ(ArFileUtil::fileSize(fd.get()), 11);
    EXPECT_EQ(ArFileUtil::seek(fd.get(), 0, SEEK_CUR), 11);
    EXPECT_EQ(read("f"), std::string("ab") + std::string(9, '\0'));

    // Failures are reported in different ways: truncate returns the error number itself, setSparse
    // returns false, and the other calls return -1.
    EXPECT_EQ(ArFileUtil::preallocate(-1, 10), -1);
    EXPECT_EQ(ArFileUtil::truncate(-1, 0), EBADF);
    EXPECT_FALSE(ArFileUtil::setSparse(-1));
    EXPECT_EQ(ArFileUtil::readFully(-1, buf, 1), -1);
    EXPECT_EQ(ArFileUtil::writeFully(-1, buf, 1), -1);
    EXPECT_EQ(ArFileUtil::open(path("missing/f"), O_RDONLY), -1);

    // The holder gives up the number first, or it would close it a second time at the end of the
    // test.
    const int raw = fd.release();
    EXPECT_EQ(ArFileUtil::close(raw), 0);
    EXPECT_FALSE(ArFileUtil::setSparse(raw));
}

TEST_F(ArFileUtilDisk, StreamsDropTextModeAndCloseOnExec)
{
    write("f", "a\r\nb");
    // The "t" must have no effect: all four bytes arrive, with the carriage return still in place.
    FILE* f = ArFileUtil::fopen(path("f"), u"rt");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(::fcntl(::fileno(f), F_GETFD) & FD_CLOEXEC);
    char buf[8] = {};
    EXPECT_EQ(ArFileUtil::fread(buf, 1, sizeof buf, f), 4u);
    EXPECT_EQ(std::string(buf, 4), "a\r\nb");
    EXPECT_TRUE(ArFileUtil::feof(f));
    EXPECT_TRUE(ArFileUtil::fclose(f));

    f = ArFileUtil::fopen(path("g"), u"wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ArFileUtil::fwrite("xyz", 1, 3, f), 3u);
    // The result counts items, not bytes: "uv" is one item of two. The position below is 3 + 2 + 1
    // = 6.
    EXPECT_EQ(ArFileUtil::fwrite("uv", 2, 1, f), 1u);
    EXPECT_EQ(ArFileUtil::fputc('!', f), '!');
    EXPECT_EQ(ArFileUtil::fflush(f), 0);
    EXPECT_EQ(ArFileUtil::ftell(f), 6);
    EXPECT_TRUE(ArFileUtil::fclose(f));
    EXPECT_EQ(read("g"), "xyzuv!");

    EXPECT_EQ(ArFileUtil::fopen(path("missing/f"), u"rb"), nullptr);
    // A null mode or one with a character outside ASCII is refused, although the file exists.
    EXPECT_EQ(ArFileUtil::fopen(path("f"), nullptr), nullptr);
    EXPECT_EQ(ArFileUtil::fopen(path("f"), u"r\u00e9"), nullptr);
}

TEST(ArFileUtilStreams, NullStreamAnswers)
{
    char buf[4];
    EXPECT_FALSE(ArFileUtil::fclose(nullptr));
    EXPECT_EQ(ArFileUtil::fread(buf, 1, 4, nullptr), 0u);
    EXPECT_EQ(ArFileUtil::fwrite(buf, 1, 4, nullptr), 0u);
    // In the C library a null stream would mean flushing all open streams; here it is an error
    // like the others.
    EXPECT_EQ(ArFileUtil::fflush(nullptr), -1);
    EXPECT_EQ(ArFileUtil::ftell(nullptr), -1);
    EXPECT_FALSE(ArFileUtil::fseek(nullptr, 0, SEEK_SET));
    // True for null, so a loop that runs until the end of the file stops at once.
    EXPECT_TRUE(ArFileUtil::feof(nullptr));
    EXPECT_EQ(ArFileUtil::fgetc(nullptr), -1);
    EXPECT_EQ(ArFileUtil::fputc('a', nullptr), -1);
    EXPECT_EQ(ArFileUtil::ungetc('a', nullptr), -1);
    EXPECT_EQ(ArFileUtil::readChar(nullptr, true), -1);
    EXPECT_FALSE(ArFileUtil::skipUtf8Bom(nullptr));
}

TEST(ArFileUtilStreams, ItemCountsThatOverflowMoveNothing)
{
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    char buf[4] = {};
    // The byte count, item size times items, does not fit size_t. It must be noticed before buf,
    // which has 4 bytes, is read.
    EXPECT_EQ(ArFileUtil::fwrite(buf, SIZE_MAX / 2, 3, f), 0u);
    EXPECT_EQ(ArFileUtil::fwrite(buf, 0, 3, f), 0u);
    EXPECT_EQ(ArFileUtil::ftell(f), 0);
    std::fclose(f);
}

// A stream over `bytes`: a seekable temporary file, or the read end of a pipe (which cannot
// seek, so what is put back goes through pushback).
FILE* streamOver(const std::string& bytes, bool pipe)
{
    if (!pipe) {
        FILE* f = std::tmpfile();
        if (f) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::rewind(f);
        }
        return f;
    }
    int fds[2];
    // The whole text is written before anyone reads, which works because the texts used here are a
    // few bytes and fit in the pipe's buffer.
    if (::pipe(fds) != 0)
        return nullptr;
    const bool written = ::write(fds[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fds[1]);
    if (!written) {
        ::close(fds[0]);
        return nullptr;
    }
    // The stream now owns the read end, and the caller's fclose closes it.
    return ::fdopen(fds[0], "rb");
}

TEST(ArFileUtilStreams, ReadChar)
{
    // Valid sequences of two or three bytes become one unit: C3 A9 gives 0xC0 + 0x29 = 0xE9.
    // Anything else comes back byte by byte. That includes the overlong C0 80, which would decode
    // to 0, and four-byte sequences, which need two UTF-16 units and do not fit one result.
    const struct {
        const char* name;
        std::string bytes;
        bool utf8;
        std::vector<int> units;
    } cases[] = {
        {"ascii", "A", true, {'A'}},
        {"two bytes", "\xC3\xA9", true, {0xE9}},
        {"three bytes", "\xE2\x82\xAC!", true, {0x20AC, '!'}},
        {"bad second byte", "\xC3\x41", true, {0xC3, 'A'}},
        {"bad third byte", "\xE2\x82\x41", true, {0xE2, 0x82, 'A'}},
        {"cut at the end", "\xE2\x82", true, {0xE2, 0x82}},
        {"overlong", "\xC0\x80", true, {0xC0, 0x80}},
        {"four bytes", "\xF0\x9F\x98\x80", true, {0xF0, 0x9F, 0x98, 0x80}},
        {"stray continuation", "\x80\x61", true, {0x80, 'a'}},
        {"no flag", "\xC3\xA9", false, {0xC3, 0xA9}},
    };
    // For E2 82 41 two bytes have to go back after the third turns out wrong, while the C standard
    // promises only one byte of pushback. The pipe, which cannot seek, makes that case count.
    for (bool pipe : {false, true}) {
        for (const auto& c : cases) {
            FILE* f = streamOver(c.bytes, pipe);
            ASSERT_NE(f, nullptr);
            std::vector<int> got;
            // The bound of 10 ends the loop even if -1 never comes; the longest row has 4 units.
            for (int u; got.size() < 10 && (u = ArFileUtil::readChar(f, c.utf8)) != -1;)
                got.push_back(u);
            EXPECT_EQ(got, c.units) << c.name << (pipe ? " (pipe)" : " (file)");
            std::fclose(f);
        }
    }
}

TEST(ArFileUtilStreams, SkipUtf8BomOnAStream)
{
    // Letters after the mark are written as escapes because a hex escape takes in all hex digits
    // that follow: "\xBFabc" would be read as one oversized character. An incomplete mark must be
    // put back whole, so the rest equals the input.
    const struct {
        std::string bytes;
        bool skipped;
        std::string rest;
    } cases[] = {
        {"\xEF\xBB\xBF\x61\x62\x63", true, "abc"}, {"\xEF\xBB\xBF", true, ""}, {"abc", false, "abc"},
        {"\xEF\xBB\x78", false, "\xEF\xBB\x78"},   {"\xEF", false, "\xEF"},    {"", false, ""},
    };
    for (bool pipe : {false, true}) {
        for (const auto& c : cases) {
            FILE* f = streamOver(c.bytes, pipe);
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(ArFileUtil::skipUtf8Bom(f), c.skipped);
            std::string rest;
            for (int b; (b = ArFileUtil::fgetc(f)) != EOF;)
                rest += static_cast<char>(b);
            // The label gives the length because the bytes themselves may not be printable.
            EXPECT_EQ(rest, c.rest) << (pipe ? "pipe " : "file ") << c.bytes.size() << " bytes";
            std::fclose(f);
        }
    }
}

TEST(ArFileUtilStreams, SkipUtf8BomInMemory)
{
    const char marked[] = "\xEF\xBB\xBF\x61\x62";
    const char* p = marked;
    int64_t n = 5;
    // A mark moves the pointer on by 3 and shortens the length to match, 5 to 2.
    EXPECT_TRUE(ArFileUtil::skipUtf8Bom(p, n));
    EXPECT_EQ(p, marked + 3);
    EXPECT_EQ(n, 2);

    p = marked;
    // The mark alone is enough and leaves nothing behind it.
    n = 3;
    EXPECT_TRUE(ArFileUtil::skipUtf8Bom(p, n));
    EXPECT_EQ(n, 0);

    // The third byte is there in memory, but the length decides: with 2 or a negative count
    // neither argument may change.
    for (int64_t len : {int64_t{2}, int64_t{-1}}) {
        p = marked;
        n = len;
        EXPECT_FALSE(ArFileUtil::skipUtf8Bom(p, n));
        EXPECT_EQ(p, marked);
        EXPECT_EQ(n, len);
    }
    const char plain[] = "abc";
    p = plain;
    n = 3;
    EXPECT_FALSE(ArFileUtil::skipUtf8Bom(p, n));
    // The length is still 3 here, so the pointer itself has to be checked before it is read.
    p = nullptr;
    EXPECT_FALSE(ArFileUtil::skipUtf8Bom(p, n));
}

TEST_F(ArFileUtilDisk, AppendLine)
{
    // The call adds the newline itself, and the second line lands behind the first.
    EXPECT_TRUE(ArFileUtil::appendLine(at("log").c_str(), "n=%d %s %.1f", 1, "a", 1.5));
    EXPECT_TRUE(ArFileUtil::appendLine(at("log").c_str(), "n=%d", 2));
    EXPECT_EQ(read("log"), "n=1 a 1.5\nn=2\n");
    EXPECT_FALSE(ArFileUtil::appendLine(at("missing/log").c_str(), "x"));
    // A line that cannot be written is a failure, not a success.
    if (::access("/dev/full", W_OK) == 0) {
        // /dev/full answers each write with ENOSPC. With buffered output that may show only on
        // flushing or closing, so the result has to take those into account.
        EXPECT_FALSE(ArFileUtil::appendLine("/dev/full", "%s", std::string(8192, 'x').c_str()));
    }
}

// A pipe fed or drained in small pieces by another thread: the full-transfer calls must keep
// going across many short reads and writes.
TEST(ArFileUtilPipe, ReadFullyAndWriteFullyAcrossPieces)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ArFdHolder readEnd(fds[0]);
    ArFdHolder writeEnd(fds[1]);

    // 300000 bytes exceed the usual 64 KiB capacity of a Linux pipe, so neither side can finish
    // without the other. The pattern repeats every 251 bytes, out of step with block sizes that
    // are powers of two.
    std::string sent(300 * 1000, '\0');
    for (size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<char>(i % 251);

    std::thread feeder([&] {
        for (size_t off = 0; off < sent.size(); off += 7001) {
            // The last of the 43 pieces is shorter: 300000 - 42 * 7001 = 5958.
            const size_t n = std::min<size_t>(7001, sent.size() - off);
            if (::write(writeEnd.get(), sent.data() + off, n) != static_cast<ssize_t>(n))
                break;
            // A pause at every eighth piece lets the reader catch up and find the pipe empty.
            if (off % (7001 * 8) == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Closing here gives the reader its end of data. The main thread does not touch writeEnd
        // until it has joined this one.
        writeEnd.close();
    });
    std::string got(sent.size() + 10, '\0');
    EXPECT_EQ(ArFileUtil::readFully(readEnd.get(), got.data(), sent.size()),
              static_cast<ssize_t>(sent.size()));
    feeder.join();
    got.resize(sent.size());
    EXPECT_EQ(got, sent);
    char extra;
    // All data is consumed and the write end is closed, so the answer is 0, not an error.
    EXPECT_EQ(ArFileUtil::readFully(readEnd.get(), &extra, 1), 0);

    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // reset closes the old ends as it takes the new ones.
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    std::string drained;
    std::thread drainer([&] {
        char piece[5003];
        for (ssize_t n; (n = ::read(readEnd.get(), piece, sizeof piece)) > 0;)
            drained.append(piece, static_cast<size_t>(n));
    });
    EXPECT_EQ(ArFileUtil::writeFully(writeEnd.get(), sent.data(), sent.size()),
              static_cast<ssize_t>(sent.size()));
    // The drainer stops only at the end of the data, so this has to come before the join, which
    // would otherwise wait for ever.
    writeEnd.close();
    drainer.join();
    EXPECT_EQ(drained, sent);
}

// An empty handler is enough. The default action of SIGUSR1 would end the process, and an ignored
// signal would not interrupt a waiting call.
void onSignal(int) {}

// A signal that lands while a call waits (no SA_RESTART) must not end the call: the wrappers
// go on, so the caller sees the data and never EINTR.
TEST(ArFileUtilPipe, InterruptedCallsGoOn)
{
    struct sigaction action = {};
    action.sa_handler = &onSignal;
    // Signal handling is shared by the whole process, so the earlier setting is kept and put back
    // at the end.
    struct sigaction previous;
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    for (bool stream : {false, true}) {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        ArFdHolder writeEnd(fds[1]);
        FILE* f = stream ? ::fdopen(fds[0], "rb") : nullptr;
        // The read end has one owner: the stream if there is one, otherwise this holder. With -1
        // the holder has nothing to close.
        ArFdHolder readEnd(stream ? -1 : fds[0]);
        // The signal has to reach the thread that waits, so its id is taken here and not inside
        // the poker.
        const pthread_t reader = ::pthread_self();
        std::thread poker([&] {
            // Three signals arrive 20 ms apart while the pipe is still empty. The data follows
            // only after another pause, so the first read has to outlast them all.
            for (int i = 0; i < 3; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ::pthread_kill(reader, SIGUSR1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            (void)!::write(writeEnd.get(), "xy", 2);
        });
        if (stream) {
            // This call does the waiting; both bytes arrive in one write, so 'y' is there for
            // readChar.
            EXPECT_EQ(ArFileUtil::fgetc(f), 'x');
            EXPECT_EQ(ArFileUtil::readChar(f, true), 'y');
        } else {
            char buf[2] = {};
            EXPECT_EQ(ArFileUtil::readFully(readEnd.get(), buf, 2), 2);
        }
        // The thread uses writeEnd, which is destroyed at the end of this round, so it must have
        // finished by then.
        poker.join();
        if (f)
            std::fclose(f);
    }
    ::sigaction(SIGUSR1, &previous, nullptr);
}

} // namespace
