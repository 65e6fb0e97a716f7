/*
 * Checks how a file name pattern becomes a name for a given day and sequence number. parse splits
 * the pattern into pieces of literal text and bracketed formats, and build fills these from the
 * time and the number. Sequence -1 gives a key without a number, the same for the files of one
 * date.
 */
#include "util/logsvc/QrvLogFileName.h"

#include "tests/util/core/TzScope.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string u8(const ArString& s)
{
    return s.toUTF8().c_str();
}

// 2024-03-01 12:00:00 local time (built under the zone in force).
ArTime firstOfMarch()
{
    tm fields{};
    // Years count from 1900 and months from 0, so 124 and 2 mean March 2024.
    fields.tm_year = 124;
    fields.tm_mon = 2;
    fields.tm_mday = 1;
    fields.tm_hour = 12;
    fields.tm_isdst = -1;
    return ArTime(static_cast<double>(mktime(&fields)));
}

} // namespace

// A pattern without N still gets a two-digit number, after the date if there is one ("[YYYY]"
// gives 202407), otherwise in front ("07server.log"). In the key this number is left out, while N
// places turn into dashes. Letters may be lower case, and a single M or D is not padded.
TEST(QrvLogFileName, Patterns)
{
    TzScope zone(kTzCentralEurope);
    const ArTime day = firstOfMarch();
    struct Case {
        const char16_t* pattern;
        bool accepted;
        const char* name0; // sequence 0
        const char* name7; // sequence 7
        const char* key;   // sequence -1
    } cases[] = {
        {u"access.[YYYYMMDDNN].log", true, "access.2024030100.log", "access.2024030107.log",
         "access.20240301--.log"},
        {u"application.[NN].log", true, "application.00.log", "application.07.log", "application.--.log"},
        {u"server.log", true, "00server.log", "07server.log", "server.log"},
        {u"a[yyyymmdd].log", true, "a2024030100.log", "a2024030107.log", "a20240301.log"},
        {u"x.[YYYY].[M]-[D].[NNN].log", true, "x.2024.3-1.000.log", "x.2024.3-1.007.log",
         "x.2024.3-1.---.log"},
        {u"[YYYY]", true, "202400", "202407", "2024"},
        {u"[YYMMDD].log", false, "", "", ""},
        {u"[MMM].log", false, "", "", ""},
        {u"[YYYYX].log", false, "", "", ""},
        {u"a]b[NN]", false, "", "", ""},
        {u"a[NN", false, "", "", ""},
    };
    for (const Case& c : cases) {
        QrvLogFileName name;
        // Known pieces must be set before parse, because a refused pattern is recognised by the
        // default name still being built.
        name.setDefaultAccess();
        ASSERT_EQ(name.parse(ArString(c.pattern)), c.accepted) << u8(ArString(c.pattern));
        if (!c.accepted) {
            // A refused pattern leaves the previous pieces.
            EXPECT_EQ(u8(name.build(day, 0)), "access.2024030100.log");
            continue;
        }
        EXPECT_EQ(u8(name.build(day, 0)), c.name0) << u8(ArString(c.pattern));
        EXPECT_EQ(u8(name.build(day, 7)), c.name7) << u8(ArString(c.pattern));
        EXPECT_EQ(u8(name.build(day, -1)), c.key) << u8(ArString(c.pattern));
    }
}

TEST(QrvLogFileName, PiecesAndLengthLimit)
{
    QrvLogFileName name;
    ASSERT_TRUE(name.parse(ArString(u"access.[YYYYMMDDNN].log")));
    QrvLogFileName def;
    def.setDefaultAccess();
    ASSERT_EQ(name.pieces().size(), def.pieces().size());
    for (size_t i = 0; i < def.pieces().size(); ++i) {
        EXPECT_EQ(name.pieces()[i].kind, def.pieces()[i].kind);
        EXPECT_EQ(u8(name.pieces()[i].format), u8(def.pieces()[i].format));
    }
    EXPECT_EQ(u8(name.placeholder()), "--");

    const std::string base = "[NN]";
    // The limit applies to the pattern with its brackets, 4 + 246 = 250, not to the built name,
    // which is two characters shorter.
    EXPECT_TRUE(name.parse(ArString(base + std::string(246, 'a'))));  // 250 characters
    EXPECT_FALSE(name.parse(ArString(base + std::string(247, 'a')))); // 251
}
