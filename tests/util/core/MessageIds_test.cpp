/*
 * Checks every entry of the message table against the text that the resource map gives for its id.
 * A small scanner finds the highest insert number in each text, which must not exceed the entry's
 * parameter count.
 */
#include "util/core/MessageIds.h"

#include "util/log/ResourceMap.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// The highest insert number a text uses, or -1 when it holds something a text must not: a
// unit outside printable ASCII, or "%0" (which no template means).
int highestInsert(const ArString& text)
{
    // Stays 0 for a text without inserts, which suits an entry with no parameters.
    int highest = 0;
    const int length = text.length();
    for (int i = 0; i < length; ++i) {
        const char16_t unit = text.charAt(i);
        if (unit < 0x20 || unit > 0x7E)
            return -1;
        if (unit != u'%' || i + 1 == length)
            continue;
        const char16_t next = text.charAt(i + 1);
        if (next == u'%') {
            // Skips the second '%', so "%%1" is a literal percent sign and a 1, not an insert.
            ++i;
            continue;
        }
        if (next < u'0' || next > u'9')
            continue;
        // Takes at most two digits: "%12" is insert 12, and "%123" is insert 12 followed by a
        // plain 3.
        int number = next - u'0';
        if (i + 2 < length && text.charAt(i + 2) >= u'0' && text.charAt(i + 2) <= u'9')
            number = number * 10 + (text.charAt(i + 2) - u'0');
        if (number == 0)
            return -1;
        highest = std::max(highest, number);
    }
    return highest;
}

TEST(MessageIds, EveryIdHasAPlainOneLineTextWithinItsParameters)
{
    ResourceMap map(ResourceMap::defaultPath());
    std::set<uint32_t> seen;
    for (const msgid::Entry& entry : msgid::kTable) {
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << entry.id);
        EXPECT_TRUE(seen.insert(entry.id).second) << "listed twice";
        EXPECT_NE(entry.id >> 30, 0u);
        // Bits 16 to 29 must be clear, so an id consists of its top two bits, not both zero, and a
        // 16-bit number.
        EXPECT_EQ(entry.id & 0x3FFF0000, 0u);
        EXPECT_GE(entry.paramCount, 0);
        EXPECT_LE(entry.paramCount, 4);
        const ArString text = map.getMessage(entry.id);
        ASSERT_FALSE(text.isEmpty());
        const int highest = highestInsert(text);
        // Needed beside the upper bound, which the failure value -1 would pass.
        EXPECT_GE(highest, 0) << text.toUTF8().c_str();
        EXPECT_LE(highest, entry.paramCount) << text.toUTF8().c_str();
    }
    EXPECT_EQ(map.getMessage(msgid::kText), ArString(u"%1"));
}

} // namespace
