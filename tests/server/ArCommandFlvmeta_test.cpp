// Commands against flvmeta, an outside reader and writer of FLV script tags (AMF0 markers
// 0-3, 5, 6, 8, 10, 11): the onMetaData tag flvmeta writes decodes to what it dumps, and the
// onMetaData tag we write dumps in flvmeta as what we wrote. Skipped where flvmeta is not
// installed (tools/bootstrap installs it).
#include "server/ArCommand.h"
#include "server/ArDataArray.h"

#include <gtest/gtest.h>

#include <expat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// An absolute path, so the access check in SetUp looks at the same program that the shell commands
// later start; PATH plays no part.
const char* const kFlvmeta = "/usr/bin/flvmeta";

// One XML element. Children are held through unique_ptr, so a Node keeps its address while its
// parent's vector grows; parseXml relies on that for its raw pointers.
struct Node {
    std::string tag;
    std::string name;  // the "name" attribute of an entry
    std::string value; // the "value" attribute
    std::string text;
    std::vector<std::unique_ptr<Node>> children;
};

// flvmeta's XML dump as a tree.
std::unique_ptr<Node> parseXml(const std::string& xml)
{
    // root owns the whole tree, while open holds plain pointers to the elements not yet closed,
    // outermost first. The last of them receives new children and text.
    struct State {
        std::unique_ptr<Node> root;
        std::vector<Node*> open;
    } state;
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_SetUserData(parser, &state);
    // Expat takes plain function pointers, so the handlers capture nothing and reach the state
    // through the user data pointer set above.
    XML_SetElementHandler(
        parser,
        [](void* data, const XML_Char* name, const XML_Char** attrs) {
            auto* s = static_cast<State*>(data);
            auto node = std::make_unique<Node>();
            node->tag = name;
            // Expat passes attributes as name, value, name, value, ended by a null name, hence the
            // step of two and the value at i + 1.
            for (int i = 0; attrs[i]; i += 2) {
                if (std::string(attrs[i]) == "name")
                    node->name = attrs[i + 1];
                else if (std::string(attrs[i]) == "value")
                    node->value = attrs[i + 1];
            }
            // The address is taken before the move, because node is empty afterwards and the
            // element still has to go onto the open stack.
            Node* raw = node.get();
            if (s->open.empty())
                s->root = std::move(node);
            else
                s->open.back()->children.push_back(std::move(node));
            s->open.push_back(raw);
        },
        [](void* data, const XML_Char*) { static_cast<State*>(data)->open.pop_back(); });
    // Expat may hand over one run of text in several pieces, and without a terminating null, so
    // each piece is appended by its length. Containers also collect the white space between their
    // children; differs reads text only for strings.
    XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* text, int n) {
        auto* s = static_cast<State*>(data);
        if (!s->open.empty())
            s->open.back()->text.append(text, static_cast<size_t>(n));
    });
    // The last argument marks this as the final piece of input, so an unclosed element or an empty
    // dump is an error and the caller gets a null tree.
    const bool ok = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok ? std::move(state.root) : nullptr;
}

