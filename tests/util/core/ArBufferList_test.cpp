/*
 * Hands ArBufferList its bytes as separate reads and checks which lines and bytes come back, how
 * many bytes stay pending and who still references each block. receive() fills a pooled block and
 * appends a view of it, and users() then counts the list's views plus those a test still holds.
 * line() wraps readLine() where only the text and the result code matter. The order of calls is
 * part of each case: reads appended in a row are joined from pending views, while a readLine()
 * between them first turns the earlier bytes into a partial line.
 */
#include "util/core/ArBufferList.h"

#include "tests/util/core/PoolThreads.h"
#include "tests/util/core/ReportCapture.h"
#include "util/core/ArPool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Every read arrives in a fresh block of a large-block pool, as the engine delivers them; each
// step checks who still holds which block.
class ArBufferListTest : public ::testing::Test {
protected:
    // Runs while the members still exist, so it covers every report made during the test body but
    // none made while the members are destroyed.
    ~ArBufferListTest() override { EXPECT_EQ(m_capture.checkCount(), 0u); }

    // A fresh pooled block holding `bytes` from offset 0, or ending exactly at the block's
    // capacity when `full` (no free tail); the list gets the view, the test only the address.
    ArMemory* receive(std::string_view bytes, bool full = false, uint32_t request = 4096)
    {
        ArMemoryPtr block(request, &m_pool);
        // With `full` the bytes are placed at the back. The real capacity is used and not
        // `request`, since the view has to end exactly at the block's last byte.
        const uint32_t begin = full ? block->capacity() - static_cast<uint32_t>(bytes.size()) : 0;
        std::memcpy(block->data() + begin, bytes.data(), bytes.size());
        m_list.append(ArBuffer(block.get(), begin, begin + static_cast<uint32_t>(bytes.size())));
        // The local reference ends here, so the returned address owns nothing. The pool's own
        // reference keeps the block alive, which is why users() may still be asked after the list
        // has let go.
        return block.get();
    }

    // Holders of a pooled block besides the pool itself.
    static int32_t users(const ArMemory* block) { return block->getRefCount() - 1; }

    static std::string text(const ArBuffer& view)
    {
        return std::string(reinterpret_cast<const char*>(view.beginPtr()), view.length());
    }

    // The next line; "" with the result otherwise.
    std::string line(int32_t expected = ArBufferList::kLine, bool crRequired = true)
    {
        ArBuffer out;
        const int32_t result = m_list.readLine(out, crRequired);
        EXPECT_EQ(result, expected);
        if (result != ArBufferList::kLine)
            return "";
        // Reads one byte past the view. That byte lies inside the block because the line end stood
        // there before the NUL replaced it.
        EXPECT_EQ(out.endPtr()[0], 0) << "the text is NUL-terminated in place";
        return text(out);
    }

    // Members are destroyed in reverse order: the list drops its views first, then the thread
    // cache and the pool go, and the capture goes last. Keep this order, so that blocks are
    // returned while their pool still exists.
    ReportCapture m_capture;
    ArMemoryPool m_pool{arpool::kLargeMemPool, 65536, 100u << 20, 4096, 0.125f, 0.4f, 4096, 1024, 0.5f};
    ThreadCacheScope m_cache{arpool::kLargeMemPool};
    ArBufferList m_list{4096};
};

