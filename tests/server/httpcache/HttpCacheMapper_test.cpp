/*
 * Exercises the process-wide mapping from request paths to cache keys: key modes, prefix lookup,
 * private and public maps, traces, and threads that add while others look up. The maps and the key
 * mode are static state shared by the tests, so the fixture clears the maps around each test and
 * puts the mode back to 0. A test picks a mode, adds mappings and compares keys through two
 * helpers that turn a result into text. Mappings are kept only in mode 2, so setKeyMode(2) has to
 * come before the adds that should answer.
 */
#include "server/httpcache/HttpCacheMapper.h"

#include "server/httpcache/HttpCacheKey.h"
#include "tests/server/httpcache/ConsoleCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

class HttpCacheKeyTest : public ::testing::Test {
protected:
    // Only the maps are cleared here, not the mode, so a test has to set its own mode before it
    // adds or looks up.
    HttpCacheKeyTest() { HttpCacheMapper::clearForTest(); }
    ~HttpCacheKeyTest() override
    {
        HttpCacheMapper::clearForTest();
        setKeyMode(0);
    }

    // The request key, or "-" for none.
    static std::string requestKey(const char16_t* session, const char16_t* path)
    {
        // The marker text shows whether a miss wrote to the output: "-" stands for false with the
        // key left alone, and a key changed on a miss gives a text that no case expects.
        ArString key(u"untouched");
        if (!getRequestKey(ArString(session), ArString(path), key))
            return key.equals(ArString(u"untouched")) ? "-" : "changed on a miss";
        return key.toUTF8().c_str();
    }
    static std::string responseKey(const char16_t* path, const char16_t* kestra)
    {
        // The same marker also separates a miss from an answer with an empty key, which comes back
        // as "" and not as "-".
        ArString key(u"untouched");
        if (!getResponseKey(ArString(path), ArString(kestra), key))
            return key.equals(ArString(u"untouched")) ? "-" : "changed on a miss";
        return key.toUTF8().c_str();
    }
};

TEST_F(HttpCacheKeyTest, KeyModes)
{
    struct Case {
        int mode;
        const char* request;  // for the path /a/b without session
        const char* response; // for the path /a/b and the header value /k
        const char* responseWithoutHeader;
    };
    const Case cases[] = {
        {0, "-", "-", "-"},
        {1, "/a/b", "/a/b", "/a/b"},
        {2, "-", "/k", ""}, // no mapping yet; an absent header still answers, with an empty key
        {7, "-", "-", "-"}, // an unknown mode counts as 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        setKeyMode(c.mode);
        EXPECT_EQ(keyMode(), c.mode == 7 ? 0 : c.mode);
        EXPECT_EQ(requestKey(u"", u"/a/b"), c.request);
        // In mode 2 the key comes from the header value, so /a/b with the header /k answers /k; in
        // mode 1 the header is ignored and the path is the key.
        EXPECT_EQ(responseKey(u"/a/b", u"/k"), c.response);
        EXPECT_EQ(responseKey(u"/a/b", u""), c.responseWithoutHeader);
    }
}

TEST_F(HttpCacheKeyTest, LongestPrefixLookup)
{
    setKeyMode(2);
    // The matched prefix is replaced and the rest is appended: /a/x/y matches /a/ and becomes /K/
    // plus x/y. The path /a/b has no final slash, so it misses /a/b/ and falls back to /a/, giving
    // /K/b.
    HttpCacheMapper::add("/a/", "/K/", false);
    HttpCacheMapper::add("/a/b/", "/Deep/", false);
    HttpCacheMapper::add("/media/", "/store/7/", false);
    HttpCacheMapper::add("/flat/", "/joined", false);
    // Without a final slash the mapping answers for that exact path only, which is why /exact/y
    // finds nothing.
    HttpCacheMapper::add("/exact", "/E", false);
    HttpCacheMapper::add("/A/", "/upper/", false);
    const struct {
        const char16_t* path;
        const char* key;
    } cases[] = {
        {u"/a/x/y", "/K/x/y"},
        {u"/a/b/c/d", "/Deep/c/d"}, // the longest prefix wins
        {u"/a/b", "/K/b"},
        {u"/a/", "/K/"},
        {u"/a", "-"}, // the prefix /a/ is not looked up for /a
        {u"/media/a/b.flv", "/store/7/a/b.flv"},
        {u"/flat/x.flv", "/joinedx.flv"}, // a key without a final "/" gets no separator
        {u"/exact", "/E"},
        {u"/exact/y", "-"},
        {u"/A/x", "/upper/x"}, // case-sensitive both ways
        {u"/other/a/x", "-"},
        {u"a/x", "-"},
        {u"", "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ArString(c.path).toUTF8().c_str());
        EXPECT_EQ(requestKey(u"", c.path), c.key);
    }
}

TEST_F(HttpCacheKeyTest, PrivateMappingsBelongToTheirSession)
{
    setKeyMode(2);
    // A private prefix is the session followed directly by the path prefix. Session s1 with /p/x
    // therefore finds s1/p/ first and never reaches the public /p/.
    HttpCacheMapper::add("s1/p/", "/private/", true);
    HttpCacheMapper::add("/p/", "/public/", false);
    // Session s1/only with the path /y would spell this same prefix when joined; the last case
    // requires a miss all the same.
    HttpCacheMapper::add("s1/only/", "/mine/", true);
    const struct {
        const char16_t* session;
        const char16_t* path;
        const char* key;
    } cases[] = {
        {u"s1", u"/p/x", "/private/x"}, {u"s2", u"/p/x", "/public/x"}, // another session falls back to the
                                                                       // public map
        {u"", u"/p/x", "/public/x"},    {u"s1", u"/only/y", "/mine/y"}, {u"s2", u"/only/y", "-"},
        {u"s1/only", u"/y", "-"}, // prefixes are cut in the path only
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ArString(c.path).toUTF8().c_str());
        EXPECT_EQ(requestKey(c.session, c.path), c.key);
    }
}

