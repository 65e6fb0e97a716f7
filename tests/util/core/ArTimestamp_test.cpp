/*
 * Checks a timestamp made of a value, a rate in units per second and an unset or infinite marker.
 * The operators bring the right operand to the rate of the left one before they add or compare,
 * and the integer division drops the remainder. The markers are kept apart from the value, so
 * arithmetic can change the value while a marker stays. The last test counts failed checks through
 * one capture whose count keeps growing, so its steps depend on their order.
 */
#include "util/core/ArTimestamp.h"

#include "tests/util/core/ReportCapture.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(ArTimestamp, StatesAndMarkers)
{
    ArTimestamp t;
    EXPECT_EQ(t.value(), -1);
    EXPECT_EQ(t.rate(), 1000u);
    EXPECT_TRUE(t.isUnset());
    EXPECT_FALSE(t.isInfinite());
    EXPECT_FALSE(t.isNormal());

    ArTimestamp n(0x123456789A, 90000);
    EXPECT_TRUE(n.isNormal());
    EXPECT_EQ(n.low32(), 0x3456789Au);
    // setInfinite leaves the same -1 that a new, unset timestamp holds, so the value alone cannot
    // tell the two states apart. The rate of 90000 survives both markers and reset; initDefault is
    // what brings back 1000.
    n.setInfinite();
    EXPECT_EQ(n.value(), -1);
    EXPECT_TRUE(n.isInfinite());
    EXPECT_FALSE(n.isUnset());
    EXPECT_EQ(n.rate(), 90000u);
    n.setUnset();
    EXPECT_TRUE(n.isUnset());
    EXPECT_FALSE(n.isInfinite());
    n.reset(77);
    EXPECT_TRUE(n.isNormal());
    EXPECT_EQ(n.value(), 77);
    EXPECT_EQ(n.rate(), 90000u);
    n.initDefault();
    EXPECT_EQ(n.rate(), 1000u);
    EXPECT_TRUE(n.isUnset());
}

TEST(ArTimestamp, OtherRatesAreConvertedToThisOne)
{
    ArTimestamp video(1000, 90000);
    // 1500 at rate 1000 is 1500 * 90000 / 1000 = 135000 at this rate. The 500 subtracted next is
    // 45000, which leaves 91000.
    video += ArTimestamp(1500, 1000);
    EXPECT_EQ(video.value(), 1000 + 135000);
    video -= ArTimestamp(500, 1000);
    EXPECT_EQ(video.value(), 1000 + 90000);

    EXPECT_TRUE(ArTimestamp(1000, 1000) == ArTimestamp(90000, 90000));
    EXPECT_TRUE(ArTimestamp(1000, 1000) >= ArTimestamp(90000, 90000));
    EXPECT_FALSE(ArTimestamp(1000, 1000) < ArTimestamp(90001, 90000)); // 90001 / 90 truncates to 1000
    EXPECT_TRUE(ArTimestamp(90000, 90000) < ArTimestamp(1001, 1000));
    EXPECT_TRUE(ArTimestamp(90000, 90000) != ArTimestamp(1001, 1000));
    // Truncation can widen a difference: 1999 at rate 1000 becomes 1 at rate 1, and 2 > 1.
    EXPECT_TRUE(ArTimestamp(2, 1) > ArTimestamp(1999, 1000));
    EXPECT_TRUE(ArTimestamp(2, 1) <= ArTimestamp(2000, 1000));

    // A copy of the left side: its rate and markers, the converted value added.
    const ArTimestamp left(10, 1000);
    ArTimestamp marked(10, 1000);
    marked.setInfinite();
    const ArTimestamp sum = marked + ArTimestamp(90, 90000);
    EXPECT_EQ(sum.value(), -1 + 1);
    EXPECT_EQ(sum.rate(), 1000u);
    EXPECT_TRUE(sum.isInfinite());
    const ArTimestamp difference = left - ArTimestamp(2, 1);
    EXPECT_EQ(difference.value(), 10 - 2000);
    EXPECT_EQ(left.value(), 10);
}

TEST(ArTimestamp, RescaleKeepsTheRateField)
{
    ArTimestamp t(1500, 1000);
    // The stored rate is the divisor and is not updated, so the later rescale(1000) multiplies by
    // 1000 / 1000 and changes nothing.
    t.rescale(90000);
    EXPECT_EQ(t.value(), 135000);
    EXPECT_EQ(t.rate(), 1000u);
    t.rescale(1000);
    EXPECT_EQ(t.value(), 135000);
}

TEST(ArTimestamp, LargeProductsAndZeroRates)
{
    ReportCapture capture;
    // value × rate beyond 64 bits is exact in 128; a result beyond 64 bits saturates.
    EXPECT_EQ(ArTimestamp(0, 90000).converted(ArTimestamp(INT64_MAX / 1000, 90000 * 1000u)),
              INT64_MAX / 1000 / 1000);
    EXPECT_EQ(ArTimestamp(0, 1000).converted(ArTimestamp(INT64_MAX / 10, 90000)), INT64_MAX / 10 / 90);
    EXPECT_EQ(ArTimestamp(0, 90000).converted(ArTimestamp(INT64_MAX / 10, 1)), INT64_MAX);
    EXPECT_EQ(ArTimestamp(0, 90000).converted(ArTimestamp(INT64_MIN / 10, 1)), INT64_MIN);
    ArTimestamp sum(INT64_MAX, 1000);
    sum += ArTimestamp(1, 1000);
    EXPECT_EQ(sum.value(), INT64_MAX);
    EXPECT_EQ(capture.checkCount(), 0u);

    // Nothing can be divided by a rate of 0: the value is used unchanged, with a failed check.
    EXPECT_EQ(ArTimestamp(0, 1000).converted(ArTimestamp(5, 0)), 5);
    EXPECT_EQ(capture.checkCount(), 1u);
    ArTimestamp zero(7, 0);
    zero.rescale(1000);
    EXPECT_EQ(zero.value(), 7);
    EXPECT_EQ(capture.checkCount(), 2u);
    // Converting into a rate of 0 multiplies by 0.
    EXPECT_EQ(ArTimestamp(0, 0).converted(ArTimestamp(5, 1000)), 0);
    // An ASSERT, because the next line indexes the first captured check.
    ASSERT_EQ(capture.checkCount(), 2u);
    EXPECT_NE(capture.checks()[0].file.find("util/core/ArTimestamp.cpp"), std::string::npos);
}

} // namespace
