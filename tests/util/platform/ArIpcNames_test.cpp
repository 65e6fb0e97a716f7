/*
 * Checks how names become files in the IPC directory and which directories and files are accepted.
 * ipcFileName escapes and shortens a name, and openIpcFile creates or opens the result inside a
 * directory that it makes when missing. IpcTestDir supplies the paths for each test that touches
 * the disk; the tests then set modes, owners and links by hand and expect a negative result where
 * others could interfere.
 */
#include "util/platform/ArIpcNames.h"

#include "tests/util/thread/IpcTestDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(ArIpcNames, FileNamesEscapeEverythingButThePlainSet)
{
    // Bytes outside the plain set become a percent sign and two uppercase hex digits, one escape
    // per byte, so the two UTF-8 bytes of an accented letter give %C3%A9. The percent sign is
    // escaped too, or the name "a%2Fb" would collide with "a/b".
    struct Case {
        std::string name;
        std::string file;
    } cases[] = {
        {"__QRV___shm_mtx", "__QRV___shm_mtx.mtx"},
        {"Az09._-", "Az09._-.mtx"},
        {"a/b", "a%2Fb.mtx"},
        {"..", "...mtx"},
        {"%", "%25.mtx"},
        {"caf\xc3\xa9 x", "caf%C3%A9%20x.mtx"},
        {"", ".mtx"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(arplatform::ipcFileName(c.name, ".mtx"), c.file) << c.name;
    EXPECT_NE(arplatform::ipcFileName("Queue", ".mtx"), arplatform::ipcFileName("queue", ".mtx"));
}

TEST(ArIpcNames, LongNamesAreCutButStayDistinct)
{
    // 300 characters plus the suffix exceed the 255 bytes a file name may have. The two names
    // differ in their last character, which plain cutting would drop, so the shortened name must
    // depend on the whole input.
    const std::string a(300, 'a');
    std::string b = a;
    b.back() = 'b';
    const std::string fa = arplatform::ipcFileName(a, ".evt");
    const std::string fb = arplatform::ipcFileName(b, ".evt");
    EXPECT_EQ(fa.size(), 255u);
    EXPECT_EQ(fb.size(), 255u);
    EXPECT_NE(fa, fb);
    EXPECT_EQ(fa.substr(fa.size() - 4), ".evt");
    EXPECT_EQ(fa, arplatform::ipcFileName(a, ".evt")) << "stable";
    // Escapes count: 100 blanks escape to 300 bytes.
    EXPECT_EQ(arplatform::ipcFileName(std::string(100, ' '), ".mem").size(), 255u);
    // 251 + 4 is exactly 255, the longest case that must stay as it is.
    EXPECT_EQ(arplatform::ipcFileName(std::string(251, 'x'), ".mem").size(), 255u);
    EXPECT_EQ(arplatform::ipcFileName(std::string(251, 'x'), ".mem"), std::string(251, 'x') + ".mem");
}

TEST(ArIpcNames, DirectoryAndFilesAreMadePrivate)
{
    IpcTestDir dir;
    ::umask(022);
    bool created = false;
    const int fd = arplatform::openIpcFile("one", ".mtx", &created);
    ASSERT_GE(fd, 0) << errno;
    EXPECT_TRUE(created);
    ::close(fd);
    struct stat st {};
    ASSERT_EQ(::lstat(dir.dir().c_str(), &st), 0);
    // The umask of 022 would let read permission for group and others through, so the exact modes
    // show that the code itself asks for private ones.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat((dir.dir() + "/one.mtx").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const int again = arplatform::openIpcFile("one", ".mtx", &created);
    ASSERT_GE(again, 0);
    EXPECT_FALSE(created);
    ::close(again);
}

TEST(ArIpcNames, UnsafeDirectoriesAndFilesAreRefused)
{
    IpcTestDir dir;
    // Open to others: refused.
    ASSERT_EQ(::mkdir(dir.dir().c_str(), 0700), 0);
    // A separate chmod is needed because mkdir's mode is filtered by the umask.
    ASSERT_EQ(::chmod(dir.dir().c_str(), 0777), 0);
    errno = 0;
    EXPECT_LT(arplatform::openIpcFile("x", ".mtx", nullptr), 0);
    EXPECT_EQ(errno, EPERM);
    ASSERT_EQ(::chmod(dir.dir().c_str(), 0750), 0);
    const int fd = arplatform::openIpcFile("x", ".mtx", nullptr);
    EXPECT_GE(fd, 0) << "group may read and enter, not write";
    ::close(fd);
    // A file others may read, a directory in a file's place, a link: refused.
    const std::string loose = dir.dir() + "/loose.evt";
    ::close(::open(loose.c_str(), O_CREAT | O_WRONLY, 0644));
    ::chmod(loose.c_str(), 0644);
    EXPECT_LT(arplatform::openIpcFile("loose", ".evt", nullptr), 0);
    ASSERT_EQ(::mkdir((dir.dir() + "/sub.mem").c_str(), 0700), 0);
    EXPECT_LT(arplatform::openIpcFile("sub", ".mem", nullptr), 0);
    ASSERT_EQ(::symlink(loose.c_str(), (dir.dir() + "/link.evt").c_str()), 0);
    EXPECT_LT(arplatform::openIpcFile("link", ".evt", nullptr), 0);
    // The directory itself as a link to a good directory: refused too.
    const std::string real = dir.root() + "/real";
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    const std::string linked = dir.root() + "/linked";
    ASSERT_EQ(::symlink(real.c_str(), linked.c_str()), 0);
    ::setenv("PYL_IPC_DIR", linked.c_str(), 1);
    EXPECT_LT(arplatform::openIpcDirectory(), 0);
    EXPECT_EQ(arplatform::ipcDirectory(), linked);
}

TEST(ArIpcNames, DirectoryOfAnotherOwnerIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a directory away";
    IpcTestDir dir;
    ASSERT_EQ(::mkdir(dir.dir().c_str(), 0700), 0);
    // The mode is a good 0700, so ownership alone can be the reason for the refusal.
    ASSERT_EQ(::chown(dir.dir().c_str(), 12345, 12345), 0);
    errno = 0;
    EXPECT_LT(arplatform::openIpcDirectory(), 0);
    EXPECT_EQ(errno, EPERM);
}

} // namespace
