// AMF0 and the shared tables (the byte fixtures are in AmfFixtures_test.cpp): reader edge cases, the writer's rewind,
// context lines, and the limits against hostile input (nesting, reservations, reference
// copies) in both throw modes.
#include "server/ArCSerializer.h"
#include "shared_arserver/ArAllocationFailure.h"
#include "shared_arserver/ArBreakConnection.h"
#include "tests/server/AmfTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using amftest::hex;
using amftest::logOf;
using amftest::typed;
using amftest::written;

// Compares whole lines, so a message that merely contains the text does not count as found.
bool logHas(const ArCSerializer& s, const std::string& text)
{
    for (const std::string& line : logOf(s))
        if (line == text)
            return true;
    return false;
}

// None of these inputs is an error: each must give its value and leave the log empty, even the
// reference to index 5 with nothing in the table, which reads as undefined. The ECMA array
// announces 0xFFFFFFFF members, yet ends at its end marker, and the zone word FFFE is 65534, not
// -2.
TEST(ArCSerializerAmf0, ReaderEdgeCases)
{
    const struct {
        const char* what;
        const char* bytes;
        const char* value;
    } rows[] = {
        {"boolean true only for 1", "01 02", "b:false"},
        {"marker 4 as a string", "04 00 01 7A", "s:\"z\""},
        {"marker 13 as undefined", "0D", "undef"},
        {"long string", "0C 00 00 00 01 7A", "s:\"z\""},
        {"strict array as kind 8",
         "0A 00 00 00 03  00 3F F0 00 00 00 00 00 00  00 40 00 00 00 00 00 00 00  00 40 08 00 00 00 00 00 00",
         "o8/6k6{0=n:1, 1=n:2, 2=n:3}"},
        {"reference out of range", "07 00 05", "undef"},
        {"64-bit integer", "22 00 00 00 00 00 00 00 2A", "i64:42"},
        {"ECMA count ignored", "08 FF FF FF FF 00 00 09", "o8/6k8{}"},
        {"date zone unsigned", "0B 00 00 00 00 00 00 00 00 FF FE", "d:0/z65534"},
        {"switch to AMF3", "11 04 05", "n:5"},
    };
    for (const auto& row : rows) {
        const auto bytes = hex(row.bytes);
        ArCSerializer r(bytes.data(), static_cast<int>(bytes.size()), false);
        ArValue v;
        r.serializeValue(v);
        EXPECT_EQ(typed(v), row.value) << row.what;
        EXPECT_TRUE(r.parseLog().empty()) << row.what;
        r.clearTableMembers();
    }
}

// A marker with no known meaning throws even when the serializer was built not to throw. The log
// then has only the context line, without the position and error lines that other failures put
// first.
TEST(ArCSerializerAmf0, UnknownMarkerThrowsWithoutTheThrowFlag)
{
    const auto bytes = hex("0E");
    ArCSerializer r(bytes.data(), 1, false);
    ArValue v;
    EXPECT_THROW(r.serializeValue(v), ArBreakConnection);
    EXPECT_EQ(logOf(r), std::vector<std::string>{"while processing script variable"});
}

TEST(ArCSerializerAmf0, TruncatedObjectKeepsEarlierMembersAndContextChain)
{
    // Member "a" is complete, while the string of "b" announces five bytes and has one. The value
    // read so far keeps "a", and "b" is not added in any form.
    const auto bytes = hex("03  00 01 61 00 3F F0 00 00 00 00 00 00  00 01 62 02 00 05 61");
    {
        ArCSerializer r(bytes.data(), static_cast<int>(bytes.size()), false);
        ArValue v;
        r.serializeValue(v);
        EXPECT_EQ(typed(v), "o3/6k3{a=n:1}");
        EXPECT_TRUE(r.isFailed());
    }
    // In throw mode the chain names the string, the variable that holds it, the object and the
    // outer variable, so a nested value adds two lines for each level.
    ArCSerializer r(bytes.data(), static_cast<int>(bytes.size()), true);
    ArValue v;
    EXPECT_THROW(r.serializeValue(v), ArBreakConnection);
    auto log = logOf(r);
    ASSERT_GE(log.size(), 2u);
    log.erase(log.begin(), log.begin() + 2);
    const std::vector<std::string> chain = {
        "while processing string type", "while processing script variable",
        "while processing object data type", "while processing script variable"};
    EXPECT_EQ(log, chain);
}

