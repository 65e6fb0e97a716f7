/*
 * Exercises the parser in both of its roles: a writer that appends big-endian values to a buffer
 * it grows itself, and a reader that walks over bytes owned by the caller or by a message. A read
 * past the end either marks the reader failed and writes the parse log, or throws
 * ArBreakConnection, depending on the constructor's last argument. Misuse of the writer is
 * reported as a check, which ReportCapture counts. The log folder is process-wide state, so tests
 * that look at the log redirect it through a scope object first.
 */
#include "shared_arserver/ArDataParser.h"

#include "shared_arserver/ArAllocationFailure.h"
#include "shared_arserver/ArBreakConnection.h"
#include "shared_arserver/ArMessage.h"
#include "tests/util/core/ConfigTestFolder.h"
#include "tests/util/core/ReportCapture.h"
#include "util/core/ArOutOfMemory.h"
#include "util/core/MessageIds.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Takes the bytes up to the write position, not length(), which for a writer is the allocated
// capacity.
std::vector<uint8_t> written(const ArDataParser& p)
{
    return std::vector<uint8_t>(p.data(), p.data() + p.position());
}

// A file that cannot be opened gives an empty string, so absence has to be tested with exists().
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A temporary folder with a logs folder, made the parse log's home for the test.
class ParseLogFolder {
public:
    explicit ParseLogFolder(bool withLogs = true)
    {
        // Without the logs subfolder the parser has nowhere to write; one test relies on that.
        if (withLogs)
            ::mkdir((m_folder.root() + "/logs").c_str(), 0700);
        ArDataParser::setLogFolderForTest(ArString(m_folder.root()));
    }
    ~ParseLogFolder() { ArDataParser::setLogFolderForTest(ArString()); }
    std::string logPath() const { return m_folder.root() + "/logs/cmdParsingLog.log"; }
    std::string contents() const { return readFile(logPath()); }
    bool exists() const
    {
        struct stat st;
        return ::stat(logPath().c_str(), &st) == 0;
    }

private:
    ConfigTestFolder m_folder;
};

TEST(ArDataParser, TheWriterGrowsInSteps)
{
    ArDataParser p;
    std::vector<uint32_t> capacities;
    for (int i = 0; i < 200000; ++i) {
        p.pushU8(static_cast<uint8_t>(i));
        // Records the capacity only when it changes, which leaves the list of growth steps.
        if (capacities.empty() || capacities.back() != p.length())
            capacities.push_back(p.length());
    }
    // Capacity doubles from 256 up to 65536 and then grows by 65536 a step; 196608 is still below
    // 200000, so one more step to 262144 is needed.
    EXPECT_EQ(capacities, (std::vector<uint32_t>{256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536,
                                                 131072, 196608, 262144}));
    EXPECT_EQ(p.data()[199999], static_cast<uint8_t>(199999));

    ArDataParser q;
    std::vector<uint8_t> block(300, 7);
    q.pushBytes(block.data(), 300);
    // A block larger than the next step gets its exact need plus 1024 spare bytes: 300 + 1024 =
    // 1324.
    EXPECT_EQ(q.length(), 1324u);
    EXPECT_EQ(written(q), block);
}

TEST(ArDataParser, TheNeedIsComputedIn64Bits)
{
    // In 32 bits this sum would wrap to 0x10 and look as if it fitted.
    EXPECT_EQ(ArDataParser::requiredCapacity(0xFFFFFFF0u, 0x20), 0x100000010ull);
    // Zero means that the present capacity is already enough.
    EXPECT_EQ(ArDataParser::grownCapacity(256, 100), 0u);
    EXPECT_EQ(ArDataParser::grownCapacity(0, 1), 256u);
    EXPECT_EQ(ArDataParser::grownCapacity(65536, 65537), 131072u);
    EXPECT_EQ(ArDataParser::grownCapacity(131072, 131073), 196608u);
    EXPECT_EQ(ArDataParser::grownCapacity(256, 5000), 6024u);
    // Near the top of the 32-bit range the result must exceed 32 bits rather than wrap to a small
    // allocation.
    EXPECT_EQ(ArDataParser::grownCapacity(0xF0000000u, 0xFFFFFFFFu), 0xFFFFFFFFull + 1024);
}

