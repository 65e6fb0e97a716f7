// Scripted conversations through the caching logic of one client connection, with a fake
// connection that captures the exact bytes sent to each side and completes client writes on
// command. Every script also runs split at every line end and byte by byte.
#include "server/httpcache/ArHttpCacheTransportCore.h"

#include "server/httpcache/ArHttpCacheEntry.h"
#include "server/httpcache/HttpCacheKey.h"
#include "server/httpcache/HttpCacheMapper.h"
#include "tests/server/httpcache/ConsoleCapture.h"
#include "tests/server/httpcache/NginxReplies.h"
#include "util/core/ArFileUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Each client write adds its bytes to m_client, its length to m_unacked and an entry to
// m_outcomes. A test completes a write by taking the front length and passing it to the core, and
// clientFileOutcome() then takes the front outcome. The two queues have to stay in step, one entry
// each per write, or a completion would be given another write's range.
class FakeLink : public ArHttpCacheTransportCore::Link {
public:
    unsigned clientConnectionId() override { return m_id; }
    void writeToClient(const ArBuffer& data, bool fromUpstream) override
    {
        // An empty write leaves no entry, so no completion is owed for it.
        if (data.isEmpty())
            return;
        // Counted and not asserted here; the fixture checks for zero in start() and in its
        // destructor, so the rule holds for every test.
        m_lateWrites += m_closeWhenDrained ? 1 : 0;
        m_client.append(reinterpret_cast<const char*>(data.beginPtr()), data.length());
        m_unacked.push_back(data.length());
        m_outcomes.emplace_back();
        m_clientWrites.push_back(data.length());
        m_fromUpstream = m_fromUpstream || fromUpstream;
    }
    void writeGatherToClient(ArGatherBuffer& data) override
    {
        // Flattened to one block, because the tests compare the bytes and not how they were
        // divided into pieces.
        const ArBuffer flat = data.flatten();
        m_lateWrites += m_closeWhenDrained ? 1 : 0;
        m_client.append(reinterpret_cast<const char*>(flat.beginPtr()), flat.length());
        m_unacked.push_back(flat.length());
        m_outcomes.emplace_back();
        m_clientWrites.push_back(flat.length());
    }
    bool canSendFileToClient() override { return m_canSendFile; }
    // As the connection sends it: the pieces now, the file's bytes of the range when the
    // write completes (sendfile reads the file as it sends).
    void writeFileToClient(ArGatherBuffer& pieces, ArFileRange& range) override
    {
        const ArBuffer flat = pieces.flatten();
        m_lateWrites += m_closeWhenDrained ? 1 : 0;
        m_client.append(reinterpret_cast<const char*>(flat.beginPtr()), flat.length());
        Written written;
        if (!range.isEmpty()) {
            // The stored copy keeps the body file open until the outcome is taken or dropped; the
            // caller's range is cleared below, so from here on this queue holds it.
            written.range = range;
            m_ranges.push_back(range.m_length);
        }
        range.clear();
        // The completion covers the pieces and the announced length of the range, even though the
        // file's bytes are read only later.
        m_unacked.push_back(flat.length() + written.range.m_length);
        m_outcomes.push_back(written);
        m_clientWrites.push_back(flat.length() + written.range.m_length);
    }
    // Expects one call per completed write, in the order of the writes. A write without a range
    // takes its entry off the queue and gets the default outcome.
    DzBufferedTransport::FileRangeOutcome clientFileOutcome(unsigned) override
    {
        DzBufferedTransport::FileRangeOutcome outcome;
        if (m_outcomes.empty())
            return outcome;
        const ArFileRange range = m_outcomes.front().range;
        m_outcomes.pop_front();
        if (range.isEmpty())
            return outcome;
        std::string bytes(range.m_length, '\0');
        // Reads at the range's own offset at the time of completion, so a change to the file after
        // the write was queued becomes visible. For a 6-byte range over a file cut to 2 bytes, got
        // is 2 and the outcome says that the file ended early. A failed read counts as 0 bytes.
        const ssize_t n = ::pread(range.m_fd, bytes.data(), bytes.size(), range.m_offset);
        const uint32_t got = n > 0 ? static_cast<uint32_t>(n) : 0;
        m_client.append(bytes.data(), got);
        return {true, true, got < range.m_length, got};
    }
    bool connectUpstream() override
    {
        // Later calls find the connection made, so m_connects counts connections and not requests.
        // With m_connectOk off, each call reports failure.
        if (!m_connected && m_connectOk) {
            m_connected = true;
            ++m_connects;
        }
        return m_connected;
    }
    void writeToUpstream(const ArBuffer& data) override
    {
        m_upstream.append(reinterpret_cast<const char*>(data.beginPtr()), data.length());
        // Turns false for good as soon as one buffer sent upstream has no memory block behind it.
        m_upstreamByReference = m_upstreamByReference && data.memory();
    }
    // Only notes the wish. The connection would close once its writes are done, so a client write
    // after this point counts as late.
    void closeClientWhenDrained() override { m_closeWhenDrained = true; }
    void pauseClientReads() override
    {
        m_paused = true;
        ++m_pauses;
    }
    void resumeClientReads() override { m_paused = false; }

    unsigned m_id = 7;
    bool m_connectOk = true;
    bool m_connected = false;
    int m_connects = 0;
    std::string m_client;
    std::string m_upstream;
    // Lengths of client writes whose completion the core has not been told of; the front is the
    // oldest.
    std::deque<uint32_t> m_unacked;
    struct Written {
        ArFileRange range;
    };
    // One per client write, beside m_unacked.
    std::deque<Written> m_outcomes;
    // The length of every file range written.
    std::vector<uint32_t> m_ranges;
    // A new link can send files; a test that wants the body read into blocks turns this off after
    // start(), which replaces the link.
    bool m_canSendFile = true;
    std::vector<uint32_t> m_clientWrites;
    bool m_fromUpstream = false;
    bool m_upstreamByReference = true;
    bool m_closeWhenDrained = false;
    // Client writes after the close was asked for: they would be lost.
    int m_lateWrites = 0;
    bool m_paused = false;
    int m_pauses = 0;
};

// How a script's bytes are cut into reads. The result must not depend on it, so most tests loop
// over all three.
enum class Split { kWhole, kLines, kBytes };
const Split kSplits[] = {Split::kWhole, Split::kLines, Split::kBytes};

const char* nameOf(Split split)
{
    return split == Split::kWhole ? "whole" : split == Split::kLines ? "lines" : "bytes";
}

// The pieces one direction's bytes arrive in.
std::vector<std::string> piecesOf(const std::string& bytes, Split split)
{
    // By lines, each piece ends with its LF and a rest without one comes last: "a\r\nbc" gives
    // "a\r\n" and "bc". Empty input gives one empty piece when whole and none otherwise.
    std::vector<std::string> out;
    if (split == Split::kWhole) {
        out.push_back(bytes);
    } else if (split == Split::kBytes) {
        for (const char c : bytes)
            out.emplace_back(1, c);
    } else {
        size_t from = 0;
        for (size_t at; (at = bytes.find('\n', from)) != std::string::npos; from = at + 1)
            out.push_back(bytes.substr(from, at + 1 - from));
        if (from < bytes.size())
            out.push_back(bytes.substr(from));
    }
    return out;
}

// A read as the engine delivers it: a fresh block per read.
ArBuffer readOf(const std::string& bytes)
{
    ArMemoryPtr block(static_cast<uint32_t>(bytes.size()), nullptr);
    // The bytes are copied, so the piece they came from may go away while the core still holds the
    // block.
    std::memcpy(block->data(), bytes.data(), bytes.size());
    return ArBuffer(block.get(), 0, static_cast<uint32_t>(bytes.size()));
}