TEST(ArCSerializerAmf0, WriterChoices)
{
    // A short string has a 16-bit length, so 65535 is the last size for marker 2, giving 1 + 2 +
    // 65535 = 65538 bytes. One character more needs marker 12 with a 32-bit length, giving 1 + 4 +
    // 65536 = 65541.
    const struct {
        int length;
        uint8_t marker;
    } strings[] = {{65535, 2}, {65536, 12}};
    for (const auto& row : strings) {
        ArValue s(std::string(static_cast<size_t>(row.length), 'x').c_str());
        ArCSerializer w;
        w.serializeValue(s);
        EXPECT_EQ(w.data()[0], row.marker);
        EXPECT_EQ(w.position(), static_cast<uint32_t>(1 + (row.marker == 2 ? 2 : 4) + row.length));
    }
    // The reader accepts marker 0x22 for 64-bit integers, but the writer sends such a value as an
    // ordinary number with marker 00 and a double.
    ArValue big;
    big.setInt64(3);
    ArCSerializer w;
    w.serializeValue(big);
    EXPECT_EQ(amftest::toHex(written(w)), "00 40 08 00 00 00 00 00 00");

    ArDataArrayPtr a(new ArDataArray(10));
    ArValue object(a.get(), 3);
    // One writer has to take both values, since references work through its table: the second copy
    // becomes marker 07 with the 16-bit index 0.
    ArCSerializer twice;
    twice.serializeValue(object);
    twice.serializeValue(object);
    EXPECT_EQ(amftest::toHex(written(twice)), "03 00 00 09 07 00 00");

    // A null container is written as an empty one of its kind, taking an index.
    ArCSerializer nulls;
    ArValue nullObject(static_cast<ArDataArray*>(nullptr), 3);
    ArValue nullArray(static_cast<ArDataArray*>(nullptr), 10);
    nulls.serializeValue(nullObject);
    nulls.serializeValue(nullArray);
    EXPECT_EQ(amftest::toHex(written(nulls)), "03 00 00 09 0A 00 00 00 00");
    EXPECT_EQ(nulls.objectCount(), 2u);
}

// An AMF0 reference has a 16-bit index, so 65535 is the highest that can be written. The loop
// fills indexes 0 to 65536, which puts the last object just out of reach and keeps the first at
// index 0.
TEST(ArCSerializerAmf0, ReferencesBeyond16BitsAreWrittenInline)
{
    ArCSerializer w;
    ArDataArrayPtr first(new ArDataArray(1));
    ArDataArrayPtr last;
    for (int i = 0; i < 65537; ++i) {
        last = i == 0 ? first : ArDataArrayPtr(new ArDataArray(1));
        ArValue v(last.get(), 3);
        w.serializeValue(v);
    }
    const uint32_t before = w.position();
    // The object is in the table at 65536, but that index would be cut to 0 in 16 bits and point
    // at the first object. It is written in full instead.
    ArValue again(last.get(), 3);
    w.serializeValue(again);
    EXPECT_EQ(amftest::toHex(w.data() + before, w.position() - before), "03 00 00 09");
    const uint32_t mid = w.position();
    // A full table must not switch references off: the first object still goes out as index 0.
    ArValue early(first.get(), 3);
    w.serializeValue(early);
    EXPECT_EQ(amftest::toHex(w.data() + mid, w.position() - mid), "07 00 00");

    // A reader sees a new object, then the first one again.
    const std::vector<uint8_t> bytes = written(w);
    ArCSerializer r(bytes.data(), static_cast<int>(bytes.size()), true);
    // 65537 objects plus the two extra writes make 65539 values. Value 65537 was written inline
    // and must be a new container, unlike value 65536; value 65538 came as a reference and must
    // share the container of value 0.
    std::vector<ArValue> values(65539);
    for (ArValue& v : values)
        r.serializeValue(v);
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_NE(values[65537].getArray(), values[65536].getArray());
    EXPECT_EQ(values[65538].getArray(), values[0].getArray());
}

