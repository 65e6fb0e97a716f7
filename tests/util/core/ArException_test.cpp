/*
 * Checks that exceptions carry their message through copying, that subclasses can be caught
 * through the base, and that a failed throwing check sends its report before it throws.
 */
#include "util/core/ArException.h"

#include "tests/util/core/ReportCapture.h"

#include <gtest/gtest.h>

namespace {

TEST(ArException, CarriesAndCopiesItsMessage)
{
    const ArException empty{ArString()};
    const ArException emptyCopy(empty);
    EXPECT_TRUE(emptyCopy.message().isEmpty());

    const ArException e{ArString(u"queue full")};
    const ArException copy(e);
    EXPECT_EQ(copy.message(), u"queue full");
    EXPECT_NE(copy.message().c_str(), e.message().c_str()); // private texts are never shared
}

template <class E>
void expectCaughtAsArException()
{
    try {
        throw E(ArString(u"bad value"));
    } catch (const ArException& e) {
        EXPECT_EQ(e.message(), u"bad value");
        // Catching by reference keeps the thrown object whole, so its own type can still be
        // recovered from the base.
        EXPECT_NE(dynamic_cast<const E*>(&e), nullptr);
        return;
    }
    ADD_FAILURE() << "not caught";
}

TEST(ArException, SubclassesAreCaughtThroughTheBase)
{
    expectCaughtAsArException<ArIpcQException>();
    expectCaughtAsArException<wdx::util::ArTimeValueError>();
    expectCaughtAsArException<ArTunnelReadError>();
}

TEST(ArException, ThrowingCheckReportsFirstThenThrowsTheReportText)
{
    // The capture has to be in place before the check fails, or the report would not be recorded.
    ReportCapture capture;
    try {
        AR_CHECK_THROW(1 + 1 == 3);
        ADD_FAILURE() << "no exception";
    } catch (const ArException& e) {
        // The report is already counted inside the handler, and the assertion guards the index
        // below.
        ASSERT_EQ(capture.checkCount(), 1u);
        const auto check = capture.checks()[0];
        EXPECT_TRUE(check.throwing);
        EXPECT_EQ(check.file, "tests/util/core/ArException_test.cpp");
        // The message is the text of the report that went out first.
        EXPECT_EQ(e.message().find(u"check failed at tests/util/core/ArException_test.cpp:"), 0);
    }
    // A check that holds adds no report, so the count stays at 1.
    AR_CHECK_THROW(true);
    EXPECT_EQ(capture.checkCount(), 1u);
}

} // namespace