TEST(ArDataParser, AFailedGrowthThrowsOutOfMemory)
{
    ArDataParser p;
    p.pushU32(1);
    // Armed only after the first push has its 256-byte buffer, so the failure hits the growth to
    // hold 1004 bytes.
    ArAllocationFailureScope fail(1);
    std::vector<uint8_t> big(1000, 1);
    EXPECT_THROW(p.pushBytes(big.data(), 1000), ArOutOfMemory);
    EXPECT_EQ(written(p), (std::vector<uint8_t>{0, 0, 0, 1})); // the old buffer stays
}

TEST(ArDataParser, TheWritersBytes)
{
    // The captureless lambdas convert to plain function pointers, so each row can carry its own
    // write steps.
    struct Case {
        const char* name;
        void (*push)(ArDataParser&);
        std::vector<uint8_t> expected;
    };
    const Case cases[] = {
        {"u8", [](ArDataParser& p) { p.pushU8(0xAB); }, {0xAB}},
        {"u16", [](ArDataParser& p) { p.pushU16(0x1234); }, {0x12, 0x34}},
        {"u32", [](ArDataParser& p) { p.pushU32(0x01020304); }, {1, 2, 3, 4}},
        {"u64", [](ArDataParser& p) { p.pushU64(0x0102030405060708ull); }, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"double", [](ArDataParser& p) { p.pushDouble(1.5); }, {0x3F, 0xF8, 0, 0, 0, 0, 0, 0}},
        {"double -2", [](ArDataParser& p) { p.pushDouble(-2.0); }, {0xC0, 0, 0, 0, 0, 0, 0, 0}},
        {"text 2", [](ArDataParser& p) { p.pushText("abc", 2); }, {0, 3, 'a', 'b', 'c'}},
        {"text 12", [](ArDataParser& p) { p.pushText("abc", 12); }, {0, 0, 0, 3, 'a', 'b', 'c'}},
        {"empty text", [](ArDataParser& p) { p.pushText("", 2); }, {0, 0}},
        {"bytes null 0", [](ArDataParser& p) { p.pushBytes(nullptr, 0); }, {}},
        {"short tag",
         [](ArDataParser& p) {
             // The short form packs tag and length into 16 bits, the length in the low six: (1 <<
             // 6) | 10 = 0x4A.
             p.beginTag(1, false);
             p.pushBytes("0123456789", 10);
             p.endTag();
         },
         {0x00, 0x4A, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}},
        {"long tag",
         [](ArDataParser& p) {
             // The long form sets all six length bits as a marker and puts a 32-bit length after
             // it: (2 << 6) | 0x3F = 0xBF, then 2.
             p.beginTag(2, true);
             p.pushU16(0xFFFF);
             p.endTag();
         },
         {0x00, 0xBF, 0, 0, 0, 2, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        ReportCapture capture;
        ArDataParser p;
        c.push(p);
        EXPECT_EQ(written(p), c.expected) << c.name;
        EXPECT_EQ(capture.checkCount(), 0u) << c.name;
    }
}

TEST(ArDataParser, WriterFaultsAreReported)
{
    ReportCapture capture;
    ArDataParser p;
    p.pushBytes(nullptr, 4); // reported, zero-filled
    EXPECT_EQ(written(p), std::vector<uint8_t>(4, 0));
    EXPECT_EQ(capture.checkCount(), 1u);

    p.pushText("abc", 5); // unknown type: nothing written
    EXPECT_EQ(p.position(), 4u);
    EXPECT_EQ(capture.checkCount(), 2u);

    // 65536 characters is one more than a 16-bit prefix can state, so type 2 both reports and
    // throws. Type 12 has a 32-bit prefix and takes the same text.
    const std::string longText(0x10000, 'x');
    EXPECT_THROW(p.pushText(longText.c_str(), 2), ArOutOfMemory);
    EXPECT_EQ(p.position(), 4u); // nothing of it written
    EXPECT_EQ(capture.checkCount(), 3u);
    p.pushText(longText.c_str(), 12);
    EXPECT_EQ(p.position(), 4u + 4 + 0x10000);

    ArDataParser q;
    q.beginTag(1, false);
    q.beginTag(2, false); // one is open
    EXPECT_EQ(capture.checkCount(), 4u);
    // 70 does not fit the six length bits of a short tag, which can only be noticed at endTag,
    // once the length is known.
    q.pushBytes(std::string(70, 'y').data(), 70);
    q.endTag(); // too long for the short form
    EXPECT_EQ(capture.checkCount(), 5u);
    q.endTag(); // none open
    EXPECT_EQ(capture.checkCount(), 6u);

    const uint8_t bytes[] = {1, 2};
    ArDataParser reader(bytes, 2, false);
    reader.pushU8(9); // a reader's bytes are the caller's
    EXPECT_EQ(bytes[0], 1);
    EXPECT_GT(capture.checkCount(), 6u);
}

TEST(ArDataParser, ReadersReadBigEndian)
{
    ReportCapture capture;
    // Laid out in read order: the numbers fill offsets 0 to 22, "hi" with its 16-bit prefix 23 to
    // 26, the block with its 32-bit prefix 27 to 31, and three loose bytes end it.
    const uint8_t bytes[] = {0xAB, 0x12, 0x34, 1, 2, 3, 4, 1,   2,   3, 4, 5, 6, 7,   8, 0x3F, 0xF8, 0,
                             0,    0,    0,    0, 0, 0, 2, 'h', 'i', 0, 0, 0, 1, 'z', 9, 8,    7};
    ArDataParser p(bytes, sizeof bytes, false);
    EXPECT_EQ(p.readU8(), 0xAB);
    EXPECT_EQ(p.readU16(), 0x1234);
    EXPECT_EQ(p.readU32(), 0x01020304u);
    EXPECT_EQ(p.readU64(), 0x0102030405060708ull);
    EXPECT_EQ(p.readDouble(), 1.5);
    char* text = p.readText(2);
    EXPECT_STREQ(text, "hi");
    // readText hands over a new array that the caller must delete, whereas readBlock returns a
    // pointer into the source bytes.
    delete[] text;
    uint32_t n = 99;
    const uint8_t* block = p.readBlock(n, 12);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(block, bytes + 31);
    // The second argument of readBytes chooses between a view into the source and a copy the
    // caller must delete.
    const uint8_t* view = p.readBytes(1, false);
    EXPECT_EQ(view, bytes + 32);
    uint8_t* copy = p.readBytes(2, true);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, bytes + 33);
    EXPECT_EQ(copy[0], 8);
    delete[] copy;
    EXPECT_EQ(p.remaining(), 0u);
    EXPECT_FALSE(p.isFailed());
    EXPECT_EQ(capture.checkCount(), 0u);
}

TEST(ArDataParser, ShortDataMarksTheReaderFailed)
{
    ParseLogFolder folder;
    ReportCapture capture;
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        void (*read)(ArDataParser&);
        uint32_t reportedAt;
    };
    const Case cases[] = {
        {"u16 of 1", {7}, [](ArDataParser& p) { EXPECT_EQ(p.readU16(), 0); }, 0},
        {"u32 of 3", {1, 2, 3}, [](ArDataParser& p) { EXPECT_EQ(p.readU32(), 0u); }, 0},
        {"u64 of 7", {1, 2, 3, 4, 5, 6, 7}, [](ArDataParser& p) { EXPECT_EQ(p.readU64(), 0u); }, 0},
        {"double", {1}, [](ArDataParser& p) { EXPECT_EQ(p.readDouble(), 0.0); }, 0},
        {"u8 after 2",
         {1, 2},
         [](ArDataParser& p) {
             p.readU16();
             EXPECT_EQ(p.readU8(), 0);
         },
         2},
        {"bytes", {1, 2, 3}, [](ArDataParser& p) { EXPECT_EQ(p.readBytes(4, true), nullptr); }, 0},
        {"bytes late",
         {1, 2, 3, 4, 5, 6},
         [](ArDataParser& p) {
             p.readU32();
             p.readU8();
             EXPECT_EQ(p.readBytes(2, false), nullptr);
         },
         1},
        {"block",
         {0, 5, 1},
         [](ArDataParser& p) {
             uint32_t n = 9;
             const uint8_t* b = p.readBlock(n, 2);
             EXPECT_EQ(n, 0u);
             // A failed block read gives a length of zero but still a readable pointer to a zero
             // byte, unlike readBytes, which returns null.
             EXPECT_EQ(b[0], 0);
         },
         0},
    };
    for (const Case& c : cases) {
        ArDataParser p(c.data.data(), static_cast<int>(c.data.size()), false);
        c.read(p);
        EXPECT_TRUE(p.isFailed()) << c.name;
        // A failure moves the position to the end, so no later read can pick up bytes from the
        // middle of a broken value.
        EXPECT_EQ(p.position(), p.length()) << c.name;
        // Each failure adds two lines, the position with the dump and then the reason, so the
        // further read below makes four.
        ASSERT_EQ(p.parseLog().size(), 2u) << c.name;
        const ArString expected(arFormatted, u"at position %x:", c.reportedAt);
        EXPECT_GE(p.parseLog()[0].find(expected.c_str()), 0) << c.name;
        // Every later read reports again.
        EXPECT_EQ(p.readU8(), 0) << c.name;
        EXPECT_EQ(p.parseLog().size(), 4u) << c.name;
        EXPECT_EQ(p.parseLog()[3], ArString(u"Message data is not complete")) << c.name;
    }
    EXPECT_EQ(capture.checkCount(), 0u);
}