// Shows how far the writer goes back when its buffer cannot grow. In AMF0 the loss is confined to
// the member or item that failed, while a failed AMF3 value is undone as a whole. In each case the
// output must remain readable.
TEST(ArCSerializerAmf0, OutOfMemoryDropsTheValueAndItsTableEntries)
{
    ArCSerializer w;
    ArValue one(1.0);
    w.serializeValue(one);
    // An object whose second member needs the buffer to grow.
    ArDataArrayPtr a(new ArDataArray(10));
    a->append("s", ArValue("short"));
    // The first member is small enough for the buffer as it stands; the 1000 characters of this
    // one force the growth that is made to fail.
    a->append("t", ArValue(std::string(1000, 'y').c_str()));
    ArValue object(a.get(), 3);
    {
        // The inner block ends the injected failure right after this one call, so the checks that
        // follow can allocate again.
        ArAllocationFailureScope failNext(1);
        w.serializeValue(object);
    }
    // Only the member that failed is gone; the object ends there.
    EXPECT_EQ(amftest::toHex(written(w)),
              "00 3F F0 00 00 00 00 00 00 03 00 01 73 02 00 05 73 68 6F 72 74 00 00 09");
    // A strict array whose item is dropped says so in its count.
    ArDataArrayPtr holder(new ArDataArray(1));
    // An array's count comes before its items. If the count stayed at 1 after the item was
    // dropped, a reader would take the next value in the stream for the missing item, so the
    // expected count is 0.
    holder->append("", ArValue(std::string(5000, 'z').c_str()));
    ArValue strict(holder.get(), 10);
    const uint32_t before = w.position();
    {
        ArAllocationFailureScope failNext(1);
        w.serializeValue(strict);
    }
    EXPECT_EQ(amftest::toHex(w.data() + before, w.position() - before), "0A 00 00 00 00");
    // The object and the strict array were both written in part, so they keep indexes 0 and 1.
    // Taking them back would shift later references against what a reader counts.
    EXPECT_EQ(w.objectCount(), 2u);
    // A whole AMF3 value that fails leaves nothing, its table entries and strings included.
    w.setObjectEncoding(3);
    ArDataArrayPtr big(new ArDataArray(2));
    big->append("name", ArValue(std::string(70000, 'q').c_str()));
    ArValue amf3(big.get(), 8);
    const uint32_t start = w.position();
    // The size is noted before the attempt because the member name may enter the string table
    // before the text fails. An entry left behind would let a later reference point at a string
    // that is not in the output.
    const size_t strings = w.stringTableSize();
    {
        ArAllocationFailureScope failNext(1);
        w.serializeValue(amf3);
    }
    EXPECT_EQ(w.position(), start);
    EXPECT_EQ(w.objectCount(), 2u);
    EXPECT_EQ(w.stringTableSize(), strings);
    // The container must be gone from the lookup too, or the next write of it would become a
    // reference to bytes that were removed.
    EXPECT_EQ(w.findObject(big.get()), -1);
}

// --- limits against hostile input -------------------------------------------------------------

std::vector<uint8_t> nestedAmf0Objects(int levels)
{
    // Each level opens an object and names its member "a"; a null sits in the middle, and the end
    // markers follow, one for each level. Two levels give 03 00 01 61 03 00 01 61 05 00 00 09 00
    // 00 09.
    std::vector<uint8_t> out;
    for (int i = 0; i < levels; ++i)
        for (uint8_t b : hex("03 00 01 61"))
            out.push_back(b);
    out.push_back(0x05);
    for (int i = 0; i < levels; ++i)
        for (uint8_t b : hex("00 00 09"))
            out.push_back(b);
    return out;
}

