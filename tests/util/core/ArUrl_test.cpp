/*
 * Checks how a URL is split into scheme, host, port, app, instance and query, how RTMP URLs nested
 * in a query are resolved, and how text is classified, validated and encoded. Most tests walk a
 * table of inputs and expected results and name the failing row in the message. Two tests compare
 * the results with Python's standard library by running a script on the same input. The IPv6
 * switch is state of the whole process, so the test that changes it holds a guard that restores
 * it.
 */
#include "util/core/ArUrl.h"

#include "tests/util/core/ConfigTestFolder.h"
#include "util/core/ArUtf8.h"
#include "util/net/ArNetInfo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Turns the wide text into a std::string so that it compares with narrow literals and prints
// readably in a failure.
std::string u8(const ArString& s) { return ArUtf8::toStd(s.c_str()); }
// Takes the length from the string itself and does not look for a terminator.
std::string str(const ArStringA& s) { return std::string(s.c_str(), static_cast<size_t>(s.length())); }

// Puts the process's IPv6 switch back after a test that sets it.
class Ipv6Switch {
public:
    // Saves the three flags as they are now, so the object has to exist before set() is called.
    Ipv6Switch()
        : m_available(ArNetInfo::instance().ipv6Available()), m_requested(ArNetInfo::instance().ipv6Requested()),
          m_enabled(ArNetInfo::instance().ipv6Enabled())
    {
    }
    // Runs on each way out of the test, also when a failed ASSERT returns early, so later tests
    // see the flags they would have seen anyway.
    ~Ipv6Switch() { ArNetInfo::instance().setIpv6FlagsForTest(m_available, m_requested, m_enabled); }
    void set(bool on) { ArNetInfo::instance().setIpv6FlagsForTest(on, on, on); }

private:
    bool m_available, m_requested, m_enabled;
};

