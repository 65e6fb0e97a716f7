/*
 * Fills Format templates and compares the results with expected texts. Each table row builds a
 * Format and passes its inserts as an array with a count; a second test passes a braced list, then
 * a null array and a negative count. The rows share no state, so their order is free.
 */
#include "util/log/Format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Copies into std::u16string so that EXPECT_EQ compares characters; two char16_t pointers would be
// compared by address.
std::u16string text(const ArString& s)
{
    return s.c_str();
}

struct Case {
    const char16_t* tmpl;
    std::vector<const char16_t*> inserts;
    const char16_t* expected;
};

TEST(Format, InsertsAndEscapes)
{
    // Ten inserts give the marker %10 a value: in "%100" the number ends after two digits, so 10
    // yields "j" and the last 0 is copied.
    const std::vector<const char16_t*> ten = {u"a", u"b", u"c", u"d", u"e", u"f", u"g", u"h", u"i", u"j"};
    const Case cases[] = {
        {u"", {u"a"}, u""},
        {u"%1 and %2", {u"a", u"b"}, u"a and b"},
        {u"%2%1%2", {u"a", u"b"}, u"bab"},
        // Markers beyond the inserts stay as written, "!...!" included.
        {u"%1 %3", {u"a", u"b"}, u"a %3"},
        {u"%3!s! x", {u"a", u"b"}, u"%3!s! x"},
        {u"%12", {u"a"}, u"%12"},
        // A "!...!" after the number belongs to the marker; an unclosed one does not.
        {u"%1!s!/%2!d!", {u"a", u"b"}, u"a/b"},
        {u"%1!s", {u"a"}, u"a!s"},
        {u"100%% sure", {}, u"100% sure"},
        {u"%%1", {u"a"}, u"%1"},
        // Inserted text is not scanned again.
        {u"%1", {u"%1"}, u"%1"},
        {u"%1%2", {u"%2", u"x"}, u"%2x"},
        {u"%1", {u"%%"}, u"%%"},
        // Everything else is copied.
        {u"%0 %n % %", {u"a"}, u"%0 %n % %"},
        {u"%a%", {u"a"}, u"%a%"},
        // Two digits at most.
        {u"%10|%1", ten, u"j|a"},
        {u"%100", ten, u"j0"},
        {u"%1", {nullptr}, u""},
        {u"caf\u00e9 %1", {u"\u00fc"}, u"caf\u00e9 \u00fc"},
    };
    for (const Case& c : cases) {
        const Format format{ArString(c.tmpl)};
        EXPECT_EQ(text(format.format(c.inserts.data(), static_cast<int>(c.inserts.size()))), c.expected)
            << "template: " << ArString(c.tmpl).toUTF8().c_str();
    }
}

TEST(Format, ListFormAndMissingInserts)
{
    const Format format{ArString(u"%1-%2")};
    EXPECT_EQ(text(format.format({u"x", u"y"})), u"x-y");
    // With a null array or a negative count there is nothing to insert, so both markers stay as
    // written.
    EXPECT_EQ(text(format.format(nullptr, 2)), u"%1-%2");
    const char16_t* one[] = {u"x"};
    EXPECT_EQ(text(format.format(one, -1)), u"%1-%2");
}

} // namespace
