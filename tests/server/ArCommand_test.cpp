// ArCommand: decoding by message type, the name table, building replies, writing, messages
// as blobs, texts, and the limits that keep a hostile payload harmless.
#include "server/ArCommand.h"
#include "shared_arserver/ArAllocationFailure.h"
#include "shared_arserver/ArBreakConnection.h"
#include "tests/server/AmfTestSupport.h"
#include "tests/util/core/ReportCapture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using amftest::hex;
using amftest::typed;

// position() is the end of what has been written. The bytes are copied because the test writes the
// same command again and compares.
std::vector<uint8_t> bytesOf(const ArCommand& c)
{
    return std::vector<uint8_t>(c.data(), c.data() + c.position());
}

// Quiet decoding is the default here; tests that expect an exception pass true.
ArCommand decode(int type, const std::vector<uint8_t>& bytes, bool throwing = false)
{
    return ArCommand(type, bytes.data(), static_cast<int>(bytes.size()), throwing);
}

TEST(ArCommand, DataMessageWithUnknownName)
{
    // "hello", 3, 1
    const auto bytes = hex("02 00 05 68 65 6C 6C 6F  00 40 08 00 00 00 00 00 00  00 3F F0 00 00 00 00 00 00");
    // In the payload 02 marks a string with a two-byte length, and 00 a number as an eight-byte
    // double, high byte first: 40 08 followed by zeros is 3.
    ArCommand c(18, bytes.data(), static_cast<int>(bytes.size()), false);
    EXPECT_EQ(c.name().toString(), ArStringA("hello"));
    EXPECT_EQ(c.commandId(), 0);
    // A data message has no transaction id or command object on the wire. The id reads as the
    // number 0 and the object as undefined, so both numbers after the name count as arguments.
    EXPECT_EQ(typed(c.transactionId()), "n:0");
    EXPECT_TRUE(c.commandObject().isUndefined());
    ASSERT_EQ(c.argCount(), 2);
    EXPECT_EQ(c.arg(0).toInt(), 3);
    // An index past either end yields an undefined value, so callers can ask for optional
    // arguments without checking the count.
    EXPECT_TRUE(c.arg(5).isUndefined());
    EXPECT_TRUE(c.arg(-1).isUndefined());
    EXPECT_EQ(c.summary(), ArStringA("0: hello[0](3, 1)"));
}

TEST(ArCommand, NameTableInAnyCase)
{
    // The position in this array is the expected id: "connect" is at 3 and "play" at 12. Inserting
    // or sorting entries changes what the test demands.
    const char* const names[] = {
        "",           "@getStats",     "closeStream", "connect",       "createStream", "deleteStream",
        "initStream", "loadSegment",   "onMCastJoin", "onStatus",      "pause",        "pauseRaw",
        "play",       "play2",         "publish",     "receiveAudio",  "receiveVideo", "seek",
        "seekRaw",    "setFarAddress", "setPeerInfo", "startTransmit", "stopTransmit",
    };
    for (int id = 0; id < static_cast<int>(std::size(names)); ++id) {
        std::string upper = names[id];
        std::string lower = names[id];
        // The cast matters because toupper is undefined for negative values, which a plain char
        // can hold.
        for (char& ch : upper)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        for (char& ch : lower)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        for (const std::string& name : {std::string(names[id]), upper, lower})
            EXPECT_EQ(ArCommand::lookupCommandId(name.c_str()), id) << name;
    }
    // Only whole names match: "connectx" runs past a known name and "@" is just the start of one.
    // Reply names are not in the table either, and all of these get 0, the same id as the empty
    // name.
    for (const char* other : {"_result", "_error", "connectx", "zzz", "@"})
        EXPECT_EQ(ArCommand::lookupCommandId(other), 0) << other;
    EXPECT_EQ(ArCommand::lookupCommandId(nullptr), 0);

    const auto connect = hex("02 00 07 43 6F 4E 6E 45 63 54"); // "CoNnEcT"
    EXPECT_EQ(decode(20, connect).commandId(), 3);
}

