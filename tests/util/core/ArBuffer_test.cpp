/*
 * Checks ArBuffer as a begin/end window over a reference-counted ArMemory block: moving the
 * window, sharing the block, reaching single bytes, and passing bytes to and from file
 * descriptors. Most tests start from sample(), whose window leaves room on both sides, so a step
 * over either edge still lands on known bytes. A refused change must report once and leave window
 * and block as they were. The descriptor tests run both pipe ends in one thread, so no call there
 * may have to wait for the other end.
 */
#include "util/core/ArBuffer.h"

#include "tests/util/core/ReportCapture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Window {
    uint32_t begin;
    uint32_t end;
    bool operator==(const Window&) const = default;
};

Window windowOf(const ArBuffer& b)
{
    return Window{b.begin(), b.end()};
}

// A 16-byte block holding "0123456789abcdef", viewed from 4 to 10 ("456789").
ArBuffer sample()
{
    ArMemoryPtr block(16, nullptr);
    std::memcpy(block->data(), "0123456789abcdef", 16);
    // The local pointer drops its reference on return, and the view handed out keeps the block
    // alive.
    return ArBuffer(block.get(), 4, 10);
}

TEST(ArBuffer, WindowChanges)
{
    struct Case {
        const char* what;
        std::function<void(ArBuffer&)> change;
        Window after;
        bool reported;
    };
    // The wrapping cases need values whose 32-bit sum looks harmless: 4 + 0xFFFFFFFF wraps to 3,
    // which is below the end of 10, and 10 + 0xFFFFFFF8 wraps to 2. Comparing the sum alone would
    // let the first one through.
    const Case cases[] = {
        {"setBegin to end", [](ArBuffer& b) { b.setBegin(10); }, {10, 10}, false},
        {"setBegin past end", [](ArBuffer& b) { b.setBegin(11); }, {4, 10}, true},
        {"setEnd to size", [](ArBuffer& b) { b.setEnd(16); }, {4, 16}, false},
        {"setEnd to begin", [](ArBuffer& b) { b.setEnd(4); }, {4, 4}, false},
        {"setEnd before begin", [](ArBuffer& b) { b.setEnd(3); }, {4, 10}, true},
        {"setEnd past size", [](ArBuffer& b) { b.setEnd(17); }, {4, 10}, true},
        {"addBegin of the length", [](ArBuffer& b) { b.addBegin(6); }, {10, 10}, false},
        {"addBegin one more", [](ArBuffer& b) { b.addBegin(7); }, {4, 10}, true},
        {"addBegin wrapping", [](ArBuffer& b) { b.addBegin(0xFFFFFFFF); }, {4, 10}, true},
        {"addEnd of the free space", [](ArBuffer& b) { b.addEnd(6); }, {4, 16}, false},
        {"addEnd one more", [](ArBuffer& b) { b.addEnd(7); }, {4, 10}, true},
        {"addEnd wrapping", [](ArBuffer& b) { b.addEnd(0xFFFFFFF8); }, {4, 10}, true},
        {"attach within", [](ArBuffer& b) { b.attach(b.memory().get(), 0, 16); }, {0, 16}, false},
        {"attach end past size", [](ArBuffer& b) { b.attach(b.memory().get(), 0, 17); }, {4, 10}, true},
        {"attach begin past end", [](ArBuffer& b) { b.attach(b.memory().get(), 5, 4); }, {4, 10}, true},
        {"attach null, empty", [](ArBuffer& b) { b.attach(nullptr, 0, 0); }, {0, 0}, false},
        {"attach null, end 1", [](ArBuffer& b) { b.attach(nullptr, 0, 1); }, {4, 10}, true},
        {"rewind", [](ArBuffer& b) { b.rewind(); }, {0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReportCapture capture;
        ArBuffer b = sample();
        // Owns nothing, and a successful attach of null may free the block. The address is
        // therefore compared only in the reported cases, where the buffer must still hold it.
        ArMemory* block = b.memory().get();
        c.change(b);
        EXPECT_EQ(windowOf(b), c.after);
        EXPECT_EQ(capture.checkCount(), c.reported ? 1u : 0u);
        if (c.reported) {
            EXPECT_NE(capture.checks()[0].file.find("ArBuffer"), std::string::npos);
            EXPECT_EQ(b.memory().get(), block); // a refused attach keeps the old block
            EXPECT_EQ(b.size(), 16u);
        }
        // The order begin <= end <= size holds after every case, refused or not; for the null
        // block all three are 0.
        EXPECT_LE(b.begin(), b.end());
        EXPECT_LE(b.end(), b.size());
    }
}

TEST(ArBuffer, AttachAndResetHandleTheBlockReference)
{
    ArMemoryPtr block(8, nullptr);
    ArBuffer b;
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.size(), 0u);
    b.attach(block.get(), 2, 5);
    // One reference belongs to `block`, one to `b`; the copy below adds a third.
    EXPECT_EQ(block->getRefCount(), 2);
    EXPECT_EQ(b.data(), block->data());
    EXPECT_EQ(b.size(), 8u);
    EXPECT_EQ(b.length(), 3u);
    EXPECT_EQ(b.freeSpace(), 3u);
    EXPECT_EQ(b.beginPtr(), block->data() + 2);
    EXPECT_EQ(b.endPtr(), block->data() + 5);
    ArBuffer copy = b;
    EXPECT_EQ(block->getRefCount(), 3);
    b.attach(block.get(), 0, 8); // the same block: no second reference
    EXPECT_EQ(block->getRefCount(), 3);
    b.reset();
    EXPECT_EQ(block->getRefCount(), 2);
    EXPECT_EQ(windowOf(b), (Window{0, 0}));
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.size(), 0u);
}

