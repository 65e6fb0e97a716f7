#include "util/core/ArStrUtil.h"

#include "tests/util/core/ReportCapture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ArStrUtil, SnwprintfFollowsTheConvention)
{
    char16_t buf[64];
    EXPECT_EQ(ArStrUtil::snwprintf(buf, 64, u"%S %s %C%c %d", u"w", "n\xC3\xA9", u'X', 'y', 7), 9);
    EXPECT_EQ(std::u16string(buf), u"w n\u00E9 Xy 7");
}

TEST(ArStrUtil, SnwprintfSignalsTruncationWithoutReport)
{
    ReportCapture capture;
    char16_t buf[4] = {u'#', u'#', u'#', u'#'};
    EXPECT_EQ(ArStrUtil::snwprintf(buf, 4, u"%S", u"abcd"), -1);
    EXPECT_EQ(std::u16string(buf), u"abc");
    EXPECT_EQ(ArStrUtil::snwprintf(buf, 4, u"%d", 123), 3);
    EXPECT_EQ(std::u16string(buf), u"123");
    EXPECT_EQ(capture.checkCount(), 0u);

    // A refused format is reported, unlike a short buffer.
    EXPECT_EQ(ArStrUtil::snwprintf(buf, 4, u"%d", u"x"), -1);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(capture.checkCount(), 1u);
}

TEST(ArStrUtil, SwapFormat)
{
    struct Case {
        std::u16string in;
        int length;
        std::u16string out;
    } cases[] = {
        {u"%s %S %c %C", -1, u"%S %s %C %c"},
        {u"%-5s %.3S %ls %5c", -1, u"%-5s %.3S %ls %5c"}, // anything between leaves the letter
        {u"s S %d c", -1, u"s S %d c"},
        {u"100%%s", -1, u"100%%s"}, // "%%" is one escaped percent, the s is text
        {u"%%%s", -1, u"%%%S"},
        {u"%s%s", 2, u"%S%s"}, // only the first `length` units
        {u"%s", 1, u"%s"},     // the letter lies outside the length
        {u"ab%", -1, u"ab%"},
        {u"%ss", -1, u"%Ss"}, // scanning goes on behind the letter
    };
    for (Case& c : cases) {
        std::u16string text = c.in;
        EXPECT_EQ(ArStrUtil::swapFormat(text.data(), c.length), text.data());
        EXPECT_EQ(text, c.out) << c.in.size();
    }
    EXPECT_EQ(ArStrUtil::swapFormat(nullptr, -1), nullptr);
}

} // namespace
