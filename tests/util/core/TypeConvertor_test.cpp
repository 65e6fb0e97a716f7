/*
 * Checks the narrowing of 64-bit integers to 32 bits: the value that comes out and the warning
 * raised when the input does not fit. Each table row is passed through one of two exported helpers
 * while a ReportCapture collects events and checks. Rows that fit must leave the capture empty;
 * the others must yield one warning whose two parameters are the sign word and a back trace, plus
 * one non-throwing check. A last test covers the code that stands for no overflow.
 */
#include "util/core/TypeConvertor.h"

#include "tests/util/core/ReportCapture.h"
#include "util/core/ArUtf8.h"
#include "util/core/MessageIds.h"
#include "util/platform/ArThreadId.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

// Exported on purpose: the overflow's back trace names the narrowing function.
namespace typeconvertor_test {

AR_BACKTRACE_FRAME int64_t narrowUnsigned(uint64_t value)
{
    // The result is kept in a local so that keepFrame can run before the return; a directly
    // returned call could become a tail call and take this frame out of the trace.
    const int64_t narrowed = typeconvertor::toUInt32(value);
    arbacktrace::keepFrame();
    return narrowed;
}

AR_BACKTRACE_FRAME int64_t narrowSigned(int64_t value)
{
    const int64_t narrowed = typeconvertor::toInt32(value);
    arbacktrace::keepFrame();
    return narrowed;
}

} // namespace typeconvertor_test

namespace {

struct NarrowCase {
    bool isSigned;
    int64_t input; // for the unsigned helper: the bit pattern
    int64_t expected;
    const char16_t* sign; // null: nothing reported
};

// An input that does not fit keeps its low 32 bits: 2^32 + 5 gives 5, and -2147483649 ends in the
// bits 7FFFFFFF, which is INT32_MAX. The sign word follows the input and not the result, so
// 2147483648 is reported as positive though it comes out as INT32_MIN.
const NarrowCase kCases[] = {
    {false, int64_t{1} << 32, 0, u" Positive "},
    {false, (int64_t{1} << 32) + 5, 5, u" Positive "},
    {false, -1, UINT32_MAX, u" Positive "},
    {false, UINT32_MAX, UINT32_MAX, nullptr},
    {false, 0, 0, nullptr},
    {true, INT64_C(-2147483649), INT32_MAX, u" Negative "},
    {true, INT64_MIN, 0, u" Negative "},
    {true, INT64_C(2147483648), INT32_MIN, u" Positive "},
    {true, int64_t{1} << 32, 0, u" Positive "},
    {true, INT32_MIN, INT32_MIN, nullptr},
    {true, INT32_MAX, INT32_MAX, nullptr},
    {true, -1, -1, nullptr},
};

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(TypeConvertor, NarrowingTable)
{
    const std::string header = "Backtrace = [Process : " + std::to_string(::getpid()) +
                               ", Thread : " + std::to_string(arCurrentThreadId()) + "]";
    for (const NarrowCase& c : kCases) {
        SCOPED_TRACE(std::string(c.isSigned ? "toInt32 " : "toUInt32 ") + std::to_string(c.input));
        // A new capture for each row keeps the counts below from including earlier rows.
        ReportCapture capture;
        const int64_t result = c.isSigned
                                   ? typeconvertor_test::narrowSigned(c.input)
                                   : typeconvertor_test::narrowUnsigned(static_cast<uint64_t>(c.input));
        EXPECT_EQ(result, c.expected);

        const std::vector<ReportCapture::Event> events = capture.events();
        const std::vector<ReportCapture::Check> checks = capture.checks();
        if (c.sign == nullptr) {
            EXPECT_TRUE(events.empty());
            EXPECT_TRUE(checks.empty());
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        const ReportCapture::Event& e = events[0];
        EXPECT_EQ(e.kind, arreport::EventKind::Warning);
        EXPECT_EQ(e.category, 258);
        EXPECT_EQ(e.id, msgid::kConversionOverflow);
        EXPECT_EQ(e.level, 2);
        ASSERT_EQ(e.params.size(), 2u);
        EXPECT_EQ(e.params[0], c.sign);

        // Frames 3 to 7: the reporter, then the narrowing place and its callers.
        const std::vector<std::string> lines = linesOf(ArUtf8::toStd(e.params[1].c_str()));
        ASSERT_EQ(lines.size(), 6u) << ArUtf8::toStd(e.params[1].c_str());
        EXPECT_EQ(lines[0], header);
        // The conversion function has no line of its own: the reporter is followed directly by the
        // helper that called the conversion.
        EXPECT_EQ(lines[1], "typeconvertor::reportOverflow(int)");
        EXPECT_EQ(lines[2], c.isSigned ? "typeconvertor_test::narrowSigned(long)"
                                       : "typeconvertor_test::narrowUnsigned(unsigned long)");

        ASSERT_EQ(checks.size(), 1u);
        EXPECT_EQ(checks[0].file, "util/core/TypeConvertor.cpp");
        EXPECT_GT(checks[0].line, 0);
        EXPECT_FALSE(checks[0].throwing);
    }
}

TEST(TypeConvertor, CodeZeroReportsNothing)
{
    ReportCapture capture;
    typeconvertor::reportOverflow(typeconvertor::kNoOverflow);
    EXPECT_TRUE(capture.events().empty());
    EXPECT_EQ(capture.checkCount(), 0u);
}

} // namespace
