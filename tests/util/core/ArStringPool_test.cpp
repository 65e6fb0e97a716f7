/*
 * Drives the pool's static functions directly on raw text buffers, without a string class around
 * them. A buffer comes from intern(), may be changed by assign(), append() or setLength(), and
 * ends with release(). Since assign() and append() may move the text, their result replaces the
 * old pointer, which must not be used again after a move. Four header bytes in front of the text
 * hold the length and a flag: 1 for a private buffer, 3 for the shared empty one.
 */
#include "util/core/ArStringPool.h"

#include "tests/util/core/ReportCapture.h"
#include "util/core/ArStringBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::u16string units(int n, char16_t u = u'x') { return std::u16string(static_cast<size_t>(n), u); }

// Header bytes of a buffer, read the way the format defines them.
int headerLength(const char16_t* b)
{
    // The length takes the first three bytes, highest first: 00 12 34 reads as 0x1234. The fourth
    // byte is the flag and stays out of the result.
    const auto* h = reinterpret_cast<const unsigned char*>(b) - 4;
    return (h[0] << 16) | (h[1] << 8) | h[2];
}

TEST(ArStringPool, EmptyTextsShareTheStaticBuffer)
{
    char16_t* a = ArStringPool::intern(nullptr);
    char16_t* b = ArStringPool::intern(u"abc", 0);
    char16_t* c = ArStringPool::intern(u"");
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    EXPECT_EQ(ArStringPool::flag(a), 3);
    EXPECT_EQ(ArStringPool::length(a), 0);
    EXPECT_EQ(a[0], 0);
    // Empty strings everywhere hold this one buffer, so a release must leave both its memory and
    // its flag alone.
    ArStringPool::release(a); // never freed
    EXPECT_EQ(ArStringPool::flag(a), 3);
}

TEST(ArStringPool, PrivateBufferHeaderIsBigEndian24Bits)
{
    // The two low bytes differ, so a swapped byte order would be noticed.
    const std::u16string text = units(0x1234);
    char16_t* b = ArStringPool::intern(text.c_str());
    const auto* h = reinterpret_cast<const unsigned char*>(b) - 4;
    EXPECT_EQ(h[0], 0x00);
    EXPECT_EQ(h[1], 0x12);
    EXPECT_EQ(h[2], 0x34);
    EXPECT_EQ(h[3], 1);
    EXPECT_EQ(b[0x1234], 0);
    EXPECT_EQ(ArStringPool::length(b), 0x1234);
    ArStringPool::release(b);
}

TEST(ArStringPool, CapacityStepsOf32Units)
{
    // The pairs sit on both sides of each step. They fit n + 2 rounded up to a multiple of 32: 30
    // gives 32, while 31 gives 33 and so 64.
    struct Case {
        int n, capacity;
    } cases[] = {{0, 32}, {30, 32}, {31, 64}, {62, 64}, {63, 96}, {94, 96}, {95, 128}};
    for (const Case& c : cases)
        EXPECT_EQ(arstringbuffer::capacityFor(c.n), c.capacity) << c.n;
}

// Appending unit by unit stays in place until the text reaches 31, 63, 95 ... units.
TEST(ArStringPool, AppendMovesExactlyAtTheCapacitySteps)
{
    // Appending nothing first swaps the shared empty buffer for a private one. Otherwise the first
    // unit would force a move at length 1, which the loop does not expect.
    char16_t* b = ArStringPool::append(ArStringPool::intern(nullptr), u"", 0);
    ASSERT_EQ(ArStringPool::flag(b), 1);
    for (int len = 1; len <= 128; ++len) {
        char16_t* before = b;
        b = ArStringPool::append(b, u"y", 1);
        const bool moved = b != before;
        const bool expectMove = len == 31 || len == 63 || len == 95 || len == 127;
        EXPECT_EQ(moved, expectMove) << "length " << len;
        ASSERT_EQ(ArStringPool::length(b), len);
        ASSERT_EQ(b[len], 0);
    }
    ArStringPool::release(b);
}

TEST(ArStringPool, AssignInPlaceOnlyBelowTheCapacityOfTheStoredLength)
{
    // The room follows from the stored length alone. 10 units mean a capacity of 32, enough for 30
    // but not 31; 64 units mean 96, enough for 94 but not 95. A shorter text, even an empty one,
    // stays in place.
    struct Case {
        int stored, assigned;
        bool inPlace;
    } cases[] = {{10, 30, true}, {10, 31, false}, {31, 62, true}, {31, 63, false}, {64, 0, true},
                 {64, 94, true}, {64, 95, false}};
    for (const Case& c : cases) {
        const std::u16string first = units(c.stored, u'a'), second = units(c.assigned, u'b');
        char16_t* b = ArStringPool::intern(first.c_str());
        char16_t* after = ArStringPool::assign(b, second.c_str(), -1);
        EXPECT_EQ(after == b, c.inPlace) << c.stored << " -> " << c.assigned;
        EXPECT_EQ(std::u16string(after), second);
        EXPECT_EQ(ArStringPool::length(after), c.assigned);
        ArStringPool::release(after);
    }
}

