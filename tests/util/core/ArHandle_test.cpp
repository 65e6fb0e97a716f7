/*
 * Checks that the owners of descriptors, libraries and heap objects release what they hold once,
 * and give it up on release or move. The result is observed from outside the owner: a descriptor
 * through fcntl, an object through a counter its destructor raises. The pipe's descriptors stand
 * in m_fds, and a test that has closed one sets its slot to -1, so that no stale number stays
 * behind.
 */
#include "util/core/ArHandle.h"

#include "tests/util/core/PipeFixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace {

// F_GETFD changes nothing, and clearing errno first ties EBADF to this call. Ask before anything
// else is opened, because the system hands out the lowest free number again.
bool isClosed(int fd)
{
    errno = 0;
    return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

class Pipe : public PipeFixture {};

TEST_F(Pipe, ScopedHandleClosesOnDestruction)
{
    const int fd = m_fds[0];
    {
        ScopedHandle h(fd);
        EXPECT_EQ(h.get(), fd);
        EXPECT_EQ(h.handle(), fd);
        EXPECT_TRUE(isOpen(fd));
    }
    EXPECT_TRUE(isClosed(fd));
    m_fds[0] = -1;
}

TEST_F(Pipe, ScopedHandleReleaseKeepsTheDescriptorOpen)
{
    int fd = -1;
    {
        ScopedHandle h(m_fds[0]);
        fd = h.release();
        EXPECT_EQ(h.get(), -1);
    }
    EXPECT_EQ(fd, m_fds[0]);
    EXPECT_TRUE(isOpen(fd));
}

TEST_F(Pipe, ScopedHandleResetAndMoveCloseTheOldOnly)
{
    ScopedHandle h(m_fds[0]);
    h.reset(m_fds[0]);
    EXPECT_TRUE(isOpen(m_fds[0])) << "reset to the held descriptor keeps it";

    h.reset(m_fds[1]);
    EXPECT_TRUE(isClosed(m_fds[0]));
    EXPECT_TRUE(isOpen(m_fds[1]));
    m_fds[0] = -1;

    ScopedHandle moved(std::move(h));
    EXPECT_EQ(h.get(), -1);
    EXPECT_EQ(moved.get(), m_fds[1]);

    ScopedHandle target;
    target = std::move(moved);
    EXPECT_TRUE(isOpen(m_fds[1]));
    target.reset();
    EXPECT_TRUE(isClosed(m_fds[1]));
    m_fds[1] = -1;
    EXPECT_EQ(target.get(), -1);
}

TEST_F(Pipe, CloseHandleReportsTheResult)
{
    EXPECT_TRUE(closeHandle(m_fds[0]));
    EXPECT_FALSE(closeHandle(m_fds[0])) << "already closed";
    EXPECT_FALSE(closeHandle(-1));
    m_fds[0] = -1;
}

TEST(ScopedLibrary, ClosesWhatItHolds)
{
    {
        ScopedLibrary none;
        EXPECT_EQ(none.get(), nullptr);
        ScopedLibrary null(nullptr);
    }
    // A null name gives a handle to the main program, so no library file is needed.
    void* self = ::dlopen(nullptr, RTLD_NOW);
    ASSERT_NE(self, nullptr);
    {
        ScopedLibrary lib(self);
        EXPECT_EQ(lib.handle(), self);
    }
    // The main program stays loaded however often it is closed; a second reference checks
    // that the wrapper reports dlclose's result.
    void* again = ::dlopen(nullptr, RTLD_NOW);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(freeLibrary(again));
    EXPECT_FALSE(freeLibrary(nullptr));
}

TEST(ScopedHeapObject, DeletesTheObject)
{
    struct Flagged {
        // The counter lives outside the object, so it can still be read after the deletion.
        explicit Flagged(int* deleted) : m_deleted(deleted) {}
        ~Flagged() { ++*m_deleted; }
        int* m_deleted;
    };
    int deleted = 0;
    {
        ScopedHeapObject<Flagged> h(new Flagged(&deleted));
        EXPECT_EQ(deleted, 0);
        // The new object exists before the old one is deleted, so the count goes to 1 and not 2.
        h.reset(new Flagged(&deleted));
        EXPECT_EQ(deleted, 1);
    }
    EXPECT_EQ(deleted, 2);

    Flagged* kept = nullptr;
    {
        ScopedHeapObject<Flagged> h(new Flagged(&deleted));
        kept = h.release();
    }
    EXPECT_EQ(deleted, 2);
    delete kept;
    EXPECT_EQ(deleted, 3);
}

TEST(SystemInfo, ReportsPageSizeAndProcessors)
{
    // Zeroed first, so a field that getSystemInfo left unset would fail the comparisons.
    ArSystemInfo info{};
    getSystemInfo(info);
    EXPECT_EQ(info.pageSize, static_cast<uint32_t>(::sysconf(_SC_PAGESIZE)));
    EXPECT_EQ(info.allocationGranularity, info.pageSize);
    EXPECT_GE(info.processorCount, 1u);
}

} // namespace
