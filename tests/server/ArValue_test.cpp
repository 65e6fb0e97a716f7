// ArValue and ArDataArray: conversions, comparison, text, ownership, members and printing.
#include "server/ArDataArray.h"
#include "server/ArValue.h"
#include "tests/util/core/ReportCapture.h"
#include "util/core/ArMemory.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <locale.h>
#include <string>

namespace {

// The overflow directions reported, in order (" Negative " / " Positive ").
std::vector<std::u16string> overflows(const ReportCapture& capture)
{
    std::vector<std::u16string> out;
    for (const auto& e : capture.events())
        if (!e.params.empty())
            out.push_back(e.params[0]);
    return out;
}

ArValue int64Value(int64_t v)
{
    ArValue value;
    value.setInt64(v);
    return value;
}

ArValue stringValue(const char* text)
{
    return ArValue(text);
}

TEST(ArValue, IntegerConversionsAndOverflowReports)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        const char* what;
        ArValue value;
        int asInt;
        unsigned asUInt;
        int64_t asInt64;
        std::vector<std::u16string> reports; // of toInt, then toUInt
    };
    const Row rows[] = {
        {"int64 2^32", int64Value(4294967296LL), 0, 0u, 4294967296LL, {u" Positive ", u" Positive "}},
        {"int64 -1", int64Value(-1), -1, 4294967295u, -1, {u" Negative "}},
        {"int64 42", int64Value(42), 42, 42u, 42, {}},
        {"number 3e9", ArValue(3e9), INT32_MIN, 3000000000u, 3000000000LL, {}},
        {"number -2.9", ArValue(-2.9), -2, 4294967294u, -2, {}},
        {"number NaN", ArValue(nan), INT32_MIN, 0u, INT64_MIN, {}},
        {"number 1e30", ArValue(1e30), INT32_MIN, 0u, INT64_MIN, {}},
        {"string 12abc", stringValue("12abc"), 12, 12u, 12, {}},
        {"string 1e30", stringValue("1e30"), 1, 1u, INT64_MIN, {}},
        {"string huge", stringValue("99999999999"), INT32_MAX, 2147483647u, 99999999999LL, {}},
        {"bool", ArValue(true), 1, 1u, 1, {}},
        {"undefined", ArValue(), 0, 0u, 0, {}},
    };
    for (const Row& row : rows) {
        ReportCapture capture;
        EXPECT_EQ(row.value.toInt(), row.asInt) << row.what;
        EXPECT_EQ(row.value.toUInt(), row.asUInt) << row.what;
        EXPECT_EQ(overflows(capture), row.reports) << row.what;
        EXPECT_EQ(row.value.toInt64(), row.asInt64) << row.what;
    }
    ArValue xml;
    xml.setText("12", ArValue::kXml);
    EXPECT_EQ(xml.toInt(), 0);
}

TEST(ArValue, DoublesReadInTheCLocaleAndDatesInSeconds)
{
    locale_t other = static_cast<locale_t>(0);
    for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE", "C.UTF-8"})
        if (!other)
            other = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0));
    const locale_t before = other ? uselocale(other) : static_cast<locale_t>(0);
    EXPECT_DOUBLE_EQ(stringValue("1.5").toDouble(), 1.5);
    if (other) {
        uselocale(before);
        freelocale(other);
    }
    ArValue date;
    date.setDate(1500.0, 0);
    EXPECT_DOUBLE_EQ(date.toDouble(), 1.5);
    EXPECT_DOUBLE_EQ(date.getDate(), 1500.0);
    EXPECT_FLOAT_EQ(ArValue(0.25).toFloat(), 0.25f);
}