// The level string is the header of a container with exactly one item. Such containers end by
// count, so no closing bytes are needed after the innermost null. The leading 0x11 switches the
// AMF0 reader to AMF3.
std::vector<uint8_t> nestedAmf3(int levels, const char* level)
{
    std::vector<uint8_t> out = {0x11};
    for (int i = 0; i < levels; ++i)
        for (uint8_t b : hex(level))
            out.push_back(b);
    out.push_back(0x01);
    return out;
}

TEST(ArCSerializerLimits, NestingDeeperThan256IsRefused)
{
    // One limit covers AMF0 objects, AMF3 arrays and AMF3 vectors. The header 09 03 01 is an array
    // with one dense item, and 10 03 00 01 is a vector with one item, not fixed, with an empty
    // type name.
    const struct {
        const char* what;
        std::vector<uint8_t> (*make)(int);
    } kinds[] = {
        {"AMF0 objects", &nestedAmf0Objects},
        {"AMF3 arrays", [](int n) { return nestedAmf3(n, "09 03 01"); }},
        {"AMF3 vectors", [](int n) { return nestedAmf3(n, "10 03 00 01"); }},
    };
    const std::string text = "AMF nesting deeper than 256 levels";
    for (const auto& kind : kinds) {
        // Exactly 256 levels must still be read to the end without a log line, so an off-by-one in
        // the limit shows up here.
        const auto ok = kind.make(256);
        ArCSerializer fine(ok.data(), static_cast<int>(ok.size()), true);
        ArValue v;
        fine.serializeValue(v);
        EXPECT_EQ(fine.remaining(), 0u) << kind.what;
        EXPECT_TRUE(fine.parseLog().empty()) << kind.what;

        // At 300 levels both modes log the same text; only the one with the throw flag raises an
        // exception, and the quiet one simply returns.
        const auto deep = kind.make(300);
        ArCSerializer quiet(deep.data(), static_cast<int>(deep.size()), false);
        ArValue q;
        quiet.serializeValue(q);
        EXPECT_TRUE(logHas(quiet, text)) << kind.what;
        ArCSerializer loud(deep.data(), static_cast<int>(deep.size()), true);
        ArValue l;
        EXPECT_THROW(loud.serializeValue(l), ArBreakConnection) << kind.what;
        EXPECT_TRUE(logHas(loud, text)) << kind.what;
    }
    // A writer drops what is nested too deeply; the outer levels stay well formed.
    ArValue head(1);
    // Each round wraps the previous value as member "a" of a new object, which makes 300 objects
    // around the number 1.
    for (int i = 0; i < 300; ++i) {
        ArDataArray* next = new ArDataArray(1);
        next->append("a", head);
        head.setArray(next, 3);
    }
    ArCSerializer w;
    w.serializeValue(head);
    const std::vector<uint8_t> bytes = written(w);
    // Throw mode turns any malformed byte from the writer into a test failure. Reading back 256
    // objects shows that the writer stops at the same depth as the reader, so what it sends can be
    // read.
    ArCSerializer r(bytes.data(), static_cast<int>(bytes.size()), true);
    ArValue back;
    r.serializeValue(back);
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_EQ(r.objectCount(), 256u);
}

