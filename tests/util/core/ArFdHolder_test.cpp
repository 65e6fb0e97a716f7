#include "util/core/ArFdHolder.h"

#include "tests/util/core/PipeFixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace {

class ArFdHolderTest : public PipeFixture {};

TEST_F(ArFdHolderTest, ClosesOnDestructionAndOnClose)
{
    const int a = m_fds[0];
    const int b = m_fds[1];
    {
        ArFdHolder h(a);
        EXPECT_EQ(h.get(), a);
    }
    EXPECT_FALSE(isOpen(a));

    ArFdHolder h(b);
    EXPECT_TRUE(h.close());
    EXPECT_EQ(h.get(), -1);
    EXPECT_FALSE(isOpen(b));
    // Nothing held: nothing to close, and nothing failed.
    EXPECT_TRUE(h.close());
    m_fds[0] = m_fds[1] = -1;
}

TEST(ArFdHolder, CloseReportsAFailedClose)
{
    // A number far above any descriptor limit, so no live descriptor can be hit.
    ArFdHolder h(1 << 28);
    errno = 0;
    EXPECT_FALSE(h.close());
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(h.get(), -1);
}

TEST_F(ArFdHolderTest, ReleaseResetAndMove)
{
    const int a = m_fds[0];
    const int b = m_fds[1];

    ArFdHolder h(a);
    EXPECT_EQ(h.release(), a);
    EXPECT_EQ(h.get(), -1);
    EXPECT_TRUE(isOpen(a));

    h.reset(a);
    h.reset(a); // the descriptor already held stays open
    EXPECT_TRUE(isOpen(a));
    h.reset(b);
    EXPECT_FALSE(isOpen(a));
    EXPECT_EQ(h.get(), b);

    ArFdHolder moved(std::move(h));
    EXPECT_EQ(h.get(), -1);
    EXPECT_EQ(moved.get(), b);

    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ArFdHolder other(fds[0]);
    ::close(fds[1]);
    other = std::move(moved); // closes fds[0], takes b
    EXPECT_FALSE(isOpen(fds[0]));
    EXPECT_EQ(other.get(), b);
    EXPECT_EQ(moved.get(), -1);
    EXPECT_TRUE(isOpen(b));
    m_fds[0] = -1;
}

} // namespace
