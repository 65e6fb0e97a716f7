/*
 * Checks how a log record stores its fields and when it turns to the record chained behind it. Two
 * fakes make the calls visible: the service appends a mark to a text it is given and notes the
 * rule, while the chained record notes the field index it is asked for and builds its answer from
 * the arguments. The tests set fields, read them back, and compare both the texts and the noted
 * calls.
 */
#include "util/logsvc/QrvLogRecord.h"

#include "util/logsvc/QrvLogger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string u8(const ArString& s)
{
    return s.toUTF8().c_str();
}

// Records which rule was applied, in order, and marks the text so the order shows.
class RuleService : public QrvLogger {
public:
    bool quoteField(ArString& field, bool force) override
    {
        calls.push_back(force ? "quote!" : "quote");
        field += u"|q";
        return true;
    }
    bool escapeField(ArString& field) override
    {
        calls.push_back("escape");
        field += u"|e";
        return true;
    }
    std::vector<std::string> calls;
};

class ChainedRecord : public IQrvLogRecord {
public:
    bool getAuthField(int, int field, ArString& out, int, int64_t, int64_t a2, int64_t) override
    {
        asked.push_back(field);
        // The text carries a2, the middle of the three trailing values, so a call ending in 1, 2,
        // 3 for field 45 gives "auth45/2" and shows that the arguments arrive in their places.
        out = ArString(arFormatted, u"auth%d/%lld", field, static_cast<long long>(a2));
        return true;
    }
    bool getAccessField(int event, int field, ArString& out, int value) override
    {
        asked.push_back(field);
        out = ArString(arFormatted, u"chained%d/%d/%d", event, field, value);
        return true;
    }
    std::vector<int> asked;
};

} // namespace

TEST(QrvLogRecord, SetFieldEscapesOnRequestAndAlwaysQuotes)
{
    RuleService service;
    QrvLogRecord record(nullptr, &service);
    record.setField(16, ArString(u"1.2.3.4"), false);
    EXPECT_EQ(u8(record.field(16)), "1.2.3.4|q");
    record.setField(20, ArString(u"/a b"), true);
    EXPECT_EQ(u8(record.field(20)), "/a b|e|q");
    // Neither entry is "quote!", so setField() leaves quoting unforced.
    EXPECT_EQ(service.calls, (std::vector<std::string>{"quote", "escape", "quote"}));

    // Indexes outside 0..58 store nothing and apply no rule.
    record.setField(59, ArString(u"x"), true);
    record.setField(-1, ArString(u"x"), true);
    EXPECT_EQ(service.calls.size(), 3u);
    EXPECT_EQ(u8(record.field(59)), "");
    record.setField(58, ArString(u"last"), false);
    EXPECT_EQ(u8(record.field(58)), "last|q");
}

TEST(QrvLogRecord, ChainedRecordIsAskedOnlyForEmptyFields)
{
    RuleService service;
    ChainedRecord chained;
    QrvLogRecord record(&chained, &service);
    record.setField(16, ArString(u"own"), false);

    ArString out;
    EXPECT_TRUE(record.getAccessField(7, 16, out, 3));
    EXPECT_EQ(u8(out), "own|q");
    EXPECT_TRUE(chained.asked.empty());

    EXPECT_TRUE(record.getAccessField(7, 28, out, 3));
    EXPECT_EQ(u8(out), "chained7/28/3");
    EXPECT_TRUE(record.getAuthField(36, 45, out, 0, 1, 2, 3));
    EXPECT_EQ(u8(out), "auth45/2");
    // Field 16 is absent because the record had its own text for it.
    EXPECT_EQ(chained.asked, (std::vector<int>{28, 45}));

    // Without a chain an empty field answers false (the line shows "-").
    QrvLogRecord alone(nullptr, &service);
    // The old text shows that a false answer also clears the output.
    out = u"stale";
    EXPECT_FALSE(alone.getAccessField(7, 28, out, 3));
    EXPECT_TRUE(out.isEmpty());
}