TEST(ArBuffer, ByteAccessIsCheckedAgainstTheUnreadRange)
{
    struct Case {
        int64_t index;
        int expected; // -1: reported
    };
    // The window is 6 bytes long, so indexes 0 to 5 count from its start and -1 to -6 from its
    // end. Index 6 would hit the 'a' that lies in the block but outside the window, and is refused
    // all the same.
    const Case cases[] = {{0, '4'}, {5, '9'}, {6, -1}, {-1, '9'}, {-6, '4'}, {-7, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        ReportCapture capture;
        ArBuffer b = sample();
        const uint8_t value = b.at(c.index);
        if (c.expected < 0) {
            EXPECT_EQ(value, 0);
            EXPECT_EQ(capture.checkCount(), 1u);
        } else {
            EXPECT_EQ(value, c.expected);
        }
        b.setAt('X', c.index);
        if (c.expected < 0) {
            EXPECT_EQ(capture.checkCount(), 2u);
            // Compares the whole block and not just the window, so a stray write next to the
            // window would be noticed.
            EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data()), 16), "0123456789abcdef");
        } else {
            EXPECT_EQ(b.at(c.index), 'X');
            EXPECT_EQ(capture.checkCount(), 0u);
        }
    }
}

TEST(ArBuffer, ReadCopiesAtMostTheUnreadBytesAndConsumesThem)
{
    ArBuffer b = sample();
    char out[8] = {};
    EXPECT_EQ(b.read(out, 4), 4u);
    EXPECT_EQ(std::string(out, 4), "4567");
    // Eight bytes are asked for but only "89" is left, so 2 are copied and the rest of `out` keeps
    // its old content.
    EXPECT_EQ(b.read(out, 8), 2u);
    EXPECT_EQ(std::string(out, 2), "89");
    EXPECT_EQ(b.read(out, 8), 0u);
    EXPECT_TRUE(b.isEmpty());
    ArBuffer empty;
    EXPECT_EQ(empty.read(out, 8), 0u);
}