TEST(ArCommand, TypesAndFormatByte)
{
    // Type 17 with a format byte other than 0: an empty command.
    const auto ex = hex("01 02 00 01 61");
    // Reading stops right after the format byte, so the position is 1 and the string behind it is
    // left unread.
    ArCommand empty = decode(17, ex);
    EXPECT_TRUE(empty.name().isUndefined());
    EXPECT_TRUE(empty.transactionId().isUndefined());
    EXPECT_EQ(empty.argCount(), 0);
    EXPECT_EQ(empty.position(), 1u);
    // Type 17 with format byte 0 parses as a command.
    const auto cmd = hex("00 02 00 04 70 6C 61 79 00 40 00 00 00 00 00 00 00 05 02 00 01 78");
    // After the format byte come the name "play", transaction id 2, null (05) as the command
    // object, and "x". The null fills the object's place, which leaves one argument.
    ArCommand play = decode(17, cmd);
    EXPECT_EQ(play.commandId(), 12);
    EXPECT_EQ(play.transactionId().toInt(), 2);
    EXPECT_EQ(play.commandObject().type(), ArValue::kNull);
    EXPECT_EQ(play.argCount(), 1);
    // Type 20 that ends after the name.
    ArCommand shortCommand = decode(20, hex("02 00 04 70 6C 61 79"));
    // Parts absent from a command stay undefined, unlike a data message, whose transaction id
    // reads as the number 0.
    EXPECT_TRUE(shortCommand.transactionId().isUndefined());
    EXPECT_TRUE(shortCommand.commandObject().isUndefined());
    // Type 15 with an empty body and the throw flag throws from the constructor.
    EXPECT_THROW(ArCommand(15, nullptr, 0, true), ArBreakConnection);
    // Type 16 is reported, then parsed as data.
    ReportCapture capture;
    // The bytes after the name, 01 01, are the boolean true. It counts as an argument and not as a
    // transaction id, which shows the data layout was used.
    ArCommand shared = decode(16, hex("02 00 01 61 01 01"));
    EXPECT_EQ(capture.checkCount(), 1u);
    EXPECT_EQ(shared.argCount(), 1);
    EXPECT_EQ(typed(shared.transactionId()), "n:0");
}

TEST(ArCommand, TruncatedBodyInBothModes)
{
    // "a", 1, 2, then a string cut short.
    const auto bytes =
        hex("02 00 01 61  00 3F F0 00 00 00 00 00 00  00 40 00 00 00 00 00 00 00  02 00 09 61 62");
    // The last string announces nine bytes and only two follow. Quiet decoding keeps the arguments
    // read before it and adds an empty string for the damaged one, hence three arguments.
    ArCommand quiet = decode(18, bytes);
    ASSERT_EQ(quiet.argCount(), 3);
    EXPECT_EQ(quiet.arg(1).toInt(), 2);
    EXPECT_EQ(typed(quiet.arg(2)), "s:\"\"");
    try {
        // The same bytes with the flag set must leave by exception; the line after this call is
        // reached only if nothing was thrown.
        decode(18, bytes, true);
        ADD_FAILURE() << "no exception";
    } catch (const ArBreakConnection& e) {
        EXPECT_EQ(e.code(), 0xC0000405u);
    }
}