TEST_F(ArBufferListTest, LineInsideOneBlockIsAViewOfThatBlock)
{
    ArMemory* block = receive("GET / HTTP/1.1\r\nHost: a\r\n\r\nbody");
    EXPECT_EQ(users(block), 1);
    // 14 + 2 for the request line, 7 + 2 for the header, 2 for the empty line and 4 for "body"
    // make 31. Taking the first line with its CR LF leaves 15.
    EXPECT_EQ(m_list.byteCount(), 31);

    ArBuffer out;
    ASSERT_EQ(m_list.readLine(out, true), ArBufferList::kLine);
    EXPECT_EQ(text(out), "GET / HTTP/1.1");
    EXPECT_EQ(out.memory().get(), block);
    EXPECT_EQ(out.begin(), 0u);
    EXPECT_EQ(block->data()[14], 0) << "the CR became a NUL";
    // One reference is held by `out`, the other by the list for the bytes behind the line.
    EXPECT_EQ(users(block), 2);
    EXPECT_EQ(m_list.byteCount(), 15);

    EXPECT_EQ(line(), "Host: a");
    // An empty line is a real line: the result is kLine with no text, which line() tells apart
    // from "nothing there" by the expected code.
    EXPECT_EQ(line(), "");
    EXPECT_EQ(m_list.byteCount(), 4);
    EXPECT_EQ(line(ArBufferList::kNoLine), "");
    EXPECT_EQ(m_list.byteCount(), 4);
    out.reset();
    EXPECT_EQ(users(block), 1) << "the pending \"body\" holds it";
    m_list.clear();
    EXPECT_EQ(users(block), 0);
    EXPECT_EQ(m_list.byteCount(), 0);
}

