/*
 * Reads texts from the fixture catalogue through NTResourceMap and checks the lookup by id, the
 * cutting of line ends, the formatting with inserts and the handling of the catalogue itself. Each
 * test builds its own maps from a path, so no loaded catalogue passes from one test to the next.
 * Lookups that find nothing are expected to give an empty text, not an error.
 */
#include "util/log/NTResourceMap.h"

#include "tests/util/log/FixtureCatalogue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

std::u16string text(const ArString& s)
{
    return s.c_str();
}

// The top two bits of an id choose the set and the low 16 bits the number: 0x40000005, 0x80000005
// and 0xC0000005 all have number 5 but give three different texts. With bit 16 set, 0xC0010005
// finds nothing.
TEST(NTResourceMap, IdsMapToSetBySeverityAndNumber)
{
    NTResourceMap map(fixture::path());
    ASSERT_TRUE(map.isLoaded());
    struct Case {
        uint32_t id;
        const char16_t* expected;
    };
    const Case cases[] = {
        {fixture::kInformationFive, u"information five"},
        {fixture::kWarningFive, u"warning five"},
        {fixture::kErrorFive, u"error five"},
        {fixture::kCafe, u"caf\u00e9"},
        {fixture::kUnknown, u""},
        // Severity 0, and any of bits 29-16 set: no text although number 5 has one.
        {fixture::kErrorFive & 0xFFFF, u""},
        {fixture::kErrorFive | 0x00010000, u""},
        {fixture::kErrorFive | 0x20000000, u""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text(map.getMessage(c.id)), c.expected) << std::hex << c.id;
}

// One CR LF pair is cut, and only if something stands before it: "\r\n\r\n" shrinks to "\r\n", a
// lone "\r\n" stays whole, and the single LF of "a\n" is kept.
TEST(NTResourceMap, TrailingCrLfIsCutOnlyFromLongerTexts)
{
    NTResourceMap map(fixture::path());
    struct Case {
        uint32_t id;
        const char16_t* expected;
    };
    const Case cases[] = {
        {fixture::kValueCrLf, u"Value %1 here"},
        {fixture::kACrLf, u"a"},
        {fixture::kCrLf, u"\r\n"},
        {fixture::kTwoCrLf, u"\r\n"},
        {fixture::kALf, u"a\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text(map.getMessage(c.id)), c.expected) << std::hex << c.id;
    // Formatted texts are cut after the inserts went in.
    EXPECT_EQ(text(map.getMessage(fixture::kValueCrLf, ArString(u"abc"))), u"Value abc here");
    EXPECT_EQ(text(map.getMessage(fixture::kCrLf, ArString(u"abc"))), u"\r\n");
    // Here the pair comes from the insert: "got %1" becomes "got x\r\n" and is then cut to "got
    // x".
    EXPECT_EQ(text(map.getMessage(fixture::kGot, ArString(u"x\r\n"))), u"got x");
}

TEST(NTResourceMap, EachSlotFormatsWithItsInserts)
{
    NTResourceMap map(fixture::path());
    // Calling through the interface checks the overloads that callers holding an IResourceMap
    // reach.
    IResourceMap& slots = map;
    const ArString a(u"a"), b(u"b"), c(u"c"), d(u"d");
    EXPECT_EQ(text(slots.getMessage(fixture::kFour, a, b, c, d)), u"a-b-c-d");
    EXPECT_EQ(text(slots.getMessage(fixture::kFour, a, b, c)), u"a-b-c-%4");
    EXPECT_EQ(text(slots.getMessage(fixture::kFour, a, b)), u"a-b-%3-%4");
    EXPECT_EQ(text(slots.getMessage(fixture::kFour, a)), u"a-%2-%3-%4");
    const char16_t* inserts[] = {u"x", u"y"};
    // The array form takes the count first; markers above it, here %3 and %4, stay in the text.
    EXPECT_EQ(text(slots.getMessage(fixture::kFour, 2, inserts)), u"x-y-%3-%4");
    // Count 0 is empty even for an id with a text.
    EXPECT_EQ(text(slots.getMessage(fixture::kFour, 0, inserts)), u"");
    EXPECT_EQ(text(slots.getMessage(fixture::kUnknown, a)), u"");
}

// A failed load is no obstacle to later calls: the map can still be asked, with or without
// inserts, and answers with empty texts.
TEST(NTResourceMap, MissingCatalogueGivesEmptyTexts)
{
    for (const ArString& path : {fixture::missingPath(), ArString()}) {
        NTResourceMap map(path);
        EXPECT_FALSE(map.isLoaded()) << path.toUTF8().c_str();
        EXPECT_EQ(text(map.getMessage(fixture::kErrorFive)), u"");
        EXPECT_EQ(text(map.getMessage(fixture::kGot, ArString(u"x"))), u"");
    }
}

// catopen would look a bare name up through NLSPATH and the locale; the map opens a file.
TEST(NTResourceMap, BareNameIsAFileInTheWorkingFolderNotASearch)
{
    const char* old = std::getenv("NLSPATH");
    // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
    const std::string saved = old ? old : "";
    // Without a %N in it, this value would lead a catopen search to the fixture for any bare name,
    // so a map that searched would report itself loaded.
    setenv("NLSPATH", fixture::path().toUTF8().c_str(), 1);
    NTResourceMap map(ArString(u"no-such-catalogue-here"));
    EXPECT_FALSE(map.isLoaded());
    // An unset variable and an empty one are different states, so the one found at the start is
    // restored.
    if (old)
        setenv("NLSPATH", saved.c_str(), 1);
    else
        unsetenv("NLSPATH");
}

// Follows one map through a failed load, a new path, copying and unloading. Each copy must own its
// catalogue: if they shared a handle, the end of the inner scope would close it under the first
// map.
TEST(NTResourceMap, SetPathAndCopiesHoldTheirOwnCatalogue)
{
    NTResourceMap map(fixture::missingPath());
    EXPECT_TRUE(map.setPath(fixture::path()));
    EXPECT_EQ(map.getPath(), fixture::path());
    {
        NTResourceMap copy(map);
        EXPECT_TRUE(copy.isLoaded());
        NTResourceMap assigned(fixture::missingPath());
        assigned = copy;
        EXPECT_EQ(text(assigned.getMessage(fixture::kErrorFive)), u"error five");
    }
    // The copies closed their own catalogues; this one still reads.
    EXPECT_EQ(text(map.getMessage(fixture::kErrorFive)), u"error five");
    EXPECT_TRUE(map.unload());
    EXPECT_EQ(text(map.getMessage(fixture::kErrorFive)), u"");
    // Unloading a map that holds nothing also counts as success.
    EXPECT_TRUE(map.unload());
    EXPECT_FALSE(map.setPath(fixture::missingPath()));
}

} // namespace