TEST(ArCommand, DefaultReplyAndErrorInfo)
{
    ArCommand reply;
    // A new command is already a reply: named _result, with transaction id 0 and command id 0.
    EXPECT_EQ(reply.dump(), ArStringA("0: _result[0](Command data)( Command args)"));
    reply.setError();
    reply.setTransactionId(ArValue(7));
    // An empty description and null details are left out, so the object has just level and code.
    reply.setErrorInfo("error", "NetConnection.Call.Failed", "", nullptr);
    EXPECT_EQ(typed(reply.arg(0)), "o3/6k6{level=s:\"error\", code=s:\"NetConnection.Call.Failed\"}");
    // A second call adds to the same object and does not replace it: two members from before plus
    // four new ones make 6. Index 2 is the first of the new ones, a null stored as an empty
    // string.
    reply.setErrorInfo(nullptr, nullptr, "why", "more");
    EXPECT_EQ(reply.arg(0).getArray()->count(), 6);
    EXPECT_EQ(reply.arg(0).getArray()->find("details").toString(), ArStringA("more"));
    EXPECT_EQ(reply.arg(0).getArray()->valueAt(2).toString(), ArStringA(""));

    ArCommand named;
    // A null name becomes an empty string, not an undefined value.
    named.setName(nullptr);
    EXPECT_EQ(typed(named.name()), "s:\"\"");
    // The first member creates the command object; setArgArrayMember below does the same for an
    // argument list that is still empty.
    named.setObjectMember("app", ArValue("live"));
    EXPECT_EQ(typed(named.commandObject()), "o3/6k6{app=s:\"live\"}");
    named.setArgArrayMember("k", ArValue(1));
    EXPECT_EQ(named.arg(0).type(), ArValue::kEcmaArray);
    ArCommand scalar;
    scalar.addArg(ArValue(1));
    ReportCapture capture;
    // Argument 0 is a number and cannot take members, so the call is reported as one failed check.
    // The capture starts just before it and counts nothing else.
    scalar.setArgMember("x", ArValue(2));
    EXPECT_EQ(capture.checkCount(), 1u);
}

TEST(ArCommand, EncodeDecodeAndWriteTwice)
{
    ArCommand c;
    c.setName("connect");
    c.setCommandId(3);
    c.setTransactionId(ArValue(1));
    c.setObjectMember("app", ArValue("live"));
    c.setObjectMember("flashVer", ArValue("\xC3\xA9t\xC3\xA9"));
    ArDataArrayPtr list(new ArDataArray(10));
    list->append("0", ArValue(true));
    list->append("1", ArValue(2.5));
    c.addArg(ArValue(list.get(), 10));
    c.addArg(ArValue(list.get(), 10)); // the same container twice: a reference
    ArValue date;
    // 86400000 ms is one day, so the date is 2 January 1970.
    date.setDate(86400000.0, 0);
    c.addArg(date);
    c.addArg(ArValue());

    const ArMessagePtr m = c.toCommandMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type(), 20);
    const ArCommand back(m, true);
    EXPECT_EQ(back.commandId(), 3);
    // The date and the undefined value both print as empty text, which is why the expected string
    // ends in two commas with nothing after them.
    EXPECT_EQ(back.dump(),
              ArStringA("1: connect[3](Command data{app: live, flashVer: \xC3\xA9t\xC3\xA9})( Command args"
                        "{0: true, 1: 2.5}, {0: true, 1: 2.5}, , )"));
    // The second list travels as a reference and decodes to the same container, so the pointers
    // are equal and not only the contents.
    EXPECT_EQ(back.arg(0).getArray(), back.arg(1).getArray());

    // Writing again gives the same bytes.
    c.writeCommand();
    // Each write has to start over. If the second one appended to the buffer, or still remembered
    // the list from the first and wrote it as a reference, the bytes would differ.
    const auto first = bytesOf(c);
    c.writeCommand();
    EXPECT_EQ(bytesOf(c), first);
    EXPECT_EQ(first.size(), m->size());

    // A reader command is written through a writer copy.
    ArCommand reader(m, false);
    const ArMessagePtr again = reader.toCommandMessage();
    ASSERT_TRUE(again);
    EXPECT_EQ(ArCommand(again, true).dump(), back.dump());
    ReportCapture capture;
    // Writing directly on a command that was built for reading is a failed check; toCommandMessage
    // above works because it goes through the copy.
    reader.writeData();
    EXPECT_EQ(capture.checkCount(), 1u);

    const ArMessagePtr data = c.toDataMessage();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->type(), 18);
    const ArCommand dataBack(data, false);
    // Four arguments remain because the data form leaves out the transaction id and command
    // object; had either been written, it would be counted here as an argument.
    EXPECT_EQ(dataBack.argCount(), 4);
    EXPECT_EQ(dataBack.name().toString(), ArStringA("connect"));
}