TEST(ArUrl, ParsesTheThreeForms)
{
    // One row per URL with the expected result of each getter. A port of -1 means that none was
    // given, and a written port of 0 gives -1 too, although the base keeps its ":0". Without "//"
    // after the scheme the host is "localhost" and noAuthority is true.
    const struct {
        const char16_t* url;
        const char* scheme;
        const char* host;
        int port;
        const char* path;
        const char* app;
        const char* instance;
        const char* appInstance;
        const char* query;
        const char* base;
        bool noAuthority;
    } cases[] = {
        {u"rtmp://host:1935/app/inst?x=1", "rtmp", "host", 1935, "app/inst", "app", "inst", "app/inst", "x=1",
         "rtmp://host:1935/app/inst", false},
        {u"rtmp://host/app", "rtmp", "host", -1, "app", "app", "_definst_", "app/_definst_", "", "rtmp://host/app",
         false},
        {u"rtmp://host", "rtmp", "host", -1, "", "", "", "/", "", "rtmp://host", false},
        {u"rtmp://host/", "rtmp", "host", -1, "", "", "", "/", "", "rtmp://host/", false},
        {u"rtmp://host/app/a/b", "rtmp", "host", -1, "app/a/b", "app", "a/b", "app/a/b", "", "rtmp://host/app/a/b",
         false},
        {u"rtmp://host/app/", "rtmp", "host", -1, "app/", "app", "_definst_", "app/_definst_", "", "rtmp://host/app/",
         false},
        {u"rtmp://host:0/app", "rtmp", "host", -1, "app", "app", "_definst_", "app/_definst_", "",
         "rtmp://host:0/app", false},
        {u"rtmp:/app/inst", "rtmp", "localhost", -1, "app/inst", "app", "inst", "app/inst", "", "rtmp:/app/inst",
         true},
        {u"rtmp::1935/app", "rtmp", "localhost", 1935, "app", "app", "_definst_", "app/_definst_", "",
         "rtmp::1935/app", true},
        {u"rtmp://h/a?b?c", "rtmp", "h", -1, "a", "a", "_definst_", "a/_definst_", "b?c", "rtmp://h/a", false},
        {u"http://h/x?q=rtmp://o/a", "http", "h", -1, "x", "x", "_definst_", "x/_definst_", "q=rtmp://o/a",
         "http://h/x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(u8(c.url));
        const ArUrl url{ArString(c.url)};
        EXPECT_EQ(u8(url.getUrl()), u8(c.url));
        EXPECT_EQ(u8(url.getScheme()), c.scheme);
        EXPECT_EQ(u8(url.getHost()), c.host);
        EXPECT_EQ(url.getPort(), c.port);
        EXPECT_EQ(u8(url.getPath()), c.path);
        EXPECT_EQ(u8(url.getApp()), c.app);
        // The instance is all that follows the first "/" of the path, so "app/a/b" gives "a/b". An
        // app with nothing after it, with or without a trailing "/", gets "_definst_", while an
        // empty path leaves both app and instance empty.
        EXPECT_EQ(u8(url.getInstance()), c.instance);
        // App and instance joined by "/", which is why a URL without a path gives a lone "/" here.
        EXPECT_EQ(u8(url.getAppInstance()), c.appInstance);
        EXPECT_EQ(u8(url.getQuery()), c.query);
        EXPECT_EQ(u8(url.getBase()), c.base);
        EXPECT_EQ(url.hasNoAuthority(), c.noAuthority);

        const ArUrl copy(url);
        EXPECT_EQ(copy.getAppInstance(), url.getAppInstance());
        // Parsing the object's own text must work even where the argument refers to the text that
        // parse() is replacing.
        ArUrl again(url);
        again.parse(again.getUrl()); // its own text
        EXPECT_EQ(again.getBase(), url.getBase());
    }
    // The "?" appears only when there is a query, as the next line shows with a URL that has none.
    EXPECT_EQ(ArUrl(ArString(u"rtmp://h/a/b?x=1")).getPathWithQuery(), u"a/b?x=1");
    EXPECT_EQ(ArUrl(ArString(u"rtmp://h/a/b")).getPathWithQuery(), u"a/b");
    EXPECT_EQ(ArUrl(ArString(u"rtmp://h/a?k=v&w=z")).getParameter(ArString(u"w")), u"z");

    const ArUrl empty;
    EXPECT_EQ(empty.getPort(), -1);
    EXPECT_TRUE(empty.getUrl().isEmpty());
    EXPECT_FALSE(empty.hasNoAuthority());
}

TEST(ArUrl, InvalidFormsThrowWithTheirText)
{
    for (const char16_t* text : {u"rtmp::app", u"host/app", u"rtmp:///app", u"", u"://host/app", u"rtmp://:1935/a",
                                 u"rtmp::0/app", u"rtmp::x/app", u":/app", u"?rtmp://h/a"}) {
        SCOPED_TRACE(u8(text));
        // A plain try block instead of EXPECT_THROW, because the caught exception is examined
        // below.
        try {
            ArUrl url{ArString(text)};
            ADD_FAILURE() << "no exception";
        } catch (const ArException& e) {
            // Caught through the base class, so the cast proves the concrete type before its url()
            // is read. The URL travels in that member and the message stays empty.
            const auto* invalid = dynamic_cast<const wdx::util::InvalidURLException*>(&e);
            ASSERT_NE(invalid, nullptr);
            EXPECT_EQ(invalid->url(), text);
            EXPECT_TRUE(e.message().isEmpty());
            const wdx::util::InvalidURLException copy(*invalid);
            EXPECT_EQ(copy.url(), text);
        }
        // The same texts make split() return false instead of throwing, and it accepts null for
        // all seven outputs.
        EXPECT_FALSE(ArUrl::split(ArString(text), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    }
}

TEST(ArUrl, SplitWritesTheOutputsAsked)
{
    ArString scheme, host, app, instance, path;
    int port = 0;
    // Starts as true so that the false expected below must have been written by split().
    bool noAuthority = true;
    ASSERT_TRUE(ArUrl::split(ArString(u"rtmpt://h:80/a/i?q"), &scheme, &host, &port, &app, &instance, &path,
                             &noAuthority));
    EXPECT_EQ(scheme, u"rtmpt");
    EXPECT_EQ(host, u"h");
    EXPECT_EQ(port, 80);
    EXPECT_EQ(app, u"a");
    EXPECT_EQ(instance, u"i");
    EXPECT_EQ(path, u"a/i");
    EXPECT_FALSE(noAuthority);
    ArString only;
    EXPECT_TRUE(ArUrl::split(ArString(u"rtmp:/x"), nullptr, &only, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(only, u"localhost");
    // A failed split leaves the caller's variable as it was, so a default set beforehand survives.
    ArString untouched(u"keep");
    EXPECT_FALSE(ArUrl::split(ArString(u"nothing"), &untouched, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(untouched, u"keep");
}

TEST(ArUrl, NestedUrlsAndResolve)
{
    // The form that resolves: a base ending in "/", an empty path, and a query that is itself an
    // RTMP URL with an app.
    const ArUrl edge{ArString(u"rtmp://edge/?rtmp://origin/app")};
    ASSERT_TRUE(edge.hasNestedUrl());
    const ArUrl resolved = edge.resolve();
    EXPECT_EQ(resolved.getUrl(), u"rtmp://origin/app");
    EXPECT_EQ(resolved.getScheme(), u"rtmp");
    EXPECT_EQ(resolved.getHost(), u"origin");
    EXPECT_EQ(resolved.getApp(), u"app");

    // Escapes inside the nested text are decoded once it is recognised.
    EXPECT_EQ(ArUrl(ArString(u"rtmp://e/?rtmpt://o/a%2Fb")).resolve().getInstance(), u"b");
    // Nested twice.
    EXPECT_EQ(ArUrl(ArString(u"rtmp://e1/?rtmp://e2/?rtmp://o/app")).resolve().getHost(), u"o");
    // A plain RTMP URL with an app resolves to itself.
    EXPECT_EQ(ArUrl(ArString(u"rtmp://o/app/i")).resolve().getUrl(), u"rtmp://o/app/i");

    const struct {
        const char16_t* url;
        // The expected answer of hasNestedUrl(), which looks at less than resolve() does. A true
        // here does not promise that resolve() succeeds: three of these rows are nested and still
        // throw.
        bool nested;
    } throwing[] = {
        {u"rtmp://edge/x?rtmp://origin/app", true},   // the path is not empty
        {u"rtmp://edge?rtmp://origin/app", true},     // the base does not end with "/"
        {u"rtmp://edge/?rtmp%3A%2F%2Forigin/app", false}, // no literal "://"
        {u"rtmp://edge/?http://origin/app", false},   // not an RTMP scheme in the query
        {u"http://edge/app", false},                  // another scheme
        {u"rtmp://origin", false},                    // no app
        {u"rtmp://edge/?rtmp://origin", true},        // the nested URL has no app
    };
    for (const auto& c : throwing) {
        SCOPED_TRACE(u8(c.url));
        const ArUrl url{ArString(c.url)};
        EXPECT_EQ(url.hasNestedUrl(), c.nested);
        EXPECT_THROW(url.resolve(), wdx::util::InvalidURLException);
    }
    // The exception carries the text of the outer URL, not that of the nested one.
    try {
        ArUrl(ArString(u"rtmp://edge/x?rtmp://o/a")).nestedUrl();
        ADD_FAILURE() << "no exception";
    } catch (const wdx::util::InvalidURLException& e) {
        EXPECT_EQ(e.url(), u"rtmp://edge/x?rtmp://o/a");
    }

    // A long chain resolves level by level.
    std::u16string deep = u"rtmp://o/app";
    // Each pass wraps the text in one more edge URL of 10 characters, so the final text has 12 +
    // 300 * 10 = 3012 characters and resolve() has 300 levels to peel off before it reaches host
    // "o".
    for (int i = 0; i < 300; ++i)
        deep = u"rtmp://e/?" + deep;
    EXPECT_EQ(ArUrl(ArString(deep.c_str())).resolve().getHost(), u"o");
}

TEST(ArUrl, QueryParameters)
{
    // A name must match as a whole and in its case, at the start of the query or after "&": "b" is
    // not found in "ab=1", nor "a" in "A=1". The first match wins, and its value runs to the next
    // "&", so "a=x=y&" gives "x=y". A missing name and an empty value both give an empty string.
    const struct {
        const char16_t* query;
        const char16_t* name;
        const char16_t* value;
    } cases[] = {
        {u"a=1&b=2", u"a", u"1"}, {u"a=1&b=2", u"b", u"2"}, {u"ab=1", u"b", u""},   {u"a=", u"a", u""},
        {u"a=1&a=2", u"a", u"1"}, {u"b=0&a=1&a=2", u"a", u"1"}, {u"xa=1&a=2", u"a", u"2"},
        {u"A=1", u"a", u""},      {u"", u"a", u""},         {u"a", u"a", u""},      {u"a=x=y&", u"a", u"x=y"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ArUrl::getQueryParameter(ArString(c.query), ArString(c.name)), c.value)
            << u8(c.query) << " / " << u8(c.name);
}

TEST(ArUrl, TextHelpers)
{
    const struct {
        const char16_t* url;
        const char16_t* host;
    } hosts[] = {
        {u"http://h:80/path", u"h"},     {u"HTTPS://h/", u"h"},    {u"https://h", u""},
        {u"ftp://h/x", u""},             {u"file://x/y", u"localhost"}, {u"app:/x", u"localhost"},
        {u"", u"localhost"},             {u"h/x", u""},            {u"http://user@h:8080/", u"user@h"},
    };
    for (const auto& c : hosts)
        EXPECT_EQ(ArUrl::hostOf(ArString(c.url)), c.host) << u8(c.url);

    // Both helpers cut at the first "?", so a second one belongs to the query. Without any "?",
    // withoutQuery returns the whole text and queryOf an empty one.
    EXPECT_EQ(ArUrl::withoutQuery(ArString(u"a?b?c")), u"a");
    EXPECT_EQ(ArUrl::withoutQuery(ArString(u"abc")), u"abc");
    EXPECT_EQ(ArUrl::queryOf(ArString(u"a?b?c")), u"b?c");
    EXPECT_EQ(ArUrl::queryOf(ArString(u"abc")), u"");

    const struct {
        const char16_t* url;
        bool lqex;
    } lqex[] = {
        {u"rtmpt://lqex.host/a", true}, {u"rtmps://lqex.host/a", true}, {u"rtmp://lqex.host/a", false},
        {u"rtmp://h/a?lqex", true},     {u"rtmp://h/a?x&lqex=1", true}, {u"?lqex", false},
        {u"&lqex", false},              {u"x?lqex", true},              {u"rtmp://h/a?lqe", false},
    };
    for (const auto& c : lqex)
        EXPECT_EQ(ArUrl::isLqexUrl(ArString(c.url)), c.lqex) << u8(c.url);

    // The comparison ignores case but covers the whole text, so a longer name, a shorter one or a
    // trailing blank in the second list is refused.
    for (const char16_t* s : {u"rtmp", u"RTMPT", u"rtmps", u"rtmpe", u"rtmpte", u"rtmpd", u"RtMfP"})
        EXPECT_TRUE(ArUrl::isRtmpScheme(ArString(s))) << u8(s);
    for (const char16_t* s : {u"http", u"rtmpx", u"rtm", u"", u"rtmp "})
        EXPECT_FALSE(ArUrl::isRtmpScheme(ArString(s))) << u8(s);
}

TEST(ArUrl, CharacterTable)
{
    // The table's value per character, as the design fixes it.
    const struct {
        const char* chars;
        // One bit per class, six in all. For example 0x25 for "%" is 0x20 + 0x04 + 0x01, so it
        // belongs to those three classes and to no other.
        uint16_t mask;
    } rows[] = {
        {"\"<>", 0x00},     {"&'", 0x0C},       {"\\|\x7f", 0x20}, {" #[]^`{}", 0x24}, {"%", 0x25},
        {"*:?", 0x28},      {"!$(),;=", 0x2C},  {"+/@", 0x2F},     {"~", 0x34},        {".", 0x38},
        {"-_0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 0x3F},
    };
    // Counts the characters of all rows, so a character dropped from the table shows up as a total
    // below 96 instead of passing untested.
    int covered = 0;
    for (const auto& r : rows)
        for (const char* p = r.chars; *p; ++p, ++covered)
            for (int bit = 0; bit < 6; ++bit)
                EXPECT_EQ(ArUrl::isCharInClass(static_cast<char16_t>(*p), uint16_t(1u << bit)), (r.mask >> bit & 1) != 0)
                    << "'" << *p << "' bit " << bit;
    EXPECT_EQ(covered, 96); // every unit from 32 to 127
    for (char16_t u : {char16_t(0), char16_t(9), char16_t(31)})
        EXPECT_FALSE(ArUrl::isCharInClass(u, 0x3F));
    // Units from 128 up belong to class 0x02 alone; 0x3D is the full mask 0x3F without that bit.
    for (char16_t u : {char16_t(128), char16_t(0xE9), char16_t(0x20AC)}) {
        EXPECT_TRUE(ArUrl::isCharInClass(u, 0x02));
        EXPECT_FALSE(ArUrl::isCharInClass(u, 0x3D));
    }
}

TEST(ArUrl, ValidText)
{
    // The mask picks the class from the table above: a blank has 0x24, so "a b" passes with 0x04
    // and fails with 0x01. The characters ".", ":" and "%" lack 0x02, yet they may stand between
    // units of that class: "a.b" passes, while "a.", which ends on one, fails. Empty text and a
    // doubled "/" are invalid.
    const struct {
        const char16_t* text;
        uint16_t mask;
        bool valid;
    } cases[] = {
        {u"abc", 0x01, true},      {u"", 0x01, false},        {u"a/b", 0x01, true},    {u"/a", 0x01, true},
        {u"a//b", 0x01, false},    {u"a.b", 0x02, true},      {u"a.", 0x02, false},    {u"a:b", 0x02, true},
        {u"a%b", 0x02, true},      {u"a b", 0x01, false},     {u"a b", 0x04, true},    {u"a.%/b", 0x02, true},
        {u".a", 0x01, true},       {u"./a", 0x01, false},     {u"\u00e9t\u00e9", 0x02, true},
        {u"\u00e9", 0x01, false},  {u"a\x01", 0x01, false},   {u"a/", 0x01, true},     {u"//", 0x01, false},
        {u"a?", 0x01, false},      {u"a/./b", 0x01, false}, // "." is no class unit: the second "/" follows the first
    };
    for (const auto& c : cases)
        EXPECT_EQ(ArUrl::isValidText(ArString(c.text), c.mask), c.valid) << u8(c.text) << " mask " << c.mask;
}

TEST(ArUrl, Encoders)
{
    // The wide encoder keeps the 0x08 class.
    ArString wide(u"a b/?=&~\"\u00e9\u20ac");
    EXPECT_TRUE(wide.urlEncode());
    // "/", "?", "=" and "&" have the 0x08 bit and stay, while "~" is 0x34 and becomes "%7e". The
    // encoder works on UTF-16 units, not on UTF-8 bytes: U+00E9 gives two hex digits and U+20AC
    // gives four after a single "%".
    EXPECT_EQ(wide, u"a%20b/?=&%7e%22%e9%20ac");

    // Letters, digits and "-._~" stay. Each other byte becomes "%" and two lowercase hex digits,
    // so the two UTF-8 bytes of one character give two escapes.
    const struct {
        std::string in, out;
    } unreserved[] = {
        {"aZ09-._~", "aZ09-._~"}, {"a b", "a%20b"}, {"/?&=%", "%2f%3f%26%3d%25"}, {"\xc3\xa9", "%c3%a9"},
        {"\x01\x7f", "%01%7f"},   {"", ""},
    };
    for (const auto& c : unreserved) {
        ArStringA s(c.in.c_str());
        EXPECT_TRUE(s.urlEncodeUnreserved());
        EXPECT_EQ(str(s), c.out) << c.in;
    }

    // Unlike the encoder above, this one escapes fixed byte ranges: "." and "-" are encoded, while
    // bytes below 26 and from 128 up pass through. The blank lies inside a range but is spared
    // unless encodeBlank is set.
    const struct {
        std::string in;
        bool encodeBlank;
        std::string out;
    } narrow[] = {
        {"a b", false, "a b"},
        {"a b", true, "a%20b"},
        {"A/z:[`{\x7f", false, "A%2fz%3a%5b%60%7b%7f"},
        {"\x01\x19\x1a\x1f", false, std::string("\x01\x19") + "%1a%1f"},
        {"09@\xc3\xa9", false, "09%40\xc3\xa9"},
        {"", true, ""},
    };
    for (const auto& c : narrow) {
        const ArStringA s(c.in.c_str());
        EXPECT_EQ(str(s.urlEncode(c.encodeBlank)), c.out) << c.in;
        EXPECT_EQ(str(s), c.in); // a copy: the input stays
    }
    // Every byte of the ranges, and only those.
    for (int b = 1; b < 256; ++b) {
        // Starts from byte 1, since a 0 would end the C string and leave nothing to encode.
        const char text[2] = {static_cast<char>(b), 0};
        // The blank, 32, falls into the first range, which is right here because encodeBlank is
        // true. An escaped byte grows to three characters.
        const bool encodes = (b >= 26 && b <= 47) || (b >= 58 && b <= 64) || (b >= 91 && b <= 96) || (b >= 123 && b <= 127);
        EXPECT_EQ(ArStringA(text).urlEncode(true).length(), encodes ? 3 : 1) << b;
    }

    // The five special characters become entities and other bytes are copied. Escaping is not
    // idempotent: "&amp;" turns into "&amp;amp;", so text must be escaped once only.
    const struct {
        std::string in, out;
    } xml[] = {
        {"a\"b&c'd<e>f", "a&quot;b&amp;c&apos;d&lt;e&gt;f"}, {"plain", "plain"}, {"\x01\t\xc3\xa9", "\x01\t\xc3\xa9"},
        {"&amp;", "&amp;amp;"}, {"", ""},
    };
    for (const auto& c : xml) {
        ArStringA s(c.in.c_str());
        EXPECT_TRUE(s.xmlEscape());
        EXPECT_EQ(str(s), c.out) << c.in;
    }
}

// The stdout of /usr/bin/python3 running `script` with `input` on its stdin (a file, so no
// pipe can fill up in both directions).
std::string python(const ConfigTestFolder& dir, const std::string& script, const std::string& input)
{
    dir.write("script.py", script);
    dir.write("input", input);
    // popen hands this line to a shell. The single quotes keep blanks in the folder's path
    // together, but the path itself must not contain a single quote.
    const std::string command = "/usr/bin/python3 '" + dir.at("script.py") + "' < '" + dir.at("input") + "'";
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    // The marker text cannot match any expected output, so the caller's comparison fails and shows
    // the reason.
    if (!p)
        return "<popen failed>";
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // pclose waits for the script and returns its exit status, so a Python error is reported here
    // even if some output was already read.
    EXPECT_EQ(::pclose(p), 0) << "python3 failed";
    return out;
}

TEST(ArUrl, AgreesWithPythonUrlsplit)
{
    Ipv6Switch ipv6;
    ipv6.set(true); // bracketed hosts are split as IPv6 hosts
    // The two parsers are compared where they agree. Python reports a port of 0 as 0 and getPort()
    // gives -1, and Python's hostname is lowercased, so the list holds no port of 0 and no
    // uppercase host.
    const std::vector<std::string> urls = {
        "http://example.com/",
        "http://example.com:8080/path/to?x=1&y=2",
        "https://www.example.org/a/b/c",
        "http://h/x?",
        "http://h:1/",
        "http://h:65535/a?b=c?d",
        "rtmp://media.example.net:1935/live/stream?token=abc",
        "rtmp://edge/?rtmp://origin/app",
        "rtmpt://h/app/inst",
        "rtmps://10.0.0.1:443/app",
        "http://[::1]:8080/x?q",
        "http://[2001:db8::7]/",
        "rtmp://[fe80::1]:1935/app",
        "http://127.0.0.1/",
        "http://a.b.c.d.e/f?g=h&i=j",
        "rtmp://host/app/a/b?c",
    };
    std::string input;
    for (const std::string& u : urls)
        input += u + "\n";
    // Prints one line per URL in the field order of the stream built below. A missing port becomes
    // -1 to match getPort(), and hostname comes without the brackets of an IPv6 address.
    const std::string script = R"(import sys
from urllib.parse import urlsplit
for line in sys.stdin.read().splitlines():
    p = urlsplit(line)
    print("%s|%s|%d|%s" % (p.scheme, p.hostname or "", p.port if p.port is not None else -1, p.query))
)";
    const ConfigTestFolder dir;
    std::istringstream theirs(python(dir, script, input));
    std::string line;
    for (const std::string& u : urls) {
        // Stops at the first absent line, since after a script that ended early the remaining
        // comparisons would only repeat the same failure.
        ASSERT_TRUE(std::getline(theirs, line)) << u;
        const ArUrl url{ArString(u.c_str())};
        std::ostringstream ours;
        ours << u8(url.getScheme()) << "|" << u8(url.getHost()) << "|" << url.getPort() << "|" << u8(url.getQuery());
        EXPECT_EQ(ours.str(), line) << u;
    }
}

TEST(ArUrl, XmlEscapeAgreesWithPython)
{
    // Codes 32 to 126, which include the five characters that have entities. There is no newline
    // among them, so the text passes through Python's stdin and stdout without line-ending
    // changes.
    std::string printable;
    for (int c = 32; c < 127; ++c)
        printable += static_cast<char>(c);
    // Python's escape() handles "&", "<" and ">" by itself; the dictionary adds the two quotes.
    // Using write() instead of print() keeps a newline from being appended.
    const std::string script = R"(import sys
from xml.sax.saxutils import escape
sys.stdout.write(escape(sys.stdin.read(), {'"': "&quot;", "'": "&apos;"}))
)";
    const ConfigTestFolder dir;
    ArStringA ours(printable.c_str());
    ASSERT_TRUE(ours.xmlEscape());
    EXPECT_EQ(str(ours), python(dir, script, printable));
}

} // namespace