// Skipping returns the marker and moves to the start of the next value without building anything.
// Fixed-size values and short strings that are cut off stop at the end of the data and do not
// count as failures.
TEST(ArCSerializerSkip, MovesByTheMarkerAndNeverPastTheEnd)
{
    // Most rows end in an extra 05 that belongs to the next value and has to stay unread. The
    // nested object shows the sum: one marker byte, three for the name, four for the inner empty
    // object and three for the end give position 11. Empty input returns 9, the same number as a
    // real end marker.
    const struct {
        const char* bytes;
        int marker;
        uint32_t position;
    } rows[] = {
        {"", 9, 0},
        {"00 3F F0", 0, 3},           // short number: to the end, no failure
        {"22 00 00 00 00 00 00 00 2A 05", 34, 9},
        {"01 02 05", 1, 2},
        {"07 00 05 05", 7, 3},
        {"0B 00 00 00 00 00 00 00 00 FF FE 05", 11, 11},
        {"02 00 10 61", 2, 4},        // a short length runs to the end only
        {"04 00 01 7A 05", 4, 4},
        {"0F 00 00 00 01 7A 05", 15, 6},
        {"20 00 00 00 02 AB CD 05", 32, 7},
        {"03 00 01 61 03 00 00 09 00 00 09 05", 3, 11},
        {"10 00 01 43 00 01 61 05 00 00 09 05", 16, 11},
        {"08 FF FF FF FF 00 00 09 05", 8, 8},
        {"0A 00 00 00 02 05 06 05", 10, 7},
        {"11 04 05", 17, 1},          // AMF3: the marker only
        {"0E 05", 14, 1},             // unknown markers carry nothing
        {"09 05", 9, 1},
    };
    for (const auto& row : rows) {
        const auto bytes = hex(row.bytes);
        ArCSerializer s(bytes.data(), static_cast<int>(bytes.size()), true);
        EXPECT_EQ(s.skipAmf0(), row.marker) << row.bytes;
        EXPECT_EQ(s.position(), row.position) << row.bytes;
        EXPECT_FALSE(s.isFailed()) << row.bytes;
        // Skipped objects and arrays take no reference index, even in the rows that contain them.
        EXPECT_EQ(s.objectCount(), 0u) << row.bytes;
    }
}

// Unlike a short string, a 32-bit length or count beyond the remaining bytes is a failure, and so
// is nesting past the limit. The 10000 levels are meant to show that the depth check stops the
// descent long before the input does.
TEST(ArCSerializerSkip, OverlongLengthsAndDeepNestingFailCleanly)
{
    // Each array announces one item, so the count check passes at every level and only the depth
    // limit can refuse this input.
    std::vector<uint8_t> deepArrays;
    for (int i = 0; i < 10000; ++i)
        for (uint8_t b : hex("0A 00 00 00 01"))
            deepArrays.push_back(b);
    deepArrays.push_back(0x05);
    // An array item takes at least one byte, so a count of 5 with one byte left cannot be met and
    // is refused before any item is visited. The nested row has the bad count inside an object,
    // which checks that the failure reaches the outer call.
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        std::string text;
    } rows[] = {
        {"long string", hex("0C 00 00 00 05 61"),
         "while parsing the long string type,length of string is found greater than remaining bytes"},
        {"xml", hex("0F 00 01 00 00 61"),
         "while parsing the long string type,length of string is found greater than remaining bytes"},
        {"strict array", hex("0A 00 00 00 05 05"),
         "while parsing the strict array type,length of array is found greater than remaining bytes"},
        {"nested strict array", hex("03 00 01 61 0A 00 00 00 09 05 00 00 09"),
         "while parsing the strict array type,length of array is found greater than remaining bytes"},
        {"objects 10000 deep", nestedAmf0Objects(10000), "AMF nesting deeper than 256 levels"},
        {"arrays 10000 deep", deepArrays, "AMF nesting deeper than 256 levels"},
    };
    for (const auto& row : rows) {
        const int n = static_cast<int>(row.bytes.size());
        ArCSerializer quiet(row.bytes.data(), n, false);
        // A failed skip returns 9 instead of the marker it began with, and the position moves to
        // the end, so a caller that goes on finds nothing more to read. Since 9 also comes back
        // for an end marker, the failed flag is what tells them apart.
        EXPECT_EQ(quiet.skipAmf0(), 9) << row.what;
        EXPECT_TRUE(quiet.isFailed()) << row.what;
        EXPECT_EQ(quiet.position(), quiet.length()) << row.what;
        EXPECT_TRUE(logHas(quiet, row.text)) << row.what;
        ArCSerializer loud(row.bytes.data(), n, true);
        EXPECT_THROW(loud.skipAmf0(), ArBreakConnection) << row.what;
        EXPECT_TRUE(logHas(loud, row.text)) << row.what;
    }
    // The deepest nesting the reader takes is skipped whole.
    const auto ok = nestedAmf0Objects(256);
    ArCSerializer s(ok.data(), static_cast<int>(ok.size()), true);
    // The result is the marker of the outermost value, and the inner objects do not change it.
    EXPECT_EQ(s.skipAmf0(), 3);
    EXPECT_EQ(s.remaining(), 0u);
}

