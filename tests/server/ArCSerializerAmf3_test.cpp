// AMF3: U29 and string encodings, each kind inline and by reference, writer choices, failures
// with their texts and context chains in both throw modes (the byte fixtures of arrays,
// traits, vectors and dictionaries are in AmfFixtures_test.cpp).
#include "server/ArCSerializer.h"
#include "shared_arserver/ArBreakConnection.h"
#include "tests/server/AmfTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using amftest::hex;
using amftest::logOf;
using amftest::typed;
using amftest::written;

// Checks the variable-length integer in both directions: up to three bytes carry seven bits each
// under a continuation bit, and a fourth byte carries a full eight, which gives 21 + 8 = 29 bits.
// The rows sit on both sides of each length change, such as 0x7F in one byte and 0x80 in two.
TEST(ArAMF3Parser, U29Encodings)
{
    // For 0x200000 the four-byte form splits the value by shifts of 22, 15 and 8: 0x200000 >> 15
    // is 0x40, which becomes C0 with its continuation bit, and the last byte holds the low eight
    // bits unmarked.
    const struct {
        uint32_t value;
        const char* bytes;
    } rows[] = {
        {0x7F, "7F"},
        {0x80, "81 00"},
        {0x3FFF, "FF 7F"},
        {0x4000, "81 80 00"},
        {0x1FFFFF, "FF FF 7F"},
        {0x200000, "80 C0 80 00"},
        {0x1FFFFFFF, "FF FF FF FF"},
        {0x3FFFFFFF, "FF FF FF FF"}, // the last value written in four bytes
        {0x40000000, "00"},
    };
    for (const auto& row : rows) {
        ArAMF3Parser w;
        w.writeU29(row.value);
        EXPECT_EQ(amftest::toHex(w.data(), w.position()), row.bytes) << std::hex << row.value;
        // Larger values lose their upper bits on writing, so they cannot be read back: 0x3FFFFFFF
        // gives the same four bytes as 0x1FFFFFFF, and 0x40000000 gives a single zero byte.
        if (row.value <= 0x1FFFFFFF) {
            const auto bytes = hex(row.bytes);
            ArAMF3Parser r(bytes.data(), static_cast<int>(bytes.size()), true);
            EXPECT_EQ(r.readU29(), row.value);
        }
    }
    // A padded encoding is accepted too: three continuation bytes without payload followed by 01
    // still read as 1, although the writer would use one byte.
    const auto one = hex("80 80 80 01");
    ArAMF3Parser r(one.data(), 4, true);
    EXPECT_EQ(r.readU29(), 1u);
}

TEST(ArCSerializerAmf3, IntegerOrDoubleWritten)
{
    // Marker 04 holds a signed 29-bit integer, so 2^28 - 1 is the largest value that fits and 2^28
    // moves to marker 05 with an eight-byte double. A negative integer goes out in two's
    // complement, hence -1 as 29 set bits. A whole number stored as a double is still written as
    // an integer.
    const struct {
        ArValue value;
        const char* bytes;
    } writes[] = {
        {ArValue(268435455.0), "04 BF FF FF FF"},
        {ArValue(268435456.0), "05 41 B0 00 00 00 00 00 00"},
        {ArValue(1.5), "05 3F F8 00 00 00 00 00 00"},
        {ArValue(-1), "04 FF FF FF FF"},
    };
    // The rows are const, while the serializer call works on a modifiable value because the same
    // method also reads into its argument; the loop therefore takes each row by copy.
    for (auto row : writes) {
        ArCSerializer w;
        w.serializeAmf3(row.value);
        EXPECT_EQ(amftest::toHex(written(w)), row.bytes);
    }
    // The integer form is not chosen by value alone: a 1 tagged with type 5 and a 64-bit 1 both
    // come out as doubles, although 1 would fit in marker 04.
    ArValue asDouble(1);
    asDouble.setAmf3Type(5);
    ArValue big;
    big.setInt64(1);
    for (ArValue* v : {&asDouble, &big}) {
        ArCSerializer w;
        w.serializeAmf3(*v);
        EXPECT_EQ(amftest::toHex(written(w)), "05 3F F0 00 00 00 00 00 00");
    }
}