TEST(ArDataParser, AnOversizeTextPrefixWritesTheParseLog)
{
    ParseLogFolder folder;
    // The prefix claims nine characters but only two follow.
    const uint8_t bytes[] = {0, 9, 'a', 'b'};
    ArDataParser p(bytes, sizeof bytes, false);
    char* text = p.readText(2);
    EXPECT_STREQ(text, "");
    // Even the empty text of a failed read is allocated and must be deleted.
    delete[] text;
    EXPECT_TRUE(p.isFailed());
    // The position is that of the prefix, not of the text after it. The dump shows printable bytes
    // as characters and the others in hex.
    EXPECT_EQ(folder.contents(), "Error occured in serializing message buffer at position 0:\r\n"
                                 "Message Buffer: (00 09 a b )\r\n"
                                 "Length of string 9 is found greater than remaining bytes. Message data is "
                                 "not complete\r\n");

    // With the throw flag: the lines are kept, the file is not written.
    ParseLogFolder other;
    ArDataParser q(bytes, sizeof bytes, true);
    try {
        q.readText(2);
        ADD_FAILURE() << "no exception";
    } catch (const ArBreakConnection& e) {
        EXPECT_EQ(e.code(), msgid::kConnectionBroken);
        EXPECT_TRUE(e.message().isEmpty());
    }
    EXPECT_EQ(q.parseLog().size(), 2u);
    // When the reader throws, the exception alone carries the failure and the failed mark stays
    // unset.
    EXPECT_FALSE(q.isFailed());
    EXPECT_FALSE(other.exists());
}