std::string fileOf(const std::string& path)
{
    // A missing file reads as an empty string, so tests that care about the difference ask
    // exists() as well.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The count includes the descriptor that the listing itself has open. That is the same in each
// call, so only differences between two calls mean anything.
size_t openDescriptors()
{
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

bool exists(const std::string& path)
{
    struct stat st;
    // lstat() does not follow links, so a link counts as existing even when its target does not.
    return lstat(path.c_str(), &st) == 0;
}

// Replaces the current date of stored replies by a fixed mark, after checking it parses.
std::string withoutDate(const std::string& bytes)
{
    // The pattern needs the full form of an HTTP date and the line end. A Last-Modified line does
    // not match and stays as it is.
    static const std::regex date("Date: ([A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9:]{8} GMT)\r\n");
    std::string out;
    std::smatch match;
    std::string rest = bytes;
    while (std::regex_search(rest, match, date)) {
        // Checked before the value is thrown away: a date that does not parse to something recent
        // fails here, although the text compared later no longer shows it.
        EXPECT_GT(ArTime::parseHttpDate(match[1].str().c_str()), 1.6e9) << match[1].str();
        out += match.prefix().str() + "Date: <now>\r\n";
        rest = match.suffix().str();
    }
    return out + rest;
}

// Ends with the empty line that closes a header block. An expected relayed block is therefore the
// original without its last two bytes, followed by this.
const std::string kProxy = "X-HttpCache-Host: proxy.test\r\nX-HttpCache: v1.0\r\n\r\n";

// One connection's caching logic over a FakeLink. A test calls start(), feeds bytes with client()
// and server(), lets writes finish with drain() and compares what the take functions return. The
// key mode, the URL maps, the cache folder and the write hook belong to the process, so the
// constructor and destructor put back what a test may have changed.
class CacheConversation : public ::testing::Test {
protected:
    CacheConversation()
    {
        char pattern[] = "/tmp/httpcache-core-XXXXXX";
        const char* made = mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        m_root = made != nullptr ? made : "";
        setKeyMode(1);
        HttpCacheMapper::clearForTest();
    }
    ~CacheConversation() override
    {
        // Covers the last connection of a test; start() makes the same check for the ones before.
        EXPECT_EQ(m_link.m_lateWrites, 0);
        // The core goes while the link and the cache folder it uses still exist.
        m_core.reset();
        setKeyMode(0);
        HttpCacheMapper::clearForTest();
        // Also undoes the hook when a test returned early from a failed assertion.
        ArHttpCacheEntry::setWriteFunctionForTest(nullptr);
        if (!m_root.empty())
            ArFileUtil::removeAll(ArString(m_root.c_str()));
    }

    // A fresh connection and an empty cache folder of its own.
    void start(Split split)
    {
        m_split = split;
        // The core refers to m_link, so the old one must be gone before the link's state is
        // replaced below. The link object itself stays where it is.
        m_core.reset();
        EXPECT_EQ(m_link.m_lateWrites, 0);
        m_link = FakeLink();
        // A new folder per run: otherwise the entry stored by the first split would turn the miss
        // of the next one into a hit.
        m_cache = m_root + "/" + std::to_string(++m_runs);
        ConsoleCapture quiet;
        ASSERT_TRUE(ArHttpCacheEntry::setupFolder(ArString(m_cache.c_str())));
        // "sid" is the session cookie's name, which the URL map test sends in its requests.
        m_core = std::make_unique<ArHttpCacheTransportCore>(m_link, nullptr, ArString(u"proxy.test"),
                                                            ArString(u"sid"));
    }
    void client(const std::string& bytes)
    {
        // Goes on feeding pieces after a failure, so a test also shows that the core ignores what
        // comes behind it.
        for (const std::string& piece : piecesOf(bytes, m_split))
            m_core->onClientData(readOf(piece));
    }
    void server(const std::string& bytes)
    {
        for (const std::string& piece : piecesOf(bytes, m_split))
            m_core->onServerData(readOf(piece));
    }
    // Completes client writes, one at a time, until none is outstanding.
    void drain()
    {
        while (!m_link.m_unacked.empty()) {
            const uint32_t bytes = m_link.m_unacked.front();
            // Taken off before the core is told, since a completion may queue the next range. The
            // loop then completes that one too, so one call sends a stored body to its end.
            m_link.m_unacked.pop_front();
            m_core->onClientWriteComplete(bytes);
        }
    }
    // Client output so far, then forgets it.
    std::string takeClient()
    {
        std::string out;
        out.swap(m_link.m_client);
        return out;
    }
    std::string takeUpstream()
    {
        std::string out;
        out.swap(m_link.m_upstream);
        return out;
    }
    std::string path(const std::string& key) const { return m_cache + key; }
    // Stores `reply` under /k through one miss on a fresh connection.
    void store(const std::string& target, const std::string& reply)
    {
        // Uses the test's own connection. Afterwards nothing is queued and the captured bytes are
        // empty, but m_connects is already 1. Whether the entry was really stored is left to the
        // hit that follows.
        client("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        server(reply);
        drain();
        takeClient();
        takeUpstream();
    }

    std::string m_root;
    std::string m_cache;
    // Numbers the cache folders of one test.
    int m_runs = 0;
    Split m_split = Split::kWhole;
    FakeLink m_link;
    std::unique_ptr<ArHttpCacheTransportCore> m_core;
};

// The body is the last 10 bytes, and with the empty line before it the last 12; the tests cut the
// header block off with these numbers.
const std::string kReply10 = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n"
                             "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n0123456789";

TEST_F(CacheConversation, MissStoreHit)
{
    for (const Split split : kSplits) {
        SCOPED_TRACE(nameOf(split));
        start(split);
        // The query goes upstream but is not part of the key: the entry is stored as /a/b.txt, and
        // the later request without a query finds it.
        client("GET /a/b.txt?x=1 HTTP/1.1\r\nHost: origin\r\n\r\n");
        EXPECT_EQ(takeUpstream(), "GET /a/b.txt?x=1 HTTP/1.1\r\nHost: origin\r\n" + kProxy);
        const std::string head = kReply10.substr(0, kReply10.size() - 10);
        // Everything but the final "9". The header file is what makes an entry visible, so it must
        // not exist while a byte is missing.
        server(kReply10.substr(0, kReply10.size() - 1));
        EXPECT_FALSE(exists(path("/a/b.txt.cxi")));
        server("9");
        // Committed on the read that carried the last byte, with nothing more from upstream.
        EXPECT_TRUE(exists(path("/a/b.txt.cxi")));
        EXPECT_EQ(fileOf(path("/a/b.txt")), "0123456789");
        // Relayed as received, with the proxy lines in place of the header block's empty line.
        EXPECT_EQ(takeClient(), head.substr(0, head.size() - 2) + kProxy + "0123456789");
        EXPECT_EQ(m_core->queuedPairs(), 0u);
        drain();

        client("GET /a/b.txt HTTP/1.1\r\n\r\n");
        // A hit stops client reads until its body has gone out, and the last completion starts
        // them again.
        EXPECT_TRUE(m_link.m_paused);
        drain();
        EXPECT_FALSE(m_link.m_paused);
        // The upstream's Content-Length is kept in the entry as X-Length. The reply then gets a
        // Content-Length, a date and a Connection line of its own.
        EXPECT_EQ(withoutDate(takeClient()),
                  "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                  "X-Length: 10\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                  "Content-Length: 10\r\nDate: <now>\r\nConnection: Keep-Alive\r\nX-HttpCache: v1.0\r\n\r\n"
                  "0123456789");
        EXPECT_EQ(takeUpstream(), "");
        // Still the one connection made for the miss: a hit needs no upstream.
        EXPECT_EQ(m_link.m_connects, 1);
        EXPECT_FALSE(m_link.m_closeWhenDrained);
    }
}

TEST_F(CacheConversation, LargeHitGoesOutOneRangePerCompletion)
{
    // From the file: up to 256 KiB per completion; read into blocks: 16 of 4 KiB. The header
    // block leaves with the first range either way.
    struct Case {
        bool sendFile;
        std::vector<uint32_t> ranges;
    };
    // Each list adds up to 600000: 2 x 262144 + 75712, and 9 x 65536 + 10176.
    const Case cases[] = {
        {true, {262144, 262144, 75712}},
        {false, {65536, 65536, 65536, 65536, 65536, 65536, 65536, 65536, 65536, 10176}},
    };
    const std::string body = [] {
        std::string b(600000, '\0');
        // A pattern of 23 letters. No power of two is a multiple of 23, so a block left out or
        // sent twice shifts the text and shows.
        for (size_t i = 0; i < b.size(); ++i)
            b[i] = static_cast<char>('a' + i % 23);
        return b;
    }();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sendFile ? "sendfile" : "readv");
        start(Split::kWhole);
        store("/big", "HTTP/1.1 200 OK\r\nContent-Length: 600000\r\n\r\n" + body);
        // Set after start(), which puts the default back. The sizes below are cleared so that
        // those of the relayed miss are not counted.
        m_link.m_canSendFile = c.sendFile;
        m_link.m_clientWrites.clear();
        client("GET /big HTTP/1.1\r\n\r\n");
        ASSERT_EQ(m_link.m_clientWrites.size(), 1u);
        EXPECT_GT(m_link.m_clientWrites[0], c.ranges[0]);
        // One range is out at a time: the next follows the completion of the last.
        for (size_t i = 1; i < c.ranges.size(); ++i) {
            ASSERT_EQ(m_link.m_ranges.size(), i);
            const uint32_t done = m_link.m_unacked.front();
            m_link.m_unacked.pop_front();
            m_core->onClientWriteComplete(done);
        }
        drain();
        EXPECT_EQ(m_link.m_ranges, c.ranges);
        EXPECT_FALSE(m_link.m_closeWhenDrained);
        EXPECT_FALSE(m_link.m_paused);
        const std::string out = takeClient();
        ASSERT_GE(out.size(), body.size());
        // Only the end is compared, since the header block in front carries the current date; a
        // truth value keeps the body out of the failure text.
        EXPECT_TRUE(out.compare(out.size() - body.size(), body.size(), body) == 0);
        EXPECT_EQ(m_core->queuedPairs(), 0u);
    }
}

TEST_F(CacheConversation, NotModified)
{
    struct Case {
        const char* name;
        std::string request;
        bool withType;
        std::string expected; // empty: the full reply
        bool closes;
    };
    // The exact date that the entry is stored with below.
    const std::string same = "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
    // The row "different" asks with a later date than the stored one and still gets the full
    // reply: the dates have to be equal. A client speaking 1.0 or sending Connection: close gets
    // the connection closed after a 304 as after a full reply.
    const Case cases[] = {
        {"equal", "GET /n HTTP/1.1\r\n" + same + "\r\n", true,
         "HTTP/1.1 304 Not Modified\r\nServer: HttpCache/1.0\r\nContent-Type: text/plain\r\nDate: <now>\r\n"
         "Connection: Keep-Alive\r\nX-HttpCache: v1.0\r\n\r\n",
         false},
        {"equal, no type", "GET /n HTTP/1.1\r\n" + same + "\r\n", false,
         "HTTP/1.1 304 Not Modified\r\nServer: HttpCache/1.0\r\nDate: <now>\r\n"
         "Connection: Keep-Alive\r\nX-HttpCache: v1.0\r\n\r\n",
         false},
        {"different", "GET /n HTTP/1.1\r\nIf-Modified-Since: Mon, 07 Nov 1994 08:49:37 GMT\r\n\r\n", true, "",
         false},
        {"absent", "GET /n HTTP/1.1\r\n\r\n", true, "", false},
        {"1.0 closes after 304", "GET /n HTTP/1.0\r\n" + same + "\r\n", true,
         "HTTP/1.1 304 Not Modified\r\nServer: HttpCache/1.0\r\nContent-Type: text/plain\r\nDate: <now>\r\n"
         "Connection: Close\r\nX-HttpCache: v1.0\r\n\r\n",
         true},
        {"1.0 closes after a hit", "GET /n HTTP/1.0\r\n\r\n", true, "", true},
        {"1.1 with close closes after 304", "GET /n HTTP/1.1\r\nConnection: close\r\n" + same + "\r\n", true,
         "HTTP/1.1 304 Not Modified\r\nServer: HttpCache/1.0\r\nContent-Type: text/plain\r\nDate: <now>\r\n"
         "Connection: Close\r\nX-HttpCache: v1.0\r\n\r\n",
         true},
    };
    for (const Case& c : cases) {
        for (const Split split : kSplits) {
            SCOPED_TRACE(std::string(c.name) + " " + nameOf(split));
            start(split);
            // The type is stored under a lower-case name, yet the 304 shows it as Content-Type:
            // the name is matched without regard to case and written anew.
            store("/n", std::string("HTTP/1.1 200 OK\r\n") +
                            (c.withType ? "content-type: text/plain\r\n" : "") +
                            "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 3\r\n\r\nabc");
            client(c.request);
            drain();
            const std::string out = withoutDate(takeClient());
            // The full reply is checked by its length, its last bytes and its Connection line,
            // which must agree with whether the link was asked to close.
            if (c.expected.empty()) {
                EXPECT_NE(out.find("Content-Length: 3\r\n"), std::string::npos);
                EXPECT_EQ(out.substr(out.size() - 3), "abc");
                EXPECT_NE(out.find(c.closes ? "Connection: Close\r\n" : "Connection: Keep-Alive\r\n"),
                          std::string::npos);
            } else {
                EXPECT_EQ(out, c.expected);
            }
            EXPECT_EQ(m_link.m_closeWhenDrained, c.closes);
            EXPECT_EQ(m_core->queuedPairs(), 0u);
        }
    }
}

// A 304 repeats the stored Content-Type bytes, plain or UTF-8, and the last such line wins.
TEST_F(CacheConversation, NotModifiedRepeatsTheStoredContentType)
{
    const std::string same = "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
    // One value has a raw tab inside quotes, the other two bytes above 0x7f. Both have to come
    // back byte for byte.
    for (const std::string type : {"text/plain; charset=\"a\tb\"", "text/plain; name=caf\xc3\xa9"}) {
        SCOPED_TRACE(type);
        start(Split::kWhole);
        // The second line is in upper case and has two spaces before its value. The 304 gives the
        // usual spelling, one space and this value, not old/type.
        store("/t", "HTTP/1.1 200 OK\r\nContent-Type: old/type\r\nCONTENT-TYPE:  " + type +
                        "\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 3\r\n\r\nabc");
        client("GET /t HTTP/1.1\r\n" + same + "\r\n");
        drain();
        EXPECT_EQ(withoutDate(takeClient()),
                  "HTTP/1.1 304 Not Modified\r\nServer: HttpCache/1.0\r\nContent-Type: " + type +
                      "\r\nDate: <now>\r\nConnection: Keep-Alive\r\n"
                      "X-HttpCache: v1.0\r\n\r\n");
    }
}

TEST_F(CacheConversation, ChunkedRelayedAndStoredJoined)
{
    // Chunks of 4 and 5 bytes, one with an extension, and a trailer. The client gets all of that
    // framing; the entry gets only the 9 joined bytes.
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "4;name=v\r\nWiki\r\n5\r\npedia\r\n0\r\nX-Trailer: t\r\n\r\n";
    for (const Split split : kSplits) {
        SCOPED_TRACE(nameOf(split));
        start(split);
        client("GET /c HTTP/1.1\r\n\r\n");
        server(chunked);
        const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n";
        EXPECT_EQ(takeClient(),
                  head + kProxy + "4;name=v\r\nWiki\r\n5\r\npedia\r\n0\r\nX-Trailer: t\r\n\r\n");
        EXPECT_EQ(fileOf(path("/c")), "Wikipedia");
        // The joined length is recorded, so a damaged body is found when the entry is opened.
        EXPECT_EQ(fileOf(path("/c.cxi")), "HTTP/1.1 200 OK\r\nX-Length: 9\r\n");
        drain();
        client("GET /c HTTP/1.1\r\n\r\n");
        drain();
        // The hit is framed by length, since neither the chunking nor the trailer was stored.
        const std::string hit = withoutDate(takeClient());
        EXPECT_NE(hit.find("Content-Length: 9\r\n"), std::string::npos);
        EXPECT_EQ(hit.substr(hit.size() - 9), "Wikipedia");
    }
}

TEST_F(CacheConversation, ChunkedWinsOverContentLength)
{
    for (const bool lengthFirst : {true, false}) {
        SCOPED_TRACE(lengthFirst ? "length first" : "chunked first");
        start(Split::kWhole);
        client("GET /w HTTP/1.1\r\n\r\n");
        const std::string te = "Transfer-Encoding: chunked\r\n";
        const std::string cl = "Content-Length: 100\r\n";
        // A length of 100 over a 3-byte body: if it counted, the reply would never end. It is left
        // out of the relayed block in either order, and the zero chunk completes the entry.
        server("HTTP/1.1 200 OK\r\n" + (lengthFirst ? cl + te : te + cl) + "\r\n3\r\nabc\r\n0\r\n\r\n");
        EXPECT_EQ(takeClient(), "HTTP/1.1 200 OK\r\n" + te + kProxy + "3\r\nabc\r\n0\r\n\r\n");
        EXPECT_EQ(fileOf(path("/w")), "abc");
        EXPECT_TRUE(exists(path("/w.cxi")));
    }
}

TEST_F(CacheConversation, ServerRefusals)
{
    // The texts are compared as they are traced, spelling included. The rows are a byte where a
    // chunk's line end belongs, a size that is not hexadecimal, an empty size line, a status line
    // without a code, and two lengths that differ.
    const std::pair<std::string, std::string> cases[] = {
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n", "Chunk-End: unespected data"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "Bad chunk size"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n", "Bad chunk size"},
        {"HTTP/1.1\r\n", "Bad Status-Line"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "Bad Content-Length"},
    };
    for (const auto& [reply, failure] : cases) {
        SCOPED_TRACE(failure);
        start(Split::kWhole);
        client("GET /r HTTP/1.1\r\n\r\n");
        takeUpstream();
        ConsoleCapture console;
        server(reply);
        EXPECT_NE(console.text().find(" : " + failure + " ***"), std::string::npos);
        EXPECT_TRUE(m_link.m_closeWhenDrained);
        EXPECT_TRUE(m_core->hasFailed());
        EXPECT_FALSE(exists(path("/r.cxi")));
    }
    // A reply to which no request belongs: it is traced and none of it reaches the client.
    start(Split::kWhole);
    ConsoleCapture console;
    server("HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_NE(console.text().find("m_responseQ is empty"), std::string::npos);
    EXPECT_EQ(takeClient(), "");
}

TEST_F(CacheConversation, NeverStored)
{
    struct Case {
        const char* name;
        std::string request;
        std::string reply;
    };
    // Each row has one thing that rules storing out: the status, the method, a no-cache on either
    // side, credentials, a reply without its body, a coding besides chunked, or a key that cannot
    // stand for the path. All of them are still relayed in full.
    const Case cases[] = {
        {"404", "GET /s HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno"},
        {"POST", "POST /s HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
        {"no-cache reply", "GET /s HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Length: 2\r\n\r\nok"},
        {"Authorization", "GET /s HTTP/1.1\r\nAuthorization: Basic eA==\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
        {"HEAD", "HEAD /s HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n"},
        {"gzip, chunked", "GET /s HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"},
        {"request no-cache", "GET /s HTTP/1.1\r\nPragma: no-cache\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
        {"colliding key", "GET /s%zz HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
    };
    for (const Case& c : cases) {
        for (const Split split : kSplits) {
            SCOPED_TRACE(std::string(c.name) + " " + nameOf(split));
            start(split);
            client(c.request);
            server(c.reply);
            const std::string out = takeClient();
            // What follows the proxy lines has to equal what followed the empty line upstream; for
            // HEAD both are empty.
            EXPECT_EQ(out.substr(out.find(kProxy) + kProxy.size()),
                      c.reply.substr(c.reply.find("\r\n\r\n") + 4));
            EXPECT_FALSE(exists(path("/s.cxi")));
            // Not even a body file may be left, though without a header file it would not count as
            // an entry.
            EXPECT_FALSE(exists(path("/s")));
            EXPECT_EQ(m_core->queuedPairs(), 0u);
            EXPECT_FALSE(m_link.m_closeWhenDrained);
        }
    }
}

// Neither a length nor chunking: the body runs until the upstream closes, keep-alive or not;
// the client side forwards nothing more, since no reply could follow.
TEST_F(CacheConversation, CloseDelimitedRelayedUntilCloseAndNeverStored)
{
    const std::pair<std::string, std::string> cases[] = {
        {"GET /u HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n"},
        {"GET /u HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
        {"GET /u HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n"},
        {"GET /u HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
    };
    for (const auto& [request, head] : cases) {
        for (const Split split : kSplits) {
            SCOPED_TRACE(head + nameOf(split));
            start(split);
            client(request);
            server(head + "\r\nsome");
            // Bytes that look like a second reply are still body here, because only the upstream's
            // close ends this one.
            server(" more\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx");
            drain();
            EXPECT_EQ(takeClient(),
                      head + kProxy + "some more\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx");
            // Accepted but not passed on: the upstream bytes below are those of the first request
            // alone.
            client("GET /v HTTP/1.1\r\n\r\n");
            EXPECT_EQ(takeUpstream(), request.substr(0, request.size() - 2) + kProxy);
            EXPECT_FALSE(exists(path("/u")));
            // Checks that no header file under its temporary name is left either.
            EXPECT_FALSE(exists(path("/u.cxi~")));
            EXPECT_EQ(m_core->queuedPairs(), 1u);
            // The upstream's close ends it; the transport then closes the client.
            EXPECT_FALSE(m_link.m_closeWhenDrained);
            // Stands for the close. Until then the request counts as open, since its reply has not
            // ended.
            m_core->shutdown();
            EXPECT_EQ(m_core->queuedPairs(), 0u);
        }
    }
}

// A reply that goes on past its Content-Length: the client gets the whole reply, the entry is
// stored, and the connection closes after it.
TEST_F(CacheConversation, OverLongReplyReachesTheClientWhole)
{
    for (const Split split : kSplits) {
        for (const bool sameRead : {true, false}) {
            SCOPED_TRACE(std::string(nameOf(split)) + (sameRead ? " same read" : " next read"));
            start(split);
            client("GET /o HTTP/1.1\r\n\r\n");
            ConsoleCapture console;
            // In the same read the surplus is found while the reply is being handled, in the next
            // read after it is done. Both have to end alike, except that the second case must not
            // close before the surplus comes.
            if (sameRead) {
                server(kReply10 + "EXTRA");
            } else {
                server(kReply10);
                EXPECT_FALSE(m_link.m_closeWhenDrained);
                server("EXTRA");
            }
            // The ten announced bytes finish the request, so "EXTRA" meets an empty queue, just
            // like a reply nobody asked for.
            EXPECT_NE(console.text().find(" : m_responseQ is empty ***"), std::string::npos);
            // Leaves off the body and the empty line, 12 bytes, because kProxy brings its own
            // empty line.
            const std::string head = kReply10.substr(0, kReply10.size() - 12);
            EXPECT_EQ(takeClient(), head + kProxy + "0123456789");
            EXPECT_TRUE(m_link.m_closeWhenDrained);
            EXPECT_TRUE(m_core->hasFailed());
            EXPECT_EQ(fileOf(path("/o")), "0123456789");
            EXPECT_TRUE(exists(path("/o.cxi")));
        }
    }
}

// A failing request among pipelined misses: the replies to the requests before it go out
// whole, then the connection closes; nothing behind it is forwarded. A failing reply: the
// replies before it go out whole, nothing of it or behind it.
TEST_F(CacheConversation, PipelinedMissesWithAFailingOne)
{
    auto get = [](int i) { return "GET /p" + std::to_string(i) + " HTTP/1.1\r\n\r\n"; };
    // The body is "r" and one digit, which is what Content-Length: 2 stands for; a number of two
    // digits would not fit.
    auto reply = [](int i) { return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nr" + std::to_string(i); };
    auto relayed = [](int i) {
        return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + kProxy + "r" + std::to_string(i);
    };
    for (const Split split : kSplits) {
        SCOPED_TRACE(nameOf(split));
        start(split);
        ConsoleCapture console;
        // The third request has a line without a colon. The two before it are already upstream,
        // and the fourth must not follow them.
        client(get(1) + get(2) + "GET /p3 HTTP/1.1\r\nno colon\r\n\r\n" + get(4));
        EXPECT_NE(console.text().find(" : Bad header line ***"), std::string::npos);
        EXPECT_EQ(takeUpstream(), get(1).substr(0, get(1).size() - 2) + kProxy +
                                      get(2).substr(0, get(2).size() - 2) + kProxy);
        // The failure is known at once, but the close waits: it is asked for only after the second
        // reply has been relayed.
        EXPECT_TRUE(m_core->hasFailed());
        client(get(5));
        EXPECT_EQ(takeUpstream(), "");
        server(reply(1));
        EXPECT_FALSE(m_link.m_closeWhenDrained);
        server(reply(2));
        EXPECT_TRUE(m_link.m_closeWhenDrained);
        EXPECT_EQ(takeClient(), relayed(1) + relayed(2));
        EXPECT_TRUE(exists(path("/p2.cxi")));
        EXPECT_EQ(m_core->queuedPairs(), 0u);

        // Now the reply side fails: the second reply has two lengths that differ. No request
        // before it is still open, so the close comes at once, and the valid third reply behind it
        // is dropped.
        start(split);
        client(get(1) + get(2) + get(3));
        server(reply(1) + "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n" + reply(3));
        EXPECT_EQ(takeClient(), relayed(1));
        EXPECT_TRUE(m_link.m_closeWhenDrained);
        EXPECT_TRUE(exists(path("/p1.cxi")));
        EXPECT_FALSE(exists(path("/p3")));
        EXPECT_EQ(m_core->queuedPairs(), 0u);
    }
}

TEST_F(CacheConversation, ConcurrentSecondMissIsNotStoredTwice)
{
    start(Split::kWhole);
    FakeLink otherLink;
    // A second connection over the same cache folder, with a link of its own that is declared
    // first and so outlives it.
    ArHttpCacheTransportCore other(otherLink, nullptr, ArString(u"proxy.test"), ArString());
    client("GET /m HTTP/1.1\r\n\r\n");
    other.onClientData(readOf("GET /m HTTP/1.1\r\n\r\n"));
    // Leaves the first connection's entry unfinished, two bytes of three, while the whole reply of
    // the second passes through.
    server("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nab");
    other.onServerData(readOf("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nXYZ"));
    server("c");
    EXPECT_EQ(fileOf(path("/m")), "abc");
    // The second client still gets its own upstream's bytes. It only gives up storing, so the file
    // holds the first reply unmixed.
    EXPECT_EQ(otherLink.m_client, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n" + kProxy + "XYZ");
}

TEST_F(CacheConversation, RepliesInRequestOrder)
{
    for (const Split split : kSplits) {
        SCOPED_TRACE(nameOf(split));
        start(split);
        store("/h", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nhit");
        const std::string miss1 = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nmiss1";
        const std::string miss2 = "HTTP/1.1 404 No\r\nContent-Length: 5\r\n\r\nmiss2";
        // miss, miss, hit in one read.
        client("GET /x1 HTTP/1.1\r\n\r\nGET /x2 HTTP/1.1\r\n\r\nGET /h HTTP/1.1\r\n\r\n");
        EXPECT_EQ(takeUpstream(), "GET /x1 HTTP/1.1\r\n" + kProxy + "GET /x2 HTTP/1.1\r\n" + kProxy);
        // The hit could be answered at once but has to wait for both misses, and reads are paused
        // in the meantime.
        EXPECT_EQ(takeClient(), "");
        EXPECT_TRUE(m_link.m_paused);
        // A miss in a later read waits for the hit's body.
        client("GET /x3 HTTP/1.1\r\n\r\n");
        EXPECT_EQ(takeUpstream(), "");
        server(miss1);
        drain();
        // The second miss is the last thing in front of the hit, so its end releases the stored
        // reply, which drain() then completes.
        server(miss2);
        drain();
        const std::string out = withoutDate(takeClient());
        const std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" + kProxy + "miss1";
        const std::string second = "HTTP/1.1 404 No\r\nContent-Length: 5\r\n" + kProxy + "miss2";
        ASSERT_EQ(out.substr(0, first.size() + second.size()), first + second);
        EXPECT_EQ(out.substr(out.size() - 3), "hit");
        EXPECT_FALSE(m_link.m_paused);
        // Passed on only once the hit's body was out; its own reply is still to come, hence the
        // one open request.
        EXPECT_EQ(takeUpstream(), "GET /x3 HTTP/1.1\r\n" + kProxy);
        EXPECT_EQ(m_core->queuedPairs(), 1u);
    }
}

TEST_F(CacheConversation, NotModifiedBehindAMiss)
{
    start(Split::kWhole);
    store("/n",
          "HTTP/1.1 200 OK\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 1\r\n\r\nn");
    client(
        "GET /x HTTP/1.1\r\n\r\nGET /n HTTP/1.1\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n");
    // The 304 is ready but held back, because the reply to /x has to come first.
    EXPECT_EQ(takeClient(), "");
    server("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx");
    // Read without drain(): a 304 has no body to wait for, so it leaves in the same call that ends
    // the miss.
    const std::string out = withoutDate(takeClient());
    EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n" + kProxy +
                       "xHTTP/1.1 304 Not Modified\r\nServer: HttpCache/1.0\r\nDate: <now>\r\n"
                       "Connection: Keep-Alive\r\nX-HttpCache: v1.0\r\n\r\n");
    EXPECT_EQ(m_core->queuedPairs(), 0u);
    EXPECT_FALSE(m_link.m_paused);
}

TEST_F(CacheConversation, BytesBehindAHitInTheSameRead)
{
    start(Split::kWhole);
    store("/h", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nhit");
    ConsoleCapture console;
    // A hit has to be the last thing in its read. Bytes behind it fail the connection before any
    // of the hit is sent, unlike a request in a later read, which waits.
    client("GET /h HTTP/1.1\r\n\r\nGET /h HTTP/1.1\r\n\r\n");
    EXPECT_NE(console.text().find("Request data for cached request"), std::string::npos);
    EXPECT_TRUE(m_link.m_closeWhenDrained);
    drain();
    EXPECT_EQ(takeClient(), "");
    EXPECT_EQ(takeUpstream(), "");
}

TEST_F(CacheConversation, BodilessAndInterimReplies)
{
    struct Case {
        const char* name;
        std::string request;
        std::string reply;
    };
    // Replies that end with their header block whatever length they announce, and interim replies
    // that do not use up the request.
    const Case cases[] = {
        {"HEAD with length", "HEAD /f HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n"},
        {"100 first", "GET /f HTTP/1.1\r\n\r\n",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
        {"103 first", "GET /f HTTP/1.1\r\n\r\n",
         "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
        {"204 with length", "GET /f HTTP/1.1\r\n\r\n",
         "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n"},
        {"304 with length", "GET /f HTTP/1.1\r\n\r\n",
         "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n"},
        {"HEAD, no length", "HEAD /f HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n"},
        {"204, no length", "GET /f HTTP/1.1\r\n\r\n", "HTTP/1.1 204 No Content\r\n\r\n"},
        {"304, no length", "GET /f HTTP/1.1\r\n\r\n", "HTTP/1.1 304 Not Modified\r\n\r\n"},
    };
    const std::string next = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext";
    for (const Case& c : cases) {
        for (const Split split : kSplits) {
            SCOPED_TRACE(std::string(c.name) + " " + nameOf(split));
            start(split);
            // The second request and its reply mark the boundary: if the first reply took a byte
            // too many or waited for a body, the text of the second would not come out intact.
            client(c.request + "GET /g HTTP/1.1\r\n\r\n");
            server(c.reply + next);
            std::string expected;
            std::string rest = c.reply + next;
            // Each relayed header block gets the proxy lines before its empty line.
            for (size_t at; (at = rest.find("\r\n\r\n")) != std::string::npos;) {
                expected += rest.substr(0, at + 2) + kProxy;
                rest = rest.substr(at + 4);
                const size_t nextStatus = rest.find("HTTP/1.1");
                if (nextStatus != 0 && nextStatus != std::string::npos) {
                    expected += rest.substr(0, nextStatus);
                    rest = rest.substr(nextStatus);
                }
            }
            expected += rest;
            EXPECT_EQ(takeClient(), expected);
            EXPECT_EQ(m_core->queuedPairs(), 0u);
            EXPECT_FALSE(m_link.m_closeWhenDrained);
        }
    }
    // A 200 behind a 103 is still stored.
    start(Split::kWhole);
    client("GET /f HTTP/1.1\r\n\r\n");
    // Row 2 is the one with the 103. The interim reply must not be taken for the reply that
    // decides about storing.
    server(cases[2].reply);
    EXPECT_EQ(fileOf(path("/f")), "ok");
    EXPECT_TRUE(exists(path("/f.cxi")));
}

TEST_F(CacheConversation, SwitchingProtocolsClosesAfterRelay)
{
    start(Split::kWhole);
    client("GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    // The header block is relayed, but the bytes behind it are not HTTP any more: they are dropped
    // and the connection closes.
    server("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\nframes");
    EXPECT_EQ(takeClient(), "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n" + kProxy);
    EXPECT_TRUE(m_link.m_closeWhenDrained);
}

TEST_F(CacheConversation, ClientRefusalsSendNothing)
{
    // Every row fails before the request is complete. The row with a NUL gives its length, 26,
    // since a plain literal would end there. In the "Header too long" row the two lines have 2105
    // and 2103 bytes, each less than the one of 4104 that is refused as a line; it is their sum
    // that is too much.
    const std::pair<std::string, std::string> cases[] = {
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "Unsupported Transfer-Encoding"},
        {"POST / HTTP/1.1\r\nContent-Length: 5abc\r\n\r\n", "Bad Content-Length"},
        {"POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", "Bad Content-Length"},
        {"POST / HTTP/1.1\r\nContent-Length: 5 6\r\n\r\n", "Bad Content-Length"},
        {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", "Bad Content-Length"},
        {"GET / HTTP/1.1\r\nA: b\nc\r\n\r\n", "Bad line end"},
        {"GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", "Bad line end"},
        {std::string("GET / HTTP/1.1\r\nA: b\0c\r\n\r\n", 26), "Bad header line"},
        {"GET / HTTP/1.1\r\nA: b\r\n folded\r\n\r\n", "Bad header line"},
        {"GET / HTTP/1.1\r\nHost : x\r\n\r\n", "Bad header line"},
        {"GET / HTTP/1.1\r\n: x\r\n\r\n", "Bad header line"},
        {"GET / HTTP/1.1\r\nX-Long: " + std::string(4096, 'a') + "\r\n\r\n", "Line too long"},
        {"GET / HTTP/1.1\r\n" + std::string(3, 'x').append(": ").append(2100, 'a') +
             "\r\nB: " + std::string(2100, 'b') + "\r\n\r\n",
         "Header too long"},
        {"GET / HTTP/1.1\r\nConnection:\r\n\r\n", "No Connection value"},
        {"GET / HTTP/1.1\r\nContent-Length:\r\n\r\n", "No Content-Length value"},
        {"GET / HTTP/1.1\r\nTransfer-Encoding:\r\n\r\n", "No Transfer-Encoding value"},
        {"GET / HTTP/1.1\r\nCache-Control:\r\n\r\n", "No Cache-Control value"},
        {"GET / HTTP/1.1\r\nPragma:\r\n\r\n", "No Pragma value"},
        {"GET / HTTP/1.1\r\nExpires:\r\n\r\n", "No Expires value"},
        {"GET / HTTP/1.1\r\nLast-Modified:\r\n\r\n", "No Last-Modified value"},
        {"GET / HTTP/1.1\r\nIf-Modified-Since:\r\n\r\n", "No If-Modified-Since value"},
        {"GET / HTTP/1.1\r\nX-Kestra-Cache:\r\n\r\n", "No X-Kestra-Cache value"},
        {"GET / HTTP/1.1\r\nX-Kestra-Private-Map: x\r\n\r\n", "Invalid X-Kestra-Private-Map value"},
        {"GET / HTTP/1.1\r\nX-Kestra-Public-Map: x\r\n\r\n", "Invalid X-Kestra-Public-Map value"},
        {"GET\r\n\r\n", "Bad Request-Line"},
    };
    for (const auto& [request, failure] : cases) {
        for (const Split split : {Split::kWhole, Split::kLines}) {
            SCOPED_TRACE(failure + " " + nameOf(split));
            start(split);
            ConsoleCapture console;
            client(request);
            EXPECT_NE(console.text().find(" : " + failure + " ***"), std::string::npos);
            EXPECT_TRUE(m_link.m_closeWhenDrained);
            // The request is held until its header block is complete, so a failure leaves nothing
            // upstream, not even a connection.
            EXPECT_EQ(takeUpstream(), "");
            EXPECT_EQ(takeClient(), "");
            EXPECT_EQ(m_link.m_connects, 0);
        }
    }
}

// One bad line, in a request header block, a reply header block or a reply's trailers, fails
// the message at once: the failure is traced, the client closed, nothing of a request goes
// upstream and nothing of a reply is stored.
TEST_F(CacheConversation, BadFieldsAndLineEnds)
{
    // Used in three places each by the loop below. Names may not hold control bytes, bytes from
    // 0x7f up or separators, values may not hold a NUL, and only CR with LF ends a line. The rows
    // with a NUL state a length, since a plain literal would end there.
    const std::pair<std::string, std::string> lines[] = {
        {"Transfer-Encoding\x1f: chunked", "Bad header line"},
        {"Content-Length\x7f: 2", "Bad header line"},
        {"X\x80Y: z", "Bad header line"},
        {"X(Y): z", "Bad header line"},
        {"X/Y: z", "Bad header line"},
        {"\x01X: z", "Bad header line"},
        {std::string("X\0: z", 5), "Bad header line"},
        {std::string("X: a\0b", 7), "Bad header line"},
        {"X: a\nb", "Bad line end"},
        {"X: a\rb", "Bad line end"},
        {"X: a\n", "Bad line end"},
        {"X: a\r\r", "Bad line end"},
    };
    const std::string get = "GET /r HTTP/1.1\r\n\r\n";
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + kProxy;
    struct Case {
        std::string what;
        std::string request;
        std::string reply;   // empty: the request itself fails
        std::string relayed; // what reaches the client before the failure
        std::string failure;
    };
    // Places that only one kind of message has: the first line, the empty line and the chunk
    // framing. A header block reaches the client only when complete, so failures inside one relay
    // nothing; chunk data before a bad line has already gone out.
    std::vector<Case> cases = {
        {"request, LF only", "GET /r HTTP/1.1\nHost: x\n\n", "", "", "Bad line end"},
        {"request, CR only", "GET /r HTTP/1.1\rHost: x\r\r", "", "", "Bad line end"},
        {"request line, LF", "GET /r HTTP/1.1\n\r\n", "", "", "Bad line end"},
        {"request's empty line, LF", "GET /r HTTP/1.1\r\nHost: x\r\n\n", "", "", "Bad line end"},
        {"status line, LF", get, "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", "", "Bad line end"},
        {"status line, CR", get, "HTTP/1.1 200 OK\rContent-Length: 2\r\r\nok", "", "Bad line end"},
        {"reply's empty line, LF", get, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\nok", "", "Bad line end"},
        {"chunk size, LF", get, chunked + "2\nok\r\n0\r\n\r\n", chunkedHead, "Bad line end"},
        {"chunk end, LF", get, chunked + "2\r\nok\n0\r\n\r\n", chunkedHead + "2\r\nok", "Bad line end"},
        {"chunk end, CR", get, chunked + "2\r\nok\r0\r\n\r\n", chunkedHead + "2\r\nok", "Bad line end"},
        {"last chunk's end, LF", get, chunked + "2\r\nok\r\n0\r\n\n", chunkedHead + "2\r\nok\r\n0\r\n",
         "Bad line end"},
    };
    // Twelve lines in three places add 36 cases to the 11 above. In a trailer the failure comes
    // after the zero chunk's line, so that line is relayed and the bad one is not.
    for (const auto& [line, failure] : lines) {
        cases.push_back({"request: " + line, "GET /r HTTP/1.1\r\n" + line + "\r\n\r\n", "", "", failure});
        cases.push_back({"reply: " + line, get, "HTTP/1.1 200 OK\r\n" + line + "\r\nContent-Length: 2\r\n\r\nok",
                         "", failure});
        cases.push_back({"trailer: " + line, get, chunked + "2\r\nok\r\n0\r\n" + line + "\r\n\r\n",
                         chunkedHead + "2\r\nok\r\n0\r\n", failure});
    }
    for (const Case& c : cases) {
        for (const Split split : kSplits) {
            SCOPED_TRACE(c.what + " " + nameOf(split));
            start(split);
            ConsoleCapture console;
            client(c.request);
            if (c.reply.empty()) {
                EXPECT_EQ(takeUpstream(), "");
                EXPECT_EQ(m_link.m_connects, 0);
            } else {
                // The request has to pass first, or the failure below could not be put down to the
                // reply.
                EXPECT_FALSE(m_core->hasFailed());
                EXPECT_EQ(takeUpstream(), "GET /r HTTP/1.1\r\n" + kProxy);
                server(c.reply);
            }
            EXPECT_NE(console.text().find(" : " + c.failure + " ***"), std::string::npos);
            EXPECT_TRUE(m_core->hasFailed());
            EXPECT_TRUE(m_link.m_closeWhenDrained);
            EXPECT_EQ(takeClient(), c.relayed);
            EXPECT_FALSE(exists(path("/r.cxi")));
        }
    }
}

TEST_F(CacheConversation, RequestsForwarded)
{
    for (const Split split : kSplits) {
        SCOPED_TRACE(nameOf(split));
        start(split);
        // An empty line before the request is skipped. The client's own X-HttpCache and
        // x-httpcache-host lines are dropped, whatever their case, so the upstream sees only the
        // ones added here.
        client(
            "\r\nPOST /p HTTP/1.1\r\nContent-Length: 5\r\nX-HttpCache: forged\r\nx-httpcache-host: evil\r\n"
            "\r\nhello");
        EXPECT_EQ(takeUpstream(), "POST /p HTTP/1.1\r\nContent-Length: 5\r\n" + kProxy + "hello");
        // Holds for the header block and for the body: each buffer sent upstream refers to a
        // memory block.
        EXPECT_TRUE(m_link.m_upstreamByReference);
        // The upstream may put an empty line before its status line too; it is not relayed.
        server("\r\nHTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
        EXPECT_EQ(takeClient(), "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n" + kProxy);
        EXPECT_EQ(m_core->queuedPairs(), 0u);
    }
}

TEST_F(CacheConversation, EntriesAndPeers)
{
    // A header file without status line is a miss.
    start(Split::kWhole);
    {
        // Written by hand, because a reply stored through the core would have its status line.
        std::ofstream(path("/e.cxi"), std::ios::binary) << "Content-Type: x\r\n";
        std::ofstream(path("/e"), std::ios::binary) << "body";
    }
    client("GET /e HTTP/1.1\r\n\r\n");
    EXPECT_EQ(takeUpstream(), "GET /e HTTP/1.1\r\n" + kProxy);

    // A body file cut after open: the short body, then the connection closes.
    start(Split::kWhole);
    store("/t", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabcdef");
    client("GET /t HTTP/1.1\r\n\r\n");
    // The header has been sent with a length of 6 and the range is queued, but the link reads the
    // file only in drain(): it then gets 2 bytes and reports the early end.
    ASSERT_EQ(truncate(path("/t").c_str(), 2), 0);
    drain();
    const std::string out = takeClient();
    EXPECT_EQ(out.substr(out.size() - 2), "ab");
    EXPECT_TRUE(m_link.m_closeWhenDrained);

    // A body file that grew after open: no byte beyond the announced length.
    start(Split::kWhole);
    store("/g", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
    client("GET /g HTTP/1.1\r\n\r\n");
    // The file now holds 8 bytes, but the range was fixed at 3 when the entry was opened.
    std::ofstream(path("/g"), std::ios::binary | std::ios::app) << "EXTRA";
    drain();
    const std::string grown = takeClient();
    EXPECT_EQ(grown.substr(grown.size() - 7), "\r\n\r\nabc");
    EXPECT_FALSE(m_link.m_closeWhenDrained);

    // A failed body write commits nothing, and the reply is still relayed whole.
    start(Split::kWhole);
    // Set after start(), so that only the writes of this reply fail.
    ArHttpCacheEntry::setWriteFunctionForTest([](int, const void*, size_t) -> ssize_t {
        errno = EIO;
        return -1;
    });
    client("GET /fw HTTP/1.1\r\n\r\n");
    server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    ArHttpCacheEntry::setWriteFunctionForTest(nullptr);
    EXPECT_FALSE(exists(path("/fw.cxi")));
    EXPECT_EQ(takeClient().substr(0, 15), "HTTP/1.1 200 OK");

    // No connector: the client connection closes.
    start(Split::kWhole);
    // Has to follow start(), which replaces the link and with it this flag.
    m_link.m_connectOk = false;
    {
        ConsoleCapture console;
        client("GET /z HTTP/1.1\r\n\r\n");
        EXPECT_NE(console.text().find("Cannot connect to server"), std::string::npos);
    }
    EXPECT_TRUE(m_link.m_closeWhenDrained);
    EXPECT_EQ(takeClient(), "");

    // The upstream ends mid-body, or the client goes: no entry, no open file.
    start(Split::kWhole);
    client("GET /mid HTTP/1.1\r\n\r\n");
    server("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    m_core->shutdown();
    // Neither the entry nor its temporary header file may be left from the 3 bytes that came.
    EXPECT_FALSE(exists(path("/mid.cxi")));
    EXPECT_FALSE(exists(path("/mid.cxi~")));

    start(Split::kWhole);
    store("/big", "HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n\r\n" + std::string(9000, 'b'));
    // Taken after storing, when no body file is open, so the difference below is the one being
    // sent.
    const size_t descriptors = openDescriptors();
    client("GET /big HTTP/1.1\r\n\r\n");
    EXPECT_EQ(openDescriptors(), descriptors + 1); // the body file being sent
    m_core->shutdown();
    // The connection's detach lets go of the range it holds.
    m_link.m_outcomes.clear();
    m_link.m_unacked.clear();
    EXPECT_EQ(m_core->queuedPairs(), 0u);
    EXPECT_EQ(openDescriptors(), descriptors);
    drain();

    // Mid-miss: the body being stored is dropped with its descriptor.
    start(Split::kWhole);
    client("GET /mid2 HTTP/1.1\r\n\r\n");
    server("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
    // The body file is open as soon as the reply's header block is complete, before any body byte.
    // The earlier count still serves, as no run leaves a file open.
    EXPECT_EQ(openDescriptors(), descriptors + 1);
    m_core->shutdown();
    EXPECT_EQ(openDescriptors(), descriptors);
    EXPECT_FALSE(exists(path("/mid2.cxi~")));
}

TEST_F(CacheConversation, UrlMapsFromReplies)
{
    start(Split::kWhole);
    // In this mode the reply names the key and URL maps lead later requests to it. The fixture's
    // destructor puts the mode back.
    setKeyMode(2);
    client("GET /media/a.flv HTTP/1.1\r\nCookie: sid=S1\r\n\r\n");
    // Each map is a pair of prefixes: /media/,/store/ turns /media/a.flv into /store/a.flv, the
    // key given by X-Kestra-Cache. The private map belongs to the session of the request, S1.
    server("HTTP/1.1 200 OK\r\nX-Kestra-Cache: /store/a.flv\r\nX-Kestra-Public-Map: /media/,/store/\r\n"
           "X-Kestra-Private-Map: /mine/,/store/S1/\r\nContent-Length: 2\r\n\r\nok");
    drain();
    takeClient();
    EXPECT_TRUE(exists(path("/store/a.flv.cxi")));
    // A request finds the key through the public map, and through its session's private map.
    client("GET /media/a.flv HTTP/1.1\r\n\r\n");
    drain();
    EXPECT_EQ(takeClient().substr(0, 15), "HTTP/1.1 200 OK");
    // Also empties the upstream bytes, the first request included, so the next comparison sees one
    // request alone.
    EXPECT_EQ(takeUpstream().find("GET /media/a.flv HTTP/1.1\r\n\r\n"), std::string::npos);
    // Session S2 has no map for /mine/, as that one was learned for S1, so the request goes
    // upstream.
    client("GET /mine/x HTTP/1.1\r\nCookie: a=1; sid=S2\r\n\r\n");
    EXPECT_EQ(takeUpstream(), "GET /mine/x HTTP/1.1\r\nCookie: a=1; sid=S2\r\n" + kProxy);
    // A reply without X-Kestra-Cache is never stored in this mode.
    server("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz");
    EXPECT_FALSE(exists(path("/mine/x")));
    {
        ConsoleCapture console;
        client("GET /q HTTP/1.1\r\n\r\n");
        // A map without a comma has no second prefix. That fails the reply and closes the client.
        server("HTTP/1.1 200 OK\r\nX-Kestra-Public-Map: nocomma\r\n\r\n");
        EXPECT_NE(console.text().find("Invalid X-Kestra-Public-Map value"), std::string::npos);
    }
    EXPECT_TRUE(m_link.m_closeWhenDrained);
}

// A standard client library reads what the client side sends: nginx's replies relayed, then
// the same replies from the cache, a 304 and a chunked reply and its hit.
TEST_F(CacheConversation, ClientBytesParseWithPythonHttpClient)
{
    start(Split::kWhole);
    client("GET /ten.txt HTTP/1.1\r\nHost: o\r\n\r\n");
    server(nginxreplies::kContentLength);
    drain();
    client("GET /ten.txt HTTP/1.1\r\nHost: o\r\n\r\n");
    drain();
    // The date is the one in the stored reply, so this request gets a 304 without a body.
    client("GET /ten.txt HTTP/1.1\r\nIf-Modified-Since: " + nginxreplies::kLastModified + "\r\n\r\n");
    drain();
    client("GET /lines.txt HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n");
    server(nginxreplies::kChunked);
    drain();
    client("GET /lines.txt HTTP/1.1\r\n\r\n");
    drain();
    // All five replies have to fit on one open connection, since the script reads them from a
    // single stream.
    EXPECT_FALSE(m_link.m_closeWhenDrained);
    const std::string bytesPath = m_root + "/client.bytes";
    std::ofstream(bytesPath, std::ios::binary) << takeClient();
    const std::string script = m_root + "/parse.py";
    // HTTPResponse asks its socket for nothing but makefile(), so a small class over the captured
    // bytes is enough. Each response starts where the one before stopped: a wrong length would
    // spoil the next status line or leave trailing bytes, and both change the printed text.
    std::ofstream(script) << R"PY(
import gzip, http.client, io, sys
data = open(sys.argv[1], 'rb').read()
class Sock:
    def __init__(self, f): self.f = f
    def makefile(self, *a, **k): return self.f
class Stream(io.BytesIO):
    def close(self): pass  # one connection carries every reply
f = Stream(data)
out = []
for method in ['GET'] * 5:
    r = http.client.HTTPResponse(Sock(f), method=method)
    r.begin()
    body = r.read()
    if r.getheader('Content-Encoding') == 'gzip':
        body = gzip.decompress(body)
    out.append('%d %d %s' % (r.status, len(body), body[:10].decode().replace('\n', '|')))
if f.read():
    out.append('trailing bytes')
print(';'.join(out))
)PY";
    // Error output is joined in, so that a Python traceback appears in the failure message.
    const std::string command = "/usr/bin/python3 " + script + " " + bytesPath + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string printed;
    char buffer[512];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        printed.append(buffer, n);
    // The exit status is checked as well, because the script ends with an error when a reply does
    // not parse.
    EXPECT_EQ(pclose(pipe), 0) << printed;
    // Status, body length after unpacking and the first ten characters of each reply, with "|" for
    // a line end: "1|2|3|4|5|" is five lines of one digit.
    EXPECT_EQ(printed,
              "200 10 0123456789;200 10 0123456789;304 0 ;200 1492 1|2|3|4|5|;200 1492 1|2|3|4|5|\n");
}

} // namespace