TEST(ArCommand, MessagesTravelAsTwoBlobs)
{
    ArMessagePtr m;
    m->setType(9);
    m->setStreamId(5);
    ASSERT_TRUE(m->writeU32(0xDEADBEEF));
    ArCommand c;
    // Each message takes two arguments, and a null message takes two as well, so the pairs stay
    // aligned and the count is 4.
    c.addMessage(m);
    c.addMessage(nullptr);
    ASSERT_EQ(c.argCount(), 4);
    int index = 0;
    // getMessage moves the index on by two whatever it finds: 0 to 2 for the message, 2 to 4 for
    // the null one, 4 to 6 past the end. A loop over messages therefore has to stop on the
    // argument count, not on a null result.
    const ArMessagePtr back = c.getMessage(index);
    EXPECT_EQ(index, 2);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->type(), 9);
    EXPECT_EQ(back->streamId(), 5u);
    ASSERT_EQ(back->size(), 4u);
    EXPECT_EQ(amftest::toHex(back->payloadData(), 4), "DE AD BE EF");
    EXPECT_FALSE(c.getMessage(index));
    EXPECT_EQ(index, 4);
    EXPECT_FALSE(c.getMessage(index));
    EXPECT_EQ(index, 6);

    // Through the wire and back.
    const ArMessagePtr wire = c.toDataMessage();
    ASSERT_TRUE(wire);
    const ArCommand reader(wire, true);
    int at = 0;
    const ArMessagePtr decoded = reader.getMessage(at);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(amftest::toHex(decoded->payloadData(), decoded->size()), "DE AD BE EF");
    std::ostringstream out;
    reader.summary(out);
    // The name was not set, so the text begins with the default reply name; only this prefix is
    // checked.
    EXPECT_EQ(out.str().rfind("0: _result[0](", 0), 0u);
}

TEST(ArCommand, ChainedReferencesPrintBoundedAndFree)
{
    // 60,000 arguments, each a strict array holding a reference to the previous one.
    std::vector<uint8_t> bytes = hex("02 00 01 6E  0A 00 00 00 00");
    // Each round adds a strict array (0A) of length 1 whose item is a reference (07) with a
    // two-byte index. Array k refers to index k - 1, so the largest index is 59998, which still
    // fits in 16 bits.
    for (uint32_t k = 1; k < 60000; ++k) {
        for (uint8_t b : hex("0A 00 00 00 01 07"))
            bytes.push_back(b);
        bytes.push_back(static_cast<uint8_t>((k - 1) >> 8));
        bytes.push_back(static_cast<uint8_t>(k - 1));
    }
    for (bool throwing : {false, true}) {
        ArCommand c = decode(18, bytes, throwing);
        ASSERT_EQ(c.argCount(), 60000);
        // The item must be the previous argument's container itself. Copies would make each
        // argument hold the whole chain below it.
        EXPECT_EQ(c.arg(59999).getArray()->valueAt(0).getArray(), c.arg(59998).getArray());
        // Every argument's text nests all the earlier ones, so an unbounded dump would grow with
        // the square of the count, to billions of characters here. The command is destroyed at the
        // end of each round, which releases the chain in both modes.
        EXPECT_LE(c.dump().length(), static_cast<int>(ArValue::kPrintLimit + 16));
    }
}