TEST(ArDataParser, AMissingLogsFolderWritesNothing)
{
    ReportCapture capture;
    ParseLogFolder folder(false);
    const uint8_t byte = 1;
    ArDataParser p(&byte, 1, false);
    // A four-byte read of one byte fails as usual; the unwritable log must add no file, check or
    // event.
    p.readU32();
    EXPECT_TRUE(p.isFailed());
    EXPECT_FALSE(folder.exists());
    EXPECT_EQ(capture.checkCount(), 0u);
    EXPECT_TRUE(capture.events().empty());
}

TEST(ArDataParser, AReaderOverAMessage)
{
    ArMessagePtr m(new ArMessage(8, nullptr));
    m->writeU8(0x00);
    m->writeU16(0x0102);
    // With type 15 the first body byte is a format byte, so three written bytes leave two to read.
    // Type 18 below has none and keeps all three.
    m->setType(15);
    ArDataParser ex(m, false);
    EXPECT_EQ(ex.length(), 2u); // the format byte is skipped
    EXPECT_EQ(ex.readU16(), 0x0102);

    ArMessagePtr one(new ArMessage(1, nullptr));
    one->writeU8(0);
    one->setType(15);
    // A body holding nothing but the format byte gives an empty reader, not a negative length.
    EXPECT_EQ(ArDataParser(one, false).length(), 0u);

    m->setType(18);
    EXPECT_EQ(ArDataParser(m, false).length(), 3u);
    // A header that claims more than the body holds reads no further than the body.
    m->setHeaderSize(5000);
    EXPECT_EQ(ArDataParser(m, false).length(), m->payloadCapacity());
    EXPECT_EQ(ArDataParser(ArMessagePtr(nullptr), false).length(), 0u);
}

