/*
 * Checks two strict number readers, one for a whole decimal text and one for a hexadecimal prefix.
 * The out value is preset to -1, which must survive a refused text.
 */
#include "util/core/ArDigitsRead.h"

#include <gtest/gtest.h>

TEST(ArDigitsRead, DecimalTable)
{
    struct Case {
        const char* text;
        bool ok;
        int64_t value;
    };
    const Case cases[] = {
        {"0", true, 0},
        {"10", true, 10},
        {"007", true, 7},
        {"9223372036854775807", true, INT64_MAX},
        {"9223372036854775808", false, 0},
        {"99999999999999999999", false, 0},
        {"", false, 0},
        {"-5", false, 0},
        {"+5", false, 0},
        {" 5", false, 0},
        {"5 ", false, 0},
        {"5abc", false, 0},
        {"5 6", false, 0},
        {"0x10", false, 0},
    };
    for (const Case& c : cases) {
        int64_t out = -1;
        EXPECT_EQ(arReadDigits64(c.text, out), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.value : -1) << c.text;
    }
}

TEST(ArDigitsRead, HexPrefixTable)
{
    // The limit itself is excluded: 3fffffffffffffff is 2^62 - 1 and passes, 4000000000000000 is
    // 2^62 and gives 0 digits. A number that is too large is refused whole, not cut to a shorter
    // prefix that would fit. "FF;ext=1" stops at the semicolon: 2 digits, value 255.
    constexpr uint64_t kLimit = uint64_t{1} << 62;
    struct Case {
        const char* text;
        size_t digits;
        int64_t value;
    };
    const Case cases[] = {
        {"0", 1, 0},
        {"1a", 2, 26},
        {"FF;ext=1", 2, 255},
        {"10 ", 2, 16},
        {"3fffffffffffffff", 16, (int64_t{1} << 62) - 1},
        {"4000000000000000", 0, 0},
        {"ffffffffffffffffffff", 0, 0},
        {"", 0, 0},
        {"-1", 0, 0},
        {"g", 0, 0},
        {" 1", 0, 0},
    };
    for (const Case& c : cases) {
        int64_t out = -1;
        EXPECT_EQ(arReadHexPrefix64(c.text, kLimit, out), c.digits) << c.text;
        EXPECT_EQ(out, c.digits ? c.value : -1) << c.text;
    }
}