TEST(ArValue, TextCompareAndEquals)
{
    ArDataArrayPtr a(new ArDataArray(10));
    ArDataArrayPtr b(new ArDataArray(10));
    ArValue dateA, dateB, dateC;
    dateA.setDate(10.0, 0);
    dateB.setDate(10.0, 60);
    dateC.setDate(20.0, 0);
    ArValue null;
    null.setNull();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        ArValue left, right;
        int expected;
    };
    const Row rows[] = {
        {ArValue(1.0), int64Value(1), 2},
        {dateA, dateB, 2},
        {dateA, dateC, -1},
        {ArValue(a.get(), 3), ArValue(b.get(), 3), a.get() < b.get() ? -1 : 1},
        {ArValue(a.get(), 3), ArValue(a.get(), 3), 0},
        {ArValue(a.get(), 3), ArValue(a.get(), 8), 2},
        {ArValue(nan), ArValue(nan), 1},
        {ArValue(1.0), ArValue(2.0), -1},
        {ArValue(false), ArValue(true), -1},
        {stringValue("ab"), stringValue("ab"), 0},
        {stringValue("ab\xC3"), stringValue("ab\x41"), 1},
        {null, null, 0},
        {ArValue(), ArValue(), 0},
        {int64Value(-5), int64Value(3), -1},
    };
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(rows[i].left.compare(rows[i].right), rows[i].expected) << "row " << i;
    EXPECT_TRUE(stringValue("x").equals(stringValue("x")));

    struct TextRow {
        ArValue value;
        std::string expected;
    };
    const TextRow texts[] = {
        {ArValue(true), "true"},
        {int64Value(42), "42"},
        {null, ""},
        {ArValue(), ""},
        {ArValue(0.1), "0.10000000000000001"},
        {stringValue("é"), "é"},
        {ArValue(a.get(), 3), ArStringA::fromPointer(a.get()).c_str()},
    };
    for (const TextRow& row : texts) {
        ArValue out(99);
        row.value.toText(out);
        EXPECT_EQ(out.type(), ArValue::kString);
        EXPECT_STREQ(out.textPtr(), row.expected.c_str());
    }
}

TEST(ArValue, StateAfterClearAssignAndCopy)
{
    ArValue fresh;
    EXPECT_EQ(fresh.type(), 6);
    EXPECT_EQ(fresh.amf3Type(), 6);
    ArValue s("text");
    s.setAmf3Type(5);
    ArValue copy(s);
    EXPECT_EQ(copy.amf3Type(), 5);
    EXPECT_STREQ(copy.textPtr(), "text");
    ArValue target(1.0);
    target = s;
    EXPECT_EQ(target.toString(), ArStringA("text"));
    s.clear();
    EXPECT_EQ(s.type(), 6);
    EXPECT_EQ(s.amf3Type(), 6);
    EXPECT_EQ(s.stringLength(), -1);
    EXPECT_EQ(copy.stringLength(), 4);
    // Strings end at an embedded NUL; a null text is the empty text.
    EXPECT_EQ(ArValue(ArStringA("ab\0cd", 5)).stringLength(), 2);
    ArValue nullText;
    nullText.setString(static_cast<const char*>(nullptr));
    EXPECT_EQ(nullText.stringLength(), 0);
    ArValue wide;
    wide.setString(u"\u00e9t\u00e9");
    EXPECT_STREQ(wide.textPtr(), "\xC3\xA9t\xC3\xA9");
    // Self-assignment of a string keeps the text.
    copy.setString(copy.textPtr());
    EXPECT_STREQ(copy.textPtr(), "text");
}

TEST(ArValue, ContainersAndBlobsAreSharedByReference)
{
    ArDataArray* raw = new ArDataArray(10);
    ArDataArrayPtr hold(raw);
    {
        ArValue v(raw, ArValue::kObject);
        ArValue w(v);
        EXPECT_EQ(raw->getRefCount(), 3);
        EXPECT_EQ(w.getArray(), raw);
    }
    EXPECT_EQ(raw->getRefCount(), 1);

    ArMemoryPtr block(new ArMemory(16, nullptr));
    ArValue blob;
    blob.setBlob(ArBuffer(block.get(), 2, 6));
    {
        const ArBuffer view = blob.getBlob();
        EXPECT_EQ(view.begin(), 2u);
        EXPECT_EQ(view.end(), 6u);
        EXPECT_EQ(block->getRefCount(), 3);
    }
    blob.clear();
    EXPECT_EQ(block->getRefCount(), 1);
    ArValue noBlock;
    noBlock.setBlob(ArBuffer());
    EXPECT_EQ(noBlock.getBlob().length(), 0u);
    ReportCapture capture;
    EXPECT_EQ(ArValue(1.0).getBlob().length(), 0u);
    EXPECT_EQ(capture.checkCount(), 1u);
}