class Pipe {
public:
    Pipe() { EXPECT_EQ(::pipe2(m_fds, O_CLOEXEC), 0); }
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    int readEnd() const { return m_fds[0]; }
    int writeEnd() const { return m_fds[1]; }
    void closeWrite()
    {
        if (m_fds[1] >= 0)
            ::close(m_fds[1]);
        // -1 marks the end as closed. Without it the destructor would close the number again, and
        // that number may by then belong to another descriptor.
        m_fds[1] = -1;
    }
    void closeRead()
    {
        if (m_fds[0] >= 0)
            ::close(m_fds[0]);
        m_fds[0] = -1;
    }

private:
    int m_fds[2] = {-1, -1};
};

TEST(ArBuffer, ReadFromFillsTheFreeSpace)
{
    Pipe pipe;
    ASSERT_EQ(::write(pipe.writeEnd(), "hello world", 11), 11);
    // The temporary pointer is gone after this line, but `b` has its own reference. Three bytes
    // count as unread, which leaves 5 of the 8 free, so the first read takes 5 of the 11 bytes in
    // the pipe.
    ArBuffer b(ArMemoryPtr(8, nullptr).get(), 0, 3);
    EXPECT_EQ(b.readFrom(pipe.readEnd(), false), 5);
    EXPECT_EQ(windowOf(b), (Window{0, 8}));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data()) + 3, 5), "hello");
    // Full: a read of 0 bytes, which answers 0.
    EXPECT_EQ(b.readFrom(pipe.readEnd(), false), 0);
    EXPECT_EQ(windowOf(b), (Window{0, 8}));
    // The rewind flag drops the unread bytes first.
    EXPECT_EQ(b.readFrom(pipe.readEnd(), true), 6);
    EXPECT_EQ(windowOf(b), (Window{0, 6}));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data()), 6), " world");
    // While the write end is open, a read from the empty pipe would wait forever; once it is
    // closed, the read answers 0.
    pipe.closeWrite();
    EXPECT_EQ(b.readFrom(pipe.readEnd(), false), 0); // end of file
    EXPECT_EQ(b.readFrom(-1, false), -1);
    EXPECT_EQ(b.readFrom(1000000, false), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(ArBuffer, WriteToConsumesWhatWasWritten)
{
    Pipe pipe;
    ArBuffer b = sample();
    EXPECT_TRUE(b.writeTo(pipe.writeEnd()));
    EXPECT_TRUE(b.isEmpty());
    char out[8] = {};
    ASSERT_EQ(::read(pipe.readEnd(), out, sizeof out), 6);
    EXPECT_EQ(std::string(out, 6), "456789");
    EXPECT_FALSE(b.writeTo(-1));
}

TEST(ArBuffer, AShortWriteOnANearlyFullPipeAdvancesBeginAndAnswersFalse)
{
    Pipe pipe;
    // Nobody empties the pipe during this test, so a blocking write of more than fits would hang.
    ASSERT_EQ(::fcntl(pipe.writeEnd(), F_SETFL, O_NONBLOCK), 0);
    const int capacity = ::fcntl(pipe.writeEnd(), F_GETPIPE_SZ);
    ASSERT_GT(capacity, 4096);
    // Fill all but one page: a pipe takes a write into a partly free page only as far as room.
    std::vector<char> filler(static_cast<size_t>(capacity - 4096), 'x');
    ASSERT_EQ(::write(pipe.writeEnd(), filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
    ArMemoryPtr block(10000, nullptr);
    std::memset(block->data(), 'y', 10000);
    ArBuffer b(block.get(), 0, 10000);
    EXPECT_FALSE(b.writeTo(pipe.writeEnd()));
    const uint32_t written = b.begin();
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, 10000u);
    EXPECT_EQ(b.end(), 10000u);
    // Nothing more fits: the write fails, nothing is consumed.
    EXPECT_FALSE(b.writeTo(pipe.writeEnd()));
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(b.begin(), written);
}

} // namespace