TEST(ArStringPool, AssignAndAppendFromTheBufferItself)
{
    char16_t* b = ArStringPool::intern(u"abcdef");
    // Source and target share memory here, so the units must be moved in an overlap-safe way
    // before the terminator is written.
    b = ArStringPool::assign(b, b + 2, 3); // overlapping, in place
    EXPECT_EQ(std::u16string(b), u"cde");
    b = ArStringPool::append(b, b, -1);
    EXPECT_EQ(std::u16string(b), u"cdecde");
    const std::u16string longText = units(40);
    b = ArStringPool::append(b, longText.c_str(), -1);
    // 6 + 40 gives 46 units with a capacity of 64, so doubling to 92 needs a new buffer. The old
    // one may be released only after both copies are made; the second copy starts at unit 46.
    b = ArStringPool::append(b, b, -1); // moves to a new buffer, reading the old one first
    EXPECT_EQ(ArStringPool::length(b), 92);
    EXPECT_EQ(std::u16string(b, 6), u"cdecde");
    EXPECT_EQ(std::u16string(b + 46, 6), u"cdecde");
    ArStringPool::release(b);
}

TEST(ArStringPool, AppendToSharedEmptyGivesAPrivateBuffer)
{
    // Null is accepted with a count of 0, and the result is private although the text is still
    // empty.
    char16_t* b = ArStringPool::append(ArStringPool::intern(nullptr), nullptr, 0);
    EXPECT_EQ(ArStringPool::flag(b), 1);
    EXPECT_EQ(ArStringPool::length(b), 0);
    ArStringPool::release(b);
}

TEST(ArStringPool, MakePrivateCopiesOnlyWhatIsNotPrivate)
{
    char16_t* empty = ArStringPool::intern(nullptr);
    char16_t* p = ArStringPool::makePrivate(empty);
    EXPECT_NE(p, empty);
    EXPECT_EQ(ArStringPool::flag(p), 1);
    // A buffer that is already private comes back itself, so p has one owner and one release.
    EXPECT_EQ(ArStringPool::makePrivate(p), p);
    ArStringPool::release(p);
}

TEST(ArStringPool, SetLengthAndRecompute)
{
    char16_t* b = ArStringPool::intern(u"abcdef");
    // Writing into the text does not touch the header, which still says 6 until recomputeLength()
    // looks for the terminator and stores 3.
    b[3] = 0;
    EXPECT_EQ(ArStringPool::recomputeLength(b), 3);
    EXPECT_EQ(headerLength(b), 3);
    // Shortening also puts a terminator at the new end, as the comparison below shows.
    ArStringPool::setLength(b, 1);
    EXPECT_EQ(std::u16string(b), u"a");

    // The shared empty buffer is never written.
    char16_t* e = ArStringPool::intern(nullptr);
    ArStringPool::setLength(e, 5);
    EXPECT_EQ(ArStringPool::length(e), 0);
    EXPECT_EQ(ArStringPool::recomputeLength(e), 0);

    // Growing past the room of the buffer is refused.
    {
        ReportCapture capture;
        // With a stored length of 1 the capacity is 32, which leaves room for 30 units. 31 is
        // refused with one report, and the old length stays.
        ArStringPool::setLength(b, 31);
        EXPECT_EQ(capture.checkCount(), 1u);
        EXPECT_EQ(ArStringPool::length(b), 1);
    }
    ArStringPool::release(b);
}

TEST(ArStringPool, TextsBeyond24BitsAreCut)
{
    ReportCapture capture;
    // One unit more than the longest text a buffer may hold, so exactly one unit is cut.
    const std::u16string huge(arstringbuffer::kMaxLength + 1, u'z');
    char16_t* b = ArStringPool::intern(huge.c_str(), static_cast<int64_t>(huge.size()));
    EXPECT_EQ(ArStringPool::length(b), arstringbuffer::kMaxLength);
    EXPECT_EQ(b[arstringbuffer::kMaxLength], 0);
    EXPECT_EQ(capture.checkCount(), 1u);
    // The buffer is already full, so neither unit fits: the length stays at the limit and a second
    // report is made.
    b = ArStringPool::append(b, u"zz", 2);
    EXPECT_EQ(ArStringPool::length(b), arstringbuffer::kMaxLength);
    EXPECT_EQ(capture.checkCount(), 2u);
    ArStringPool::release(b);
}

} // namespace