TEST(ArDataParser, ConcurrentFailuresLeaveOneParsersWholeLines)
{
    ParseLogFolder folder;
    std::vector<uint8_t> a(40, 'A');
    std::vector<uint8_t> b(40, 'B');
    // The prefixes become 0xFF41 and 0xFF42, over 65000, while only 38 bytes follow.
    a[0] = 0xFF; // u16 length 0xFFxx: always too long
    b[0] = 0xFF;
    auto failMany = [](const std::vector<uint8_t>* data) {
        for (int i = 0; i < 200; ++i) {
            ArDataParser p(data->data(), static_cast<int>(data->size()), false);
            delete[] p.readText(2);
        }
    };
    std::thread t1(failMany, &a);
    std::thread t2(failMany, &b);
    t1.join();
    t2.join();
    // Produces the reference text by failing once more on a single thread. That works because each
    // failure replaces the log instead of appending to it.
    auto expectedFor = [&](const std::vector<uint8_t>& data) {
        ArDataParser p(data.data(), static_cast<int>(data.size()), false);
        delete[] p.readText(2);
        return folder.contents();
    };
    // Must be read before the two reference runs, which overwrite the file.
    const std::string seen = folder.contents();
    const std::string fromA = expectedFor(a);
    const std::string fromB = expectedFor(b);
    // Either thread may have written last, but a mix of both dumps would match neither text.
    EXPECT_TRUE(seen == fromA || seen == fromB) << seen;
}

TEST(ArDataParser, SetPositionRewindsAWriter)
{
    ReportCapture capture;
    ArDataParser p;
    p.pushU32(1);
    p.pushU32(2);
    // Rewinds to the start of the second number, so the next byte overwrites it and the written
    // length becomes five.
    p.setPosition(4);
    p.pushU8(9);
    EXPECT_EQ(written(p), (std::vector<uint8_t>{0, 0, 0, 1, 9}));
    // A position past the written bytes is reported and ignored, so the buffer cannot expose bytes
    // that were never set.
    p.setPosition(100); // beyond what was written
    EXPECT_EQ(capture.checkCount(), 1u);
    EXPECT_EQ(p.position(), 5u);
}

} // namespace