// The searches compare by content: an entry matches when its kind is right and its single member
// has the expected name and an equal value, zone or string kind included. The first match wins.
TEST(ArCSerializerTables, FindDateAndXmlEntries)
{
    const struct {
        const char* what;
        int kind;
        const char* member;
        // 0 the wanted value; 1 another one; 2 the same but for the zone word or the kind
        ArValue (*make)(int variant);
    } rows[] = {
        {"date", 11, "time",
         [](int variant) {
             ArValue v;
             v.setDate(variant == 1 ? 2000.0 : 1000.0, variant == 2 ? 5 : 0);
             return v;
         }},
        {"xml", 15, "xml",
         [](int variant) {
             ArValue v;
             v.setText(variant == 1 ? "<b/>" : "<a/>", variant == 2 ? ArValue::kString : ArValue::kXml);
             return v;
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Builds a table entry or a probe from a kind and a list of members; an empty list gives a
        // container of that kind with nothing in it.
        auto entry = [&](int kind, std::vector<std::pair<const char*, ArValue>> members) {
            ArDataArrayPtr a(new ArDataArray(2));
            a->setKind(kind);
            for (auto& m : members)
                a->append(m.first, m.second);
            return a;
        };
        const ArValue wanted = row.make(0);
        ArCSerializer s;
        // The near misses stand before the match, each differing in one respect. A search that
        // ignored that respect would stop early and return an index below 6.
        const ArDataArrayPtr table[] = {
            entry(row.kind, {{row.member, wanted}, {"x", ArValue(1)}}), // two members
            entry(row.kind == 11 ? 8 : 7, {{row.member, wanted}}),      // another kind
            entry(row.kind, {{"other", wanted}}),                       // another name
            entry(row.kind, {{row.member, row.make(2)}}),               // zone / string kind differs
            entry(row.kind, {{row.member, row.make(1)}}),               // another value
            entry(row.kind, {{row.member, wanted}}),                    // the match
            entry(row.kind, {{row.member, wanted}}),                    // later: not the first
        };
        // Entry i goes to index i + 1, so the match is at 6 and its duplicate at 7. The search
        // also has to get past the unused slot 0.
        for (uint32_t i = 0; i < 7; ++i)
            s.putObject(table[i].get(), i + 1); // index 0 stays empty
        // Lets both rows run the same checks, as dates and XML texts have separate search methods.
        auto find = [&](const ArDataArray* probe) {
            return row.kind == 11 ? s.findDateEntry(probe) : s.findXmlEntry(probe);
        };
        EXPECT_EQ(find(entry(row.kind, {{row.member, wanted}}).get()), 6);
        EXPECT_EQ(find(entry(row.kind, {{"any", wanted}}).get()), 6); // the probe's name is not asked
        // Asking for the other value finds the entry at 5, which shows that this entry was passed
        // over before because of its value and not because it is unusable.
        EXPECT_EQ(find(entry(row.kind, {{row.member, row.make(1)}}).get()), 5);
        // A probe of another kind finds nothing, although the entry at index 2 has that same kind,
        // name and value: the search is for dates or XML only. A probe without a member and a null
        // probe also give -1.
        EXPECT_EQ(find(entry(row.kind == 11 ? 8 : 7, {{row.member, wanted}}).get()), -1);
        EXPECT_EQ(find(entry(row.kind, {}).get()), -1);
        EXPECT_EQ(find(nullptr), -1);
    }
}

TEST(ArCSerializerLimits, AnnouncedCountsDoNotReserveMemory)
{
    // Inline traits with 40,000 empty sealed names, then 200 objects that reuse the traits and
    // nest through their first member, then 40,000 nulls: the innermost object reads them.
    const uint32_t sealed = 40000;
    std::vector<uint8_t> bytes = {0x11, 0x0A};
    // The low bits 0x3 mean an inline object with inline traits, neither externalizable nor
    // dynamic; the sealed count stands above them. 40000 << 4 | 3 is 640003, which goes out as A7
    // 88 03.
    const uint32_t header = sealed << 4 | 0x3;
    bytes.push_back(static_cast<uint8_t>((header >> 14) | 0x80));
    bytes.push_back(static_cast<uint8_t>((header >> 7) | 0x80));
    bytes.push_back(static_cast<uint8_t>(header & 0x7F));
    // An empty class name, followed by the sealed names, each the single byte of an empty string.
    bytes.push_back(0x01);
    bytes.insert(bytes.end(), sealed, 0x01);
    for (int i = 0; i < 200; ++i) {
        // Header 01 is an inline object that refers to traits 0, so two bytes are enough to
        // announce another 40000 members.
        bytes.push_back(0x0A);
        bytes.push_back(0x01);
    }
    bytes.insert(bytes.end(), sealed, 0x01);
    ASSERT_LT(bytes.size(), 110000u);
    for (bool throwing : {false, true}) {
        ArCSerializer r(bytes.data(), static_cast<int>(bytes.size()), throwing);
        ArValue v;
        // The input runs out once the innermost object has taken the nulls, so throw mode may end
        // in an exception. It is accepted here because only the memory use is tested.
        try {
            r.serializeValue(v);
        } catch (const ArBreakConnection&) {
        }
        // More than 40000 members proves that the innermost object was really read. The capacity
        // may exceed the members in use by a growth factor, but not by a multiple of the nesting
        // depth.
        const size_t members = r.tableMemberCountForTest();
        EXPECT_GT(members, sealed);
        EXPECT_LE(r.tableMemberCapacityForTest(), 8 * members) << members;
    }
}

TEST(ArCSerializerLimits, ReferenceCopiesAreBudgeted)
{
    // Each reference costs two input bytes and yields a copy of 65536 characters. 100000 of them
    // would make about 6.5 GB out of some 265000 bytes, though no single length or count is wrong.
    const uint32_t refs = 100000;
    const uint32_t length = 65536;
    std::vector<uint8_t> bytes = {0x11, 0x09};
    // The dense count covers the inline string and all references: 100001 << 1 | 1 is 200003,
    // written in three bytes as 8C 9A 43. It passes the check against the remaining bytes, as each
    // item has at least two.
    const uint32_t dense = (refs + 1) << 1 | 1;
    bytes.push_back(static_cast<uint8_t>((dense >> 14) | 0x80));
    bytes.push_back(static_cast<uint8_t>((dense >> 7) | 0x80));
    bytes.push_back(static_cast<uint8_t>(dense & 0x7F));
    bytes.push_back(0x01);
    bytes.push_back(0x06);
    // The string header is built the same way: 65536 << 1 | 1 is 131073, or 88 80 01. This string
    // becomes entry 0, which the 06 00 pairs then refer to.
    const uint32_t text = length << 1 | 1;
    bytes.push_back(static_cast<uint8_t>((text >> 14) | 0x80));
    bytes.push_back(static_cast<uint8_t>((text >> 7) | 0x80));
    bytes.push_back(static_cast<uint8_t>(text & 0x7F));
    bytes.insert(bytes.end(), length, 'a');
    for (uint32_t i = 0; i < refs; ++i) {
        bytes.push_back(0x06);
        bytes.push_back(0x00);
    }
    const std::string budget = "AMF reference copies exceed the decoding budget";
    for (bool throwing : {false, true}) {
        ArCSerializer r(bytes.data(), static_cast<int>(bytes.size()), throwing);
        ArValue v;
        if (throwing)
            EXPECT_THROW(r.serializeValue(v), ArBreakConnection);
        else
            r.serializeValue(v);
        EXPECT_TRUE(logHas(r, budget)) << throwing;
        // Without the throw flag the array stays with the items read before the budget ran out.
        // Fewer than 200 of 100001 means that decoding stopped after at most about 13 MB of text.
        if (!throwing) {
            ASSERT_NE(v.getArray(), nullptr);
            EXPECT_LT(v.getArray()->count(), 200);
        }
    }
}

} // namespace