// The second "ab" becomes 06 00, a reference to index 0, while the empty string is written as 06
// 01 both times. If the empty string took a table slot, every later string index would shift and a
// reader would resolve references to the wrong text.
TEST(ArCSerializerAmf3, StringsAreTabledExceptTheEmptyOne)
{
    ArCSerializer w;
    ArValue ab("ab");
    ArValue empty("");
    for (ArValue* v : {&ab, &empty, &ab, &empty})
        w.serializeAmf3(*v);
    EXPECT_EQ(amftest::toHex(written(w)), "06 05 61 62 06 01 06 00 06 01");
    EXPECT_EQ(w.stringTableSize(), 1u);
}

TEST(ArCSerializerAmf3, EachKindInlineAndByReference)
{
    // An inline header is the length or count shifted left by one with the low bit set, so 17
    // dense items give 0x23. With the low bit clear the rest is a table index: 0C 0C refers to
    // object 6. Strings count in a table of their own, which is why the string reference is 0
    // although the outer array is object 0.
    const auto bytes = hex(R"(
        09 23 01            # array, dense 17
        06 07 61 62 63      # "abc"
        06 00               # string reference 0
        0B 09 3C 61 2F 3E   # XML "<a/>" (object 1)
        0B 02               # XML reference 1
        07 09 3C 62 2F 3E   # XML document "<b/>" (object 2)
        08 01 40 8F 40 00 00 00 00 00   # date 1000 (object 3)
        08 06               # date reference 3
        09 01 01            # empty array (object 4)
        09 08               # array reference 4
        0A 0B 01 01         # anonymous dynamic object, no members (object 5)
        0A 0A               # object reference 5
        0C 07 01 02 03      # byte array (object 6)
        0C 0C               # byte array reference 6
        0D 01 00            # empty int vector (object 7)
        0D 0E               # vector reference 7
        11 03 00 06 03 6B 04 01   # dictionary {k: 1} (object 8)
        11 10               # dictionary reference 8
    )");
    ArCSerializer r(bytes.data(), static_cast<int>(bytes.size()), true);
    ArValue v;
    r.serializeAmf3(v);
    const ArDataArray* a = v.getArray();
    ASSERT_NE(a, nullptr);
    // The rows come in pairs, inline and then by reference, except for the XML document. The tags
    // of a pair need not agree: a byte array, a vector and a dictionary show other type numbers
    // when they come from the table, for example o17/13k6 inline and o3/6k6 by reference, with the
    // same contents.
    const std::vector<std::string> expected = {
        "s:\"abc\"",
        "s:\"abc\"",
        "x11:\"<a/>\"",
        "x11:\"<a/>\"",
        "x7:\"<b/>\"",
        "d:1000/z0",
        "d:1000/z0",
        "o8/6k9{}",
        "o8/6k9{}",
        "o17/6k10{constructor=s:\"\"}",
        "o17/6k10{constructor=s:\"\"}",
        "blob12:[01 02 03]",
        "blob6:[01 02 03]",
        "o17/13k6{size=n:0, fixed=b:false}",
        "o3/6k6{size=n:0, fixed=b:false}",
        "o17/17k6{size=n:1, weak=b:false, key=s:\"k\", value=n:1}",
        "o3/6k6{size=n:1, weak=b:false, key=s:\"k\", value=n:1}",
    };
    ASSERT_EQ(a->count(), static_cast<int>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(typed(a->valueAt(static_cast<unsigned>(i))), expected[i]) << i;
    // A reference must yield the very same container, not an equal copy, so pointers are compared.
    // This holds for the vector as well, whose two values carry different type tags.
    EXPECT_EQ(a->valueAt(7).getArray(), a->valueAt(8).getArray());
    EXPECT_EQ(a->valueAt(13).getArray(), a->valueAt(14).getArray());
    // The outer array takes index 0 before its items are read, and the eight inline containers,
    // XML texts and dates follow as 1 to 8. Strings and references add nothing here.
    EXPECT_EQ(r.objectCount(), 9u);
}

TEST(ArCSerializerAmf3, WriterChoices)
{
    // The constructor entry names the class and is not written as a member: "Object" turns into
    // the empty class name 01, and only "a" follows, ended by another 01.
    ArDataArrayPtr object(new ArDataArray(10));
    object->append("constructor", ArValue("Object"));
    object->append("a", ArValue(1));
    // Kind 8 writes its keys as names even when they look like indexes, so the key "0" appears as
    // 03 30 after a dense count of zero.
    ArDataArrayPtr array(new ArDataArray(10));
    array->append("0", ArValue(true));
    ArValue xml;
    xml.setText("<x/>", ArValue::kXml);
    // This copy is taken before the type is set to 11, so it stays without that tag and is written
    // as a plain string (marker 06), while the tagged value gets marker 0B.
    ArValue plainXml(xml);
    xml.setAmf3Type(11);
    ArValue date;
    // The zone 5 does not reach the output, since the AMF3 date carries the milliseconds only; the
    // expected bytes end after the double 1000.
    date.setDate(1000.0, 5);
    // The empty name would end the member list: such a member is left out.
    ArDataArrayPtr unnamed(new ArDataArray(10));
    unnamed->append("", ArValue(1));
    unnamed->append("b", ArValue(2));
    const struct {
        const char* what;
        ArValue value;
        const char* bytes;
    } rows[] = {
        {"object as 0x0B, Object as the anonymous class", ArValue(object.get(), 17),
         "0A 0B 01 03 61 04 01 01"},
        {"array with dense count 0", ArValue(array.get(), 8), "09 01 03 30 03 01"},
        {"xml inline", xml, "0B 09 3C 78 2F 3E"},
        {"xml of AMF0 as string", plainXml, "06 09 3C 78 2F 3E"},
        {"date", date, "08 01 40 8F 40 00 00 00 00 00"},
        {"null container", ArValue(static_cast<ArDataArray*>(nullptr), 3), "0A 0B 01 01"},
        {"empty member name", ArValue(unnamed.get(), 3), "0A 0B 01 03 62 04 02 01"},
        {"empty key name", ArValue(unnamed.get(), 8), "09 01 03 62 04 02 01"},
    };
    for (auto row : rows) {
        ArCSerializer w;
        w.serializeAmf3(row.value);
        EXPECT_EQ(amftest::toHex(written(w)), row.bytes) << row.what;
    }
    // The same container twice: a reference by object index.
    ArCSerializer w;
    // Both calls share one writer, so the second finds the container at index 0 and writes 0A 00,
    // that index shifted left with the inline bit clear.
    ArValue v(object.get(), 17);
    w.serializeAmf3(v);
    w.serializeAmf3(v);
    EXPECT_EQ(amftest::toHex(written(w)), "0A 0B 01 03 61 04 01 01 0A 00");
}

TEST(ArCSerializerAmf3, FailureTextsInBothModes)
{
    // Each input breaks one check. A reference is refused when its index equals the table size, as
    // with string index 1 in a table of one entry. Counts are compared with the bytes left before
    // anything is read for them: header 0x23 announces 0x23 >> 4 = 2 properties with one byte
    // remaining.
    const struct {
        const char* bytes;
        const char* text;
        std::vector<std::string> context; // inner to outer, throw mode
    } rows[] = {
        {"09 05 01 06 05 61 62 06 02",
         "While reading the AMF3 string, index of string 1 is found greater than sting reference table "
         "length 1",
         {"while processing string data atom", "while processing AMF3 object data type",
          "while processing array atom", "while processing AMF3 object data type"}},
        {"0A 07", "", {"while processing object atom", "while processing AMF3 object data type"}},
        {"0A 01",
         "While serializing the object atom, class info index 0 is found greater than class reference table "
         "size 0",
         {"while processing object atom", "while processing AMF3 object data type"}},
        {"0A 23 01",
         "While serializing the object atom, the property index count 2 is found greater than remaining "
         "bytes 1",
         {"while processing object atom", "while processing AMF3 object data type"}},
        {"09 02",
         "While serializing the array atom, the object index 1 is found greater than refTable size 0",
         {"while processing array atom", "while processing AMF3 object data type"}},
        {"09 07 01",
         "while serializing the array atom,array length found greater than remaining bytes",
         {"while processing array atom", "while processing AMF3 object data type"}},
        {"0B 04",
         "While serializing the XML atom, the object index 2 is found greater than refTable size 0",
         {"while processing XML data atom", "while processing AMF3 object data type"}},
        {"0B 09 41",
         "While reading the XML string, length 4 of string is found greater than remaining bytes ",
         {"while processing xml string", "while processing XML data atom",
          "while processing AMF3 object data type"}},
        {"08 00",
         "While serializing the date atom, the object index 0 is found greater than refTable size 0",
         {"while processing date atom", "while processing AMF3 object data type"}},
        {"0C 07 01",
         "while serializing the byte array atom,length of data is found greater than remaining bytes\n",
         {"while processing byte array", "while processing AMF3 object data type"}},
        {"0C 00",
         "While serializing the byte array atom, the object index 0 is found greater than refTable size 0",
         {"while processing byte array", "while processing AMF3 object data type"}},
        {"0D 00",
         "While reading the object from reference table, the object index 0 is found greater than refTable "
         "size 0",
         {"while processing vector object atom", "while processing AMF3 object data type"}},
        {"11 02",
         "While reading the object from reference table, the object index 1 is found greater than refTable "
         "size 0",
         {"while processing dictionary atom", "while processing AMF3 object data type"}},
    };
    const std::string externalizable =
        "While serializing the object atom, the property index count  externalizable flag "
        "is found on ( last 3 bits of value 7). Server doesn't has support for "
        "IExternalizable yet.";
    for (const auto& row : rows) {
        const auto bytes = hex(row.bytes);
        // An empty text in a row stands for the long externalizable message, which belongs to
        // header 07, whose low three bits are all set.
        const std::string text = *row.text ? row.text : externalizable;
        {
            // Without the throw flag the log holds just the position line and the error text, with
            // no context lines. The failure also uses up the input, so a later read on this
            // serializer finds no bytes.
            ArCSerializer quiet(bytes.data(), static_cast<int>(bytes.size()), false);
            ArValue v;
            quiet.serializeAmf3(v);
            const auto log = logOf(quiet);
            ASSERT_EQ(log.size(), 2u) << row.bytes;
            // Only the start of the line is compared, because the position that follows differs
            // from row to row.
            EXPECT_EQ(log[0].rfind("Error occured in serializing message buffer at position ", 0), 0u);
            EXPECT_EQ(log[1], text) << row.bytes;
            EXPECT_TRUE(quiet.isFailed());
            EXPECT_EQ(quiet.remaining(), 0u);
        }
        // With the throw flag the same two lines come first, and each enclosing level then adds
        // its context line as the exception passes through it, which yields the order from inner
        // to outer.
        ArCSerializer loud(bytes.data(), static_cast<int>(bytes.size()), true);
        ArValue v;
        try {
            loud.serializeAmf3(v);
            ADD_FAILURE() << "no exception for " << row.bytes;
        } catch (const ArBreakConnection& e) {
            EXPECT_EQ(e.code(), 0xC0000405u);
        }
        auto log = logOf(loud);
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[1], text);
        // Removing the position line and the error text leaves the context chain alone, so the
        // comparison also catches an extra or a missing level.
        log.erase(log.begin(), log.begin() + 2);
        EXPECT_EQ(log, row.context) << row.bytes;
    }
    // The externalizable object still took its index.
    const auto ext = hex("0A 07");
    ArCSerializer r(ext.data(), 2, false);
    ArValue v;
    r.serializeAmf3(v);
    EXPECT_EQ(r.objectCount(), 1u);
}

} // namespace
