// PipeFixture: a pipe for descriptor-holder tests; the ends no holder took over are closed at
// the end.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

inline bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

class PipeFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::pipe2(m_fds, O_CLOEXEC), 0); }
    void TearDown() override
    {
        for (int fd : m_fds)
            if (fd >= 0 && isOpen(fd))
                ::close(fd);
    }
    int m_fds[2] = {-1, -1};
};