TEST(ArDataArray, MemberOperations)
{
    ArDataArrayPtr a(new ArDataArray(10));
    EXPECT_EQ(a->kind(), 6);
    EXPECT_EQ(a->valueAt(0).type(), 6);
    EXPECT_TRUE(a->nameAt(0).isEmpty());
    a->setMember(5, "Five", ArValue(5));
    EXPECT_EQ(a->count(), 6);
    EXPECT_TRUE(a->nameAt(2).isEmpty());
    EXPECT_TRUE(a->valueAt(2).isUndefined());
    EXPECT_EQ(a->indexOf("fIVE"), 5);
    EXPECT_EQ(a->indexOf("five", 6), -1);
    EXPECT_EQ(a->indexOf(nullptr), -1);
    EXPECT_EQ(a->find("FIVE").toInt(), 5);
    EXPECT_TRUE(a->find("six").isUndefined());
    a->valueRef(7) = ArValue("x");
    EXPECT_EQ(a->count(), 8);
    a->removeAt(0);
    a->removeAt(100);
    EXPECT_EQ(a->count(), 7);
    EXPECT_EQ(a->indexOf("five"), 4);

    ArDataArrayPtr b(new ArDataArray(*a));
    EXPECT_TRUE(a->equals(*b));
    b->valueRef(4) = ArValue(99);
    EXPECT_TRUE(a->equals(*b)); // values are not compared
    b->setKind(8);
    EXPECT_FALSE(a->equals(*b));
    ArDataArrayPtr c(new ArDataArray(1));
    c->assign(*b);
    EXPECT_EQ(c->kind(), 8);
    EXPECT_EQ(c->find("five").toInt(), 99);

    ReportCapture capture;
    ArDataArrayPtr zero(new ArDataArray(0));
    EXPECT_EQ(capture.checkCount(), 1u);
}

TEST(ArDataArray, CaseFoldingIgnoresTheLocale)
{
    locale_t turkish = newlocale(LC_ALL_MASK, "tr_TR.UTF-8", static_cast<locale_t>(0));
    const locale_t before = turkish ? uselocale(turkish) : static_cast<locale_t>(0);
    ArDataArrayPtr a(new ArDataArray(10));
    a->append("title", ArValue(1));
    EXPECT_EQ(a->indexOf("TITLE"), 0);
    if (turkish) {
        uselocale(before);
        freelocale(turkish);
    }
}

TEST(ArDataArray, LongChainsAreFreedWithoutRecursion)
{
    // Far deeper than any stack allows for recursive release; ASan checks nothing leaks.
    ArValue head;
    for (int i = 0; i < 200000; ++i) {
        ArDataArray* next = new ArDataArray(1);
        next->append("p", head);
        head.setArray(next, ArValue::kObject);
    }
    head.clear();
    SUCCEED();
}

TEST(ArValue, PrintNestedCyclesDepthAndLimit)
{
    ArDataArrayPtr inner(new ArDataArray(10));
    inner->append("n", ArValue(1));
    inner->append("s", ArValue("t"));
    ArDataArrayPtr outer(new ArDataArray(10));
    outer->append("a", ArValue(inner.get(), 3));
    outer->append("b", ArValue(inner.get(), 8));
    outer->append("c", ArValue(static_cast<ArDataArray*>(nullptr), 3));
    EXPECT_EQ(ArValue(outer.get(), 3).describe(), ArStringA("{a: {n: 1, s: t}, b: {n: 1, s: t}, c: {}}"));

    // A container on its own print path.
    ArDataArrayPtr self(new ArDataArray(10));
    self->append("me", ArValue(self.get(), 3));
    EXPECT_EQ(ArValue(self.get(), 3).describe(), ArStringA("{me: {...}}"));
    self->clearMembers();

    // Depth: 300 levels print 256 of them.
    ArValue head(7);
    for (int i = 0; i < 300; ++i) {
        ArDataArray* next = new ArDataArray(1);
        next->append("", head);
        head.setArray(next, 3);
    }
    const ArStringA deep = head.describe();
    EXPECT_EQ(deep.find("{...}"), 3 * 256);

    // A shared diamond doubles each level: output stops at 1 MiB, quickly.
    ArValue wide(1);
    for (int i = 0; i < 64; ++i) {
        ArDataArray* next = new ArDataArray(2);
        next->append("l", wide);
        next->append("r", wide);
        wide.setArray(next, 3);
    }
    std::string out;
    ArValue::print(out, wide);
    EXPECT_EQ(out.size(), ArValue::kPrintLimit);
}

} // namespace
