// The set-debug-level decoder behind DiagnosticLogger::onSetDebugLevel.
#include "server/ArCommand.h"
#include "server/ArDebugLevelDecoder.h"
#include "tests/server/AmfTestSupport.h"
#include "tests/util/core/ReportCapture.h"
#include "tests/util/log/LoggerFixture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Logger = DiagnosticLogger;

// Installs the decoder as the logger's hook for each test. The hook and the filters are static, so
// TearDown resets them before the base class finishes; otherwise later logger tests would run with
// them.
class DebugLevelDecoderTest : public LoggerTest {
protected:
    void SetUp() override
    {
        LoggerTest::SetUp();
        Logger::setDebugLevelDecoder(&arDecodeDebugLevelCommand);
    }
    void TearDown() override
    {
        Logger::setDebugLevelDecoder(nullptr);
        Logger::resetFilters();
        LoggerTest::TearDown();
    }

    // A data message "setLevel" with the given arguments, as another process writes it.
    static std::vector<uint8_t> payload(const std::vector<ArValue>& args)
    {
        ArCommand c;
        c.setName("setLevel");
        for (const ArValue& a : args)
            c.addArg(a);
        // The data form writes the name and the arguments without a transaction id, so the level
        // is the first value after the name.
        c.writeData();
        return std::vector<uint8_t>(c.data(), c.data() + c.position());
    }
};

TEST_F(DebugLevelDecoderTest, LevelDetailAndTag)
{
    // Detail flag and tag take effect in the rows with four arguments. The row {2, true} changes
    // the level only: the detail flag stays off and the tag stays "old". Without arguments the
    // level becomes 0.
    struct Case {
        std::vector<ArValue> args;
        int level, flags;
        const char16_t* tag;
    } cases[] = {
        {{ArValue(3)}, 3, Logger::kFilterTag, u"old"},
        {{ArValue(2), ArValue(true)}, 2, Logger::kFilterTag, u"old"},
        {{ArValue(4), ArValue(true), ArValue("new"), ArValue(0)},
         4,
         Logger::kFilterTag | Logger::kDetail,
         u"new"},
        {{ArValue(4), ArValue(false), ArValue("\xC3\xA9t\xC3\xA9"), ArValue()},
         4,
         Logger::kFilterTag,
         u"\u00e9t\u00e9"},
        {{}, 0, Logger::kFilterTag, u"old"},
    };
    for (const Case& c : cases) {
        // Every row starts from level 1 with the tag "old", so an untouched tag can be told from a
        // changed one and no row depends on the one before.
        Logger::setVerboseLevel(1, false, u"old");
        const auto bytes = payload(c.args);
        logger->onSetDebugLevel(0, 113, 0, bytes.data(), static_cast<int>(bytes.size()));
        EXPECT_EQ(Logger::verboseLevel(), c.level) << c.args.size();
        EXPECT_EQ(Logger::filterFlags(), c.flags) << c.args.size();
        EXPECT_EQ(Logger::tagFilter(), c.tag) << c.args.size();
    }
}

TEST_F(DebugLevelDecoderTest, MalformedPayloadsGiveLevelZero)
{
    // The name takes 11 bytes and the number 4 takes 9. Cutting after 15 leaves the number's
    // marker and three of its eight bytes.
    const std::vector<uint8_t> full =
        amftest::hex("02 00 08 73 65 74 4C 65 76 65 6C 00 40 10 00 00 00 00 00 00");
    const std::vector<std::vector<uint8_t>> bad = {
        std::vector<uint8_t>(full.begin(), full.begin() + 15), // cut in the number
        amftest::hex("0E 0E 0E"),                              // unknown markers
        amftest::hex("02 00 08 73 65 74"),                     // cut in the name
        amftest::hex("02 00 01 61 11 10 03 00 01 10 00"),      // a self-referencing vector
    };
    Logger::setLevel(3);
    // The whole payload goes first and gives level 4, which shows that the zeros below come from
    // the damage and not from the way the call is made.
    logger->onSetDebugLevel(0, 113, 0, full.data(), static_cast<int>(full.size()));
    EXPECT_EQ(Logger::verboseLevel(), 4);
    for (const auto& bytes : bad) {
        // Back to a level above 0 each time, so that the zero must come from this call.
        Logger::setLevel(3);
        logger->onSetDebugLevel(0, 113, 0, bytes.data(), static_cast<int>(bytes.size()));
        EXPECT_EQ(Logger::verboseLevel(), 0) << amftest::toHex(bytes);
    }
    Logger::setLevel(3);
    logger->onSetDebugLevel(0, 113, 0, nullptr, 0);
    EXPECT_EQ(Logger::verboseLevel(), 0);
    DiagnosticLogger::DebugLevelCommand out;
    out.level = 9;
    // A negative length counts as an empty payload even with a valid pointer: decoding succeeds
    // and finds no arguments.
    EXPECT_TRUE(arDecodeDebugLevelCommand(full.data(), -5, out));
    EXPECT_EQ(out.argumentCount, 0);
}

} // namespace