TEST(ArCommand, SelfReferencesPrintAndAreCleared)
{
    // A vector whose item refers back to it, and an AMF0 object holding itself.
    const auto bytes = hex("02 00 01 6E  11 10 03 00 01 10 00  03 00 02 6D 65 07 00 01 00 00 09");
    // 11 switches to AMF3 for one value: a vector of one item (03), not fixed, with an empty type
    // name, whose item 10 00 refers to vector 0, itself. The object then has a member "me" with
    // the AMF0 reference 1, since the vector already took index 0 in that table.
    ArCommand c = decode(18, bytes);
    ASSERT_EQ(c.argCount(), 2);
    const std::string dump = c.dump().c_str();
    // A container met again while it is being printed comes out as {...}, which ends the
    // recursion.
    EXPECT_EQ(
        dump,
        "0: n[0](Command data)( Command args{size: 1, fixed: false, closure: , value: {...}}, {me: {...}})");
    c.clearTableMembers(); // LeakSanitizer checks that the cycles are gone
}

TEST(ArCommand, AllocationFailuresNeverEscape)
{
    const auto bytes = hex(R"(
        02 00 07 63 6F 6E 6E 65 63 74      # "connect"
        00 3F F0 00 00 00 00 00 00         # 1
        03 00 03 61 70 70 02 00 04 6C 69 76 65 00 00 09   # {app: "live"}
        11 09 05 01 06 07 61 62 63 0C 05 01 02   # AMF3 ["abc", bytes 01 02]
        20 00 00 00 02 AA BB               # blob
        0B 00 00 00 00 00 00 00 00 00 00   # date
    )");
    for (bool throwing : {false, true}) {
        bool reached = false;
        // Fails the first allocation, then the second and so on, until decoding finishes before
        // the chosen one is due. Each round thus breaks a different step of the decoding.
        for (uint32_t n = 1; n < 200 && !reached; ++n) {
            ArAllocationFailureScope failNth(n);
            try {
                ArCommand c = decode(20, bytes, throwing);
                // Read directly after decoding: a failure still pending means that decode made all
                // its allocations undisturbed. Checked after the writer has run, it could no
                // longer tell, as the writer may use the failure up.
                reached = ArAllocationFailure::pendingForTest() > 0;
                ArCommand writer(c);
                const ArMessagePtr m = writer.toCommandMessage();
                (void)m;
                c.clearTableMembers();
            } catch (const ArBreakConnection&) {
                // A reader stopped by memory reads no further; nothing else may come out.
                ADD_FAILURE() << "break connection at allocation " << n;
            }
        }
        // If this fails, decoding needs more allocations than the loop tries, and its later steps
        // were not covered.
        EXPECT_TRUE(reached);
    }
}

TEST(ArCommand, StrictParsingLogsTheStage)
{
    char folder[] = "/tmp/arcommand-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    // The parser writes its log into a "logs" folder below the one it is given, so the test
    // creates that folder first.
    const std::string logs = std::string(folder) + "/logs";
    ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
    // Both settings are static and would carry over into other tests. The checks up to the lines
    // that restore them are not fatal, so a failed one does not skip the restoring.
    ArDataParser::setLogFolderForTest(ArString(std::string(folder)));
    ArCommand::setStrictParsingForTest(true);
    const auto bytes = hex("02 00 01 61 02 00 09 61");
    {
        // The string announces nine bytes and has one. Strict parsing alone does not make the
        // constructor throw; the damaged argument is still counted.
        ArCommand c = decode(18, bytes, false); // the caller's flag decides about rethrowing
        EXPECT_EQ(c.argCount(), 1);
        EXPECT_TRUE(c.parseLog().empty());
    }
    EXPECT_THROW(decode(18, bytes, true), ArBreakConnection);
    ArCommand::setStrictParsingForTest(false);
    ArDataParser::setLogFolderForTest(ArString());
    const std::string file = logs + "/cmdParsingLog.log";
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("while parsing buffer with message id 18, failed to read the argument number1"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Command parsed as "), std::string::npos);
    // The file goes first, then the inner and the outer folder, since rmdir needs them empty.
    std::remove(file.c_str());
    rmdir(logs.c_str());
    rmdir(folder);
}

} // namespace