// Formats milliseconds since 1970 as UTC down to the second, dropping the fraction: 1700000000000
// gives "2023-11-14T22:13:20".
std::string utcText(double milliseconds)
{
    const time_t seconds = static_cast<time_t>(milliseconds / 1000.0);
    struct tm tm;
    gmtime_r(&seconds, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

// Compares a decoded value with flvmeta's element for it; "" when they agree.
std::string differs(const ArValue& v, const Node& n, const std::string& where)
{
    // The message carries the path walked so far and the tag found there, such as
    // "onMetaData/info/inner: boolean (string)".
    auto fail = [&](const std::string& why) { return where + ": " + why + " (" + n.tag + ")"; };
    switch (v.type()) {
    case ArValue::kNumber: {
        if (n.tag != "number")
            return fail("not a number");
        const double theirs = std::strtod(n.value.c_str(), nullptr);
        // The dump is decimal text and may be rounded, so the tolerance is relative above 1 and
        // absolute below it: for 640 a difference of 6.4e-7 still passes. A NaN on either side
        // counts as a difference.
        return std::fabs(theirs - v.toDouble()) <= 1e-9 * std::max(1.0, std::fabs(theirs))
                   ? ""
                   : fail("number " + n.value);
    }
    case ArValue::kBoolean:
        return n.tag == "boolean" && n.value == (v.toBool() ? "true" : "false") ? "" : fail("boolean");
    case ArValue::kString:
        return n.tag == "string" && n.text == v.textPtr() ? "" : fail("string " + n.text);
    case ArValue::kNull:
        return n.tag == "null" ? "" : fail("null");
    case ArValue::kUndefined:
        return n.tag == "undefined" ? "" : fail("undefined");
    case ArValue::kDate:
        // rfind with position 0 is a prefix test: whatever the dump writes after the seconds, such
        // as a fraction or a zone, is not compared.
        return n.tag == "date" && n.value.rfind(utcText(v.getDate()), 0) == 0 ? "" : fail("date " + n.value);
    default:
        break;
    }
    // The types without a case of their own are expected to carry a container; a null pointer here
    // means the value is something this function cannot compare.
    const ArDataArray* a = v.getArray();
    if (!a)
        return fail("not a container");
    // What AMF0 read: ECMA arrays keep m_kind 8, objects 3, strict arrays 6.
    const char* expected = a->kind() == 8 ? "associativeArray" : a->kind() == 3 ? "object" : "array";
    if (n.tag != expected)
        return fail(std::string("expected ") + expected);
    // Equal counts are required before the loop, because it uses one index for both sides and
    // would not notice extra members in the decoded array.
    if (n.children.size() != static_cast<size_t>(a->count()))
        return fail("member count " + std::to_string(n.children.size()) + " vs " +
                    std::to_string(a->count()));
    for (size_t i = 0; i < n.children.size(); ++i) {
        const Node& child = *n.children[i];
        const std::string name = a->nameAt(static_cast<unsigned>(i)).c_str();
        const Node* valueNode = &child;
        // An entry element carries the member's name and wraps exactly one value element. Any
        // other child is taken as the value itself, and then no name is compared.
        if (child.tag == "entry") {
            if (child.name != name)
                return fail("name " + child.name + " vs " + name);
            if (child.children.size() != 1)
                return fail("entry without value");
            valueNode = child.children[0].get();
        }
        // Recurses with the member's name added to the path and stops at the first difference.
        const std::string d = differs(a->valueAt(static_cast<unsigned>(i)), *valueNode, where + "/" + name);
        if (!d.empty())
            return d;
    }
    return "";
}

// Gives each test its own temporary folder. Files named through path() are removed afterwards, so
// a test has to get every file name from there, including names of files that flvmeta creates;
// otherwise the folder is not empty and stays behind.
class Flvmeta : public ::testing::Test {
protected:
    void SetUp() override
    {
        // tools/bootstrap installs it: without it this check cannot run, which is a failure.
        ASSERT_EQ(access(kFlvmeta, X_OK), 0) << "flvmeta is not installed (tools/bootstrap installs it)";
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char folder[] = "/tmp/arflvmeta-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_folder = folder;
    }
    void TearDown() override
    {
        // Files go first, since rmdir removes only empty folders. A recorded name that was never
        // created makes remove fail, which is ignored. TearDown also runs after a failed SetUp,
        // and m_folder is then still empty.
        for (const std::string& f : m_files)
            std::remove(f.c_str());
        if (!m_folder.empty())
            rmdir(m_folder.c_str());
    }

    std::string path(const char* name)
    {
        // The name is recorded before the file exists, and returned by value because a later
        // push_back may move the strings in the vector.
        m_files.push_back(m_folder + "/" + name);
        return m_files.back();
    }

    // Returns what the command writes to standard output. If the command cannot be started the
    // result is empty, which parseXml turns into a null tree, so the tests stop at their
    // ASSERT_TRUE(xml).
    static std::string run(const std::string& command)
    {
        std::string out;
        FILE* p = popen(command.c_str(), "r");
        if (!p)
            return out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
        return out;
    }

    // Appends one FLV tag: 11 header bytes, the body, then the length of both as four bytes, high
    // byte first. A body of 21 gives 32, written as 00 00 00 20. The body size inside the header
    // is the caller's job and must match size.
    static void appendTag(std::vector<uint8_t>& flv, const uint8_t* header, const uint8_t* body,
                          uint32_t size)
    {
        flv.insert(flv.end(), header, header + 11);
        flv.insert(flv.end(), body, body + size);
        const uint32_t back = 11 + size;
        for (int i = 3; i >= 0; --i)
            flv.push_back(static_cast<uint8_t>(back >> (8 * i)));
    }

    // Signature, version 1, the flags, the header length 9 in four bytes, and the zero length that
    // stands before the first tag. That makes 13 bytes, the offset at which the first tag is
    // looked for below.
    static std::vector<uint8_t> flvHeader(uint8_t flags)
    {
        return {'F', 'L', 'V', 1, flags, 0, 0, 0, 9, 0, 0, 0, 0};
    }

    // The stream closes on return, so the bytes are flushed before the test starts flvmeta on the
    // file.
    static void writeFile(const std::string& file, const std::vector<uint8_t>& bytes)
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    std::string m_folder;
    std::vector<std::string> m_files;
};

// Lets flvmeta add its script tag to a small video file, then reads that tag twice, with ArCommand
// and through flvmeta's own dump, and compares the two results.
TEST_F(Flvmeta, ItsOnMetaDataDecodesAsItDumps)
{
    // Five video tags (a key frame, then inter frames), codec 2.
    std::vector<uint8_t> flv = flvHeader(1);
    for (uint32_t i = 0; i < 5; ++i) {
        const uint32_t ts = i * 40;
        // Type 9 for video, the body size in three bytes, the low 24 bits of the time stamp, its
        // extension byte and a three-byte stream id. The last frame, at 160 ms, has the time stamp
        // bytes 00 00 A0.
        const uint8_t header[11] = {9,
                                    0,
                                    0,
                                    21,
                                    static_cast<uint8_t>(ts >> 16),
                                    static_cast<uint8_t>(ts >> 8),
                                    static_cast<uint8_t>(ts),
                                    0,
                                    0,
                                    0,
                                    0};
        std::vector<uint8_t> body(21, 0);
        // The high four bits give the frame type, 1 for a key frame and 2 for an inter frame; the
        // low four give the codec.
        body[0] = i == 0 ? 0x12 : 0x22;
        appendTag(flv, header, body.data(), 21);
    }
    const std::string in = path("in.flv");
    const std::string out = path("out.flv");
    writeFile(in, flv);
    ASSERT_EQ(
        std::system((std::string(kFlvmeta) + " --update " + in + " " + out + " >/dev/null 2>&1").c_str()), 0);

    std::ifstream file(out, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                     std::istreambuf_iterator<char>());
    // The file must hold more than its header and one tag header before the tag's bytes are read
    // through the raw pointer.
    ASSERT_GT(bytes.size(), 13u + 11u);
    // The first tag after the file header is the script tag flvmeta wrote.
    const uint8_t* tag = bytes.data() + 13;
    // The tag type sits in the low five bits; 18 is script data.
    ASSERT_EQ(tag[0] & 0x1F, 18);
    const uint32_t size = static_cast<uint32_t>(tag[1]) << 16 | static_cast<uint32_t>(tag[2]) << 8 | tag[3];
    ASSERT_LE(13u + 11u + size, bytes.size());
    // The body starts after the 11 header bytes. With the last argument true a truncated body
    // throws instead of giving a partial command.
    const ArCommand command(18, tag + 11, static_cast<int>(size), true);
    EXPECT_EQ(command.name().toString(), ArStringA("onMetaData"));
    ASSERT_GE(command.argCount(), 1);

    const auto xml = parseXml(run(std::string(kFlvmeta) + " --dump --xml " + out));
    ASSERT_TRUE(xml);
    EXPECT_EQ(differs(command.arg(0), *xml, "onMetaData"), "");
}

TEST_F(Flvmeta, OurOnMetaDataDumpsAsWritten)
{
    // Both containers are built alike; the type passed along with each one further down,
    // kStrictArray or kObject, tells them apart.
    ArDataArrayPtr strict(new ArDataArray(10));
    strict->append("0", ArValue(1.5));
    strict->append("1", ArValue("two"));
    ArDataArrayPtr object(new ArDataArray(10));
    object->append("inner", ArValue(true));
    object->append("count", ArValue(7));

    ArCommand c;
    c.setName("onMetaData");
    // The first call creates argument 0 as an ECMA array and the later calls add to it, so the
    // order of these eleven calls is the order of the members checked at the end.
    c.setArgArrayMember("duration", ArValue(12.25));
    c.setArgArrayMember("width", ArValue(640));
    c.setArgArrayMember("hasAudio", ArValue(false));
    c.setArgArrayMember("hasVideo", ArValue(true));
    c.setArgArrayMember("title", ArValue("plain"));
    c.setArgArrayMember("artist", ArValue("B\xC3\xA9la \xE6\x97\xA5\xE6\x9C\xAC"));
    ArValue none;
    // A default ArValue is undefined, so null has to be set explicitly; the two are separate cases
    // in the dump.
    none.setNull();
    c.setArgArrayMember("nothing", none);
    c.setArgArrayMember("unset", ArValue());
    ArValue date;
    date.setDate(1700000000000.0, 0);
    c.setArgArrayMember("creationdate", date);
    c.setArgArrayMember("list", ArValue(strict.get(), ArValue::kStrictArray));
    c.setArgArrayMember("info", ArValue(object.get(), ArValue::kObject));
    const ArMessagePtr m = c.toDataMessage();
    ASSERT_TRUE(m);
    ASSERT_EQ(m->type(), 18);

    // No audio or video flag, because the file holds nothing but the script tag.
    std::vector<uint8_t> flv = flvHeader(0);
    appendTag(flv, m->header(), m->payloadData(), m->size());
    const std::string file = path("ours.flv");
    writeFile(file, flv);
    const auto xml = parseXml(run(std::string(kFlvmeta) + " --dump --xml " + file));
    ASSERT_TRUE(xml);

    // flvmeta's view as we expect it: the ECMA array as written, strict array and object read
    // back with their own kinds.
    const ArCommand back(m, true);
    EXPECT_EQ(differs(back.arg(0), *xml, "onMetaData"), "");
    // The comparison above sets two readings of the same bytes against each other, so a member
    // lost while writing would be absent from both. The fixed count catches that.
    ASSERT_EQ(xml->children.size(), 11u);
    // Index 5 is "artist", the sixth member set. Its entry wraps one string element, whose UTF-8
    // bytes are compared with the literal and not with our own decoding.
    EXPECT_EQ(xml->children[5]->children[0]->text, "B\xC3\xA9la \xE6\x97\xA5\xE6\x9C\xAC");
}

} // namespace