TEST_F(HttpCacheKeyTest, RootMappingAndReplacement)
{
    setKeyMode(2);
    // A prefix whose path part is just "/" never answers, in either map, not even for the path "/"
    // itself.
    HttpCacheMapper::add("/", "/everything/", false);
    HttpCacheMapper::add("s1/", "/everything-private/", true);
    for (const char16_t* path : {u"/", u"/a", u"/a/b"}) {
        EXPECT_EQ(requestKey(u"", path), "-");
        EXPECT_EQ(requestKey(u"s1", path), "-");
    }
    // Adding a prefix a second time replaces its key, so the later one answers.
    HttpCacheMapper::add("/r/", "/one/", false);
    HttpCacheMapper::add("/r/", "/two/", false);
    EXPECT_EQ(requestKey(u"", u"/r/x"), "/two/x");
}

TEST_F(HttpCacheKeyTest, AddTracesAndKeepsOnlyInTheUpstreamKeyedMode)
{
    for (const int mode : {1, 0}) {
        SCOPED_TRACE(mode);
        setKeyMode(mode);
        ConsoleCapture console;
        HttpCacheMapper::add("/t/", "/k/", false);
        HttpCacheMapper::add("s/t/", "/p/", true);
        EXPECT_EQ(console.text(), "[HttpCacheMapper: add public map /t/ => /k/\n"
                                  "[HttpCacheMapper: add private map s/t/ => /p/\n");
        // The switch to mode 2 comes before the lookup because the other modes would not consult
        // the maps; in mode 1 the path itself would come back and hide whether the mapping was
        // kept.
        setKeyMode(2);
        EXPECT_EQ(requestKey(u"s", u"/t/x"), "-");
    }
    HttpCacheMapper::add("/t/", "/k/", false);
    EXPECT_EQ(requestKey(u"s", u"/t/x"), "/k/x");
    ArString key;
    // A direct lookup asks one map only, so the same path answers in the public map and misses in
    // the private one.
    EXPECT_TRUE(HttpCacheMapper::lookup(HttpCacheMapper::Map::Public, ArString(u"/t/y"), key));
    EXPECT_TRUE(key.equals(ArString(u"/k/y")));
    EXPECT_FALSE(HttpCacheMapper::lookup(HttpCacheMapper::Map::Private, ArString(u"/t/y"), key));
}

// Writers add while readers look up; every reader sees either no key or the whole right one,
// and afterwards every mapping is there.
TEST_F(HttpCacheKeyTest, ConcurrentAddAndLookup)
{
    setKeyMode(2);
    constexpr int kWriters = 4;
    constexpr int kReaders = 4;
    constexpr int kPerWriter = 200;
    std::atomic<int> wrong{0};
    std::atomic<bool> writing{true};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([w] {
            for (int i = 0; i < kPerWriter; ++i) {
                const std::string path = "/w" + std::to_string(w) + "/" + std::to_string(i) + "/";
                const std::string key = "/k" + std::to_string(w) + "/" + std::to_string(i) + "/";
                // Even numbers go to the private map and odd ones to the public map. The private
                // paths carry no session text, so they belong to the empty session.
                HttpCacheMapper::add(path.c_str(), key.c_str(), i % 2 == 0);
            }
        });
    }
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([r, &wrong, &writing] {
            int i = 0;
            // A reader goes on while the writers work and makes at least 1000 rounds even if they
            // finish early.
            do {
                // Reader 1 in round 5 asks for writer 2 and number 5, so /w2/5/x must give
                // /k2/5/x. As 4 divides 200, one reader meets each number with a single writer;
                // the four readers together cover every pair.
                const int w = (r + i) % kWriters;
                const int n = i % kPerWriter;
                const std::string suffix = std::to_string(w) + "/" + std::to_string(n) + "/x";
                ArString key;
                const ArString path(("/w" + suffix).c_str());
                // Even numbers need the empty session to hit their private mapping; for odd ones
                // the session "-" has no private mapping, so the public one must answer.
                const ArString session(n % 2 == 0 ? u"" : u"-");
                // A miss is fine here, since the writer may not have got that far; only a wrong
                // key counts.
                if (getRequestKey(session, path, key) && key.toUTF8().c_str() != "/k" + suffix)
                    ++wrong;
                ++i;
            } while (writing.load() || i < 1000);
        });
    }
    // The writers fill the first slots of the vector. They are joined before the flag drops, as
    // the readers loop for as long as it is set.
    for (int w = 0; w < kWriters; ++w)
        threads[w].join();
    writing = false;
    for (size_t t = kWriters; t < threads.size(); ++t)
        threads[t].join();
    EXPECT_EQ(wrong.load(), 0);
    for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < kPerWriter; ++i) {
            const std::string suffix = std::to_string(w) + "/" + std::to_string(i) + "/z";
            ArString key;
            // With all threads joined a miss is now an error: each of the 800 mappings must be in
            // the map its number chose.
            ASSERT_TRUE(HttpCacheMapper::lookup(i % 2 == 0 ? HttpCacheMapper::Map::Private
                                                           : HttpCacheMapper::Map::Public,
                                                ArString(("/w" + suffix).c_str()), key));
            EXPECT_EQ(std::string(key.toUTF8().c_str()), "/k" + suffix);
        }
    }
}

} // namespace