// Each case sends its reads, then reads lines until none is left and compares them; the
// blocks must all be free once the lines and the list are gone.
TEST_F(ArBufferListTest, LinesAcrossReads)
{
    struct Case {
        const char* what;
        std::vector<std::string> reads;
        std::vector<std::string> lines;
        bool crRequired;
    };
    const Case cases[] = {
        {"split over two reads", {"GET /a HT", "TP/1.1\r\nX: y\r\n"}, {"GET /a HTTP/1.1", "X: y"}, true},
        {"split over three reads", {"GE", "T /a", " HTTP/1.1\r\n"}, {"GET /a HTTP/1.1"}, true},
        {"CR ends one read, LF starts the next", {"abc\r", "\ndef\r\n"}, {"abc", "def"}, true},
        {"without CR required", {"a\nb\r\nc", "\n"}, {"a", "b", "c"}, false},
        {"CR inside a line without CR required", {"a\rb\n"}, {"a\rb"}, false},
        {"empty reads between", {"ab", "", "c\r", "", "\n"}, {"abc"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ArMemory*> blocks;
        // All reads are appended before the first readLine(), so a split line has to be found
        // across several pending views.
        for (const std::string& r : c.reads)
            blocks.push_back(receive(r));
        std::vector<std::string> got;
        // Keeping the views makes later lines get read while earlier ones still hold their blocks.
        // They must be cleared before users() can reach 0.
        std::vector<ArBuffer> outs;
        for (;;) {
            ArBuffer out;
            if (m_list.readLine(out, c.crRequired) != ArBufferList::kLine)
                break;
            got.push_back(text(out));
            outs.push_back(out);
        }
        EXPECT_EQ(got, c.lines);
        // The loop above stops at any result but kLine; 0 bytes left shows that it stopped because
        // everything was consumed.
        EXPECT_EQ(m_list.byteCount(), 0);
        outs.clear();
        m_list.clear();
        for (const ArMemory* b : blocks)
            EXPECT_EQ(users(b), 0);
    }
}

// With CR required, a bare LF or a CR before anything but LF ends the reading at once, however
// the bytes were cut into reads; nothing is consumed, so the answer stays until the caller
// gives up. A CR that is the last byte held is no fault yet.
TEST_F(ArBufferListTest, BadLineEnds)
{
    struct Case {
        const char* what;
        std::vector<std::string> reads;
        std::vector<std::string> linesBefore;
    };
    const Case cases[] = {
        {"bare LF", {"GET / HTTP/1.1\nHost: x\n\n"}, {}},
        {"bare LF after a good line", {"GET / HTTP/1.1\r\nHost: x\n\n"}, {"GET / HTTP/1.1"}},
        {"bare LF starts a read", {"abc", "\ndef\r\n"}, {}},
        {"bare LF alone", {"\n"}, {}},
        {"bare CR", {"GET / HTTP/1.1\rHost: x\r\n"}, {}},
        {"CR ends a read, no LF starts the next", {"abc\r", "def\r\n"}, {}},
        {"CR CR LF", {"abc\r\r\n"}, {}},
        {"CR ends a read, CR starts the next", {"abc\r", "\r\n"}, {}},
        {"LF CR", {"abc\n\r"}, {}},
        {"bare LF before the longest line is reached", {std::string(100, 'x') + "\n" + std::string(5000, 'y')}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ArMemory*> blocks;
        std::string stream;
        for (const std::string& r : c.reads) {
            // The last case puts 100 + 1 + 5000 = 5101 bytes into one read, more than the default
            // request of 4096.
            blocks.push_back(receive(r, false, 8192));
            stream += r;
        }
        std::string consumed;
        for (const std::string& expected : c.linesBefore) {
            EXPECT_EQ(line(), expected);
            // The returned text lacks its line end, so CR LF is added back: "GET / HTTP/1.1"
            // accounts for 16 bytes of the stream, and the drained rest must start right there.
            consumed += expected + "\r\n";
        }
        const int64_t held = m_list.byteCount();
        EXPECT_EQ(line(ArBufferList::kBadLineEnd), "");
        EXPECT_EQ(line(ArBufferList::kBadLineEnd), "") << "still there";
        EXPECT_EQ(m_list.byteCount(), held);
        std::string drained;
        ArBuffer out;
        // The maximum exceeds every view here, so each call takes a whole one until 0 says that
        // none is left. The comparison below also proves that the refused line was not altered,
        // for instance by a NUL written over a CR.
        while (m_list.readBytes(out, 1 << 20) > 0)
            drained += text(out);
        EXPECT_EQ(drained, stream.substr(consumed.size()));
        out.reset();
        for (const ArMemory* b : blocks)
            EXPECT_EQ(users(b), 0);
    }

    // A CR held at the end waits; the read that follows decides either way.
    receive("abc\r");
    EXPECT_EQ(line(ArBufferList::kNoLine), "");
    receive("\n");
    EXPECT_EQ(line(), "abc");
    receive("abc\r");
    EXPECT_EQ(line(ArBufferList::kNoLine), "");
    receive("x");
    EXPECT_EQ(line(ArBufferList::kBadLineEnd), "");
    m_list.clear();
}

// The bytes of a line that began in an earlier read wait in the partial-line buffer: a view of
// the first block, then copies into that block's free tail, or into a fresh block once the
// tail is too small.
TEST_F(ArBufferListTest, PartialLineBuffer)
{
    {
        SCOPED_TRACE("a view, then the rest copied into its free tail");
        ArMemory* a = receive("ab");
        EXPECT_EQ(line(ArBufferList::kNoLine), "");
        EXPECT_EQ(users(a), 1) << "held as the partial line, not copied";
        EXPECT_EQ(m_list.byteCount(), 2);
        ArMemory* b = receive("cd");
        EXPECT_EQ(line(ArBufferList::kNoLine), "");
        // Block a now holds "abcd": "cd" went to offset 2, right behind "ab", so b has no holder
        // left but the pool.
        EXPECT_EQ(users(b), 0) << "copied behind \"ab\"";
        ArMemory* c = receive("e\r\nnext");
        ArBuffer out;
        ASSERT_EQ(m_list.readLine(out, true), ArBufferList::kLine);
        EXPECT_EQ(text(out), "abcde");
        // The finished line still lives in the first block; "e" and its line end were copied there
        // too, while c stays referenced for "next" alone.
        EXPECT_EQ(out.memory().get(), a);
        EXPECT_EQ(users(a), 1);
        EXPECT_EQ(users(c), 1) << "\"next\" is still held";
        EXPECT_EQ(m_list.byteCount(), 4);
        m_list.clear();
        EXPECT_EQ(users(c), 0);
        out.reset();
        EXPECT_EQ(users(a), 0);
    }
    {
        SCOPED_TRACE("a full first block: a fresh block");
        // "ab" ends at the block's capacity, so not even one byte can be copied behind it.
        ArMemory* a = receive("ab", true);
        EXPECT_EQ(line(ArBufferList::kNoLine), "");
        ArMemory* b = receive("cd");
        EXPECT_EQ(line(ArBufferList::kNoLine), "");
        EXPECT_EQ(users(a), 0) << "copied out";
        EXPECT_EQ(users(b), 0);
        ArMemory* c = receive("e\r\n");
        ArBuffer out;
        ASSERT_EQ(m_list.readLine(out, true), ArBufferList::kLine);
        EXPECT_EQ(text(out), "abcde");
        // Comparing with a's address is meaningful because the pool still owns that block, so a
        // new one cannot have the same address.
        EXPECT_NE(out.memory().get(), a);
        EXPECT_EQ(out.memory()->pool(), nullptr);
        EXPECT_EQ(users(c), 0);
        EXPECT_EQ(m_list.byteCount(), 0);
    }
    {
        SCOPED_TRACE("the line's end does not fit the tail: a block of exactly the line");
        ArMemory* a = receive("ab", true);
        EXPECT_EQ(line(ArBufferList::kNoLine), "");
        ArMemory* b = receive("c\r\n");
        ArBuffer out;
        ASSERT_EQ(m_list.readLine(out, true), ArBufferList::kLine);
        EXPECT_EQ(text(out), "abc");
        // 3 bytes of text plus CR LF. No spare room is added, as the line is complete.
        EXPECT_EQ(out.memory()->capacity(), 5u);
        EXPECT_EQ(out.memory()->pool(), nullptr);
        EXPECT_EQ(users(a), 0);
        EXPECT_EQ(users(b), 0);
    }
}

// A CR LF line may carry 4095 bytes of text; one more gives kLineTooLong and consumes nothing,
// so every byte is still there, in order, for readBytes.
TEST_F(ArBufferListTest, LongestLine)
{
    struct Case {
        const char* what;
        size_t textLength;
        // Where the stream is cut. For 4095 bytes of text a first read of 4096 ends just behind
        // the CR; for 4096 bytes of text that takes 4097.
        size_t firstRead; // 0: one read
        bool accepted;
    };
    const Case cases[] = {
        {"4095 in one read", 4095, 0, true},
        {"4095 over two reads", 4095, 3000, true},
        {"4095, CR ends the first read", 4095, 4096, true},
        {"4096 in one read", 4096, 0, false},
        {"4096 over two reads", 4096, 3000, false},
        {"4096 with the CR in the first read", 4096, 4097, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A second line follows to show that reading goes on correctly afterwards. The shorter
        // stream is 4095 + 2 + 6 = 4103 bytes, hence the larger request when it comes in one read.
        const std::string stream = std::string(c.textLength, 'x') + "\r\nnext\r\n";
        std::vector<ArMemory*> blocks;
        if (c.firstRead == 0) {
            blocks.push_back(receive(stream, false, 8192));
        } else {
            blocks.push_back(receive(std::string_view(stream).substr(0, c.firstRead), false, 8192));
            // The answer is kNoLine even when 4096 bytes of text and the CR are already there;
            // kLineTooLong comes with the next read.
            EXPECT_EQ(line(ArBufferList::kNoLine), "");
            blocks.push_back(receive(std::string_view(stream).substr(c.firstRead)));
        }
        const int64_t held = m_list.byteCount();
        EXPECT_EQ(held, static_cast<int64_t>(stream.size()));
        if (c.accepted) {
            EXPECT_EQ(line(), std::string(c.textLength, 'x'));
        } else {
            EXPECT_EQ(line(ArBufferList::kLineTooLong), "");
            EXPECT_EQ(line(ArBufferList::kLineTooLong), "") << "still too long";
            EXPECT_EQ(m_list.byteCount(), held);
            std::string drained;
            ArBuffer out;
            // Asks for exactly the long line and its CR LF, so that "next" stays for readLine().
            // One call hands out at most one view, so it can take several, and a result of 0 ends
            // the loop if bytes are missing.
            while (drained.size() < c.textLength + 2 &&
                   m_list.readBytes(out, c.textLength + 2 - drained.size()) > 0)
                drained += text(out);
            EXPECT_EQ(drained, stream.substr(0, c.textLength + 2));
        }
        EXPECT_EQ(line(), "next");
        EXPECT_EQ(m_list.byteCount(), 0);
        for (const ArMemory* b : blocks)
            EXPECT_EQ(users(b), 0);
    }
}

TEST_F(ArBufferListTest, ReadBytes)
{
    {
        SCOPED_TRACE("a pending partial line comes first");
        ArMemory* a = receive("GET /x");
        EXPECT_EQ(line(ArBufferList::kNoLine), "");
        ArMemory* b = receive("yz");
        ArBuffer out;
        // Eight bytes are pending and 100 are allowed, yet only the 6 of the partial line come
        // back: views are not joined to fill the maximum.
        EXPECT_EQ(m_list.readBytes(out, 100), 6);
        EXPECT_EQ(text(out), "GET /x");
        EXPECT_EQ(out.memory().get(), a);
        EXPECT_EQ(m_list.byteCount(), 2);
        EXPECT_EQ(m_list.readBytes(out, 100), 2);
        EXPECT_EQ(text(out), "yz");
        EXPECT_EQ(out.memory().get(), b);
        EXPECT_EQ(users(a), 0);
        // With nothing pending the call also empties `out`, which releases b.
        EXPECT_EQ(m_list.readBytes(out, 100), 0);
        EXPECT_TRUE(out.isEmpty());
        EXPECT_EQ(users(b), 0);
    }
    {
        SCOPED_TRACE("one view per call, a maximum larger than the front view");
        ArMemory* a = receive("abc");
        ArMemory* b = receive("defg");
        ArBuffer out;
        // Cuts the front view: "ab" is handed out and "c" stays. The next call returns that one
        // byte and does not go on into "defg".
        EXPECT_EQ(m_list.readBytes(out, 2), 2);
        EXPECT_EQ(text(out), "ab");
        EXPECT_EQ(m_list.readBytes(out, 100), 1);
        EXPECT_EQ(text(out), "c");
        EXPECT_EQ(out.memory().get(), a);
        // A maximum of 0 returns 0 although 4 bytes are pending, so 0 means "nothing left" only
        // when the maximum was above 0.
        EXPECT_EQ(m_list.readBytes(out, 0), 0);
        EXPECT_EQ(m_list.byteCount(), 4);
        EXPECT_EQ(m_list.readBytes(out, 100), 4);
        EXPECT_EQ(text(out), "defg");
        EXPECT_EQ(out.memory().get(), b);
        out.reset();
        EXPECT_EQ(users(a), 0);
        EXPECT_EQ(users(b), 0);
    }
    {
        SCOPED_TRACE("a line after bytes of the same read");
        ArMemory* a = receive("0123\r\n");
        ArBuffer out;
        // The next line starts where the bytes taken so far end, at offset 2, and not at the start
        // of the block.
        EXPECT_EQ(m_list.readBytes(out, 2), 2);
        EXPECT_EQ(line(), "23");
        out.reset();
        EXPECT_EQ(users(a), 0);
    }
}

TEST_F(ArBufferListTest, ManyPendingViewsGrowTheList)
{
    std::vector<ArMemory*> blocks;
    std::string expected;
    // Forty one-byte views and one with the line end make 41 views and 42 bytes. The letters run
    // from a to z and then from a to n, so a lost or swapped view would show in the joined line.
    for (int i = 0; i < 40; ++i) {
        const std::string piece(1, static_cast<char>('a' + i % 26));
        blocks.push_back(receive(piece));
        expected += piece;
    }
    blocks.push_back(receive("\r\n"));
    EXPECT_EQ(m_list.byteCount(), 42);
    EXPECT_EQ(line(), expected);
    for (const ArMemory* b : blocks)
        EXPECT_EQ(users(b), 0);
}

} // namespace
