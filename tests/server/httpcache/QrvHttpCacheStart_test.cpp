// The service root's start steps on their own: port texts, listener options, the HttpCache.xml
// settings with their console fallbacks, connectors, key modes, and the jobs and engine order
// of startPools, shutdown, threadPoolGC and socketGC.
#include "server/httpcache/QrvHttpCache.h"

#include "server/common/QrvConstants.h"
#include "server/httpcache/ArHttpCacheConnector.h"
#include "server/httpcache/ArHttpCacheProtocol.h"
#include "shared_arserver/ArProcessMessagePool.h"
#include "tests/server/EnvScope.h"
#include "tests/server/httpcache/ConsoleCapture.h"
#include "tests/util/core/ReportCapture.h"
#include "tests/util/net/ConnectionPeers.h"
#include "util/core/ArConfig.h"
#include "util/core/MessageIds.h"
#include "util/log/NTEventLogger.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A service root whose engine steps are replaced: starts, stops, trims and sweeps are recorded in
// call order and give what the test has set, so the sequences can be compared without real
// engines.
class TestCache : public QrvHttpCache {
public:
    void installSignals() override {}
    // Writes into the parameter map that readParameters works from; a key that is never set stands
    // for an option that was not given.
    void setParam(const char16_t* key, const char16_t* value) { m_params[ArString(key)] = ArString(value); }
    void setRunning(int n) { m_running.store(n); }
    // The root leaves the block pools to the process's end; a test gives them back.
    void deletePools()
    {
        // The pointers are cleared after the delete, so a second call does nothing.
        delete m_smallPool;
        delete m_largePool;
        delete m_segmentsPool;
        m_smallPool = m_largePool = nullptr;
        m_segmentsPool = nullptr;
    }
    // Pretends every engine exists; the test decides what each start gives and records calls.
    void fakeEngines()
    {
        // The engine pointers are the cache's own address under foreign types. They serve only as
        // non-null marks and must never be dereferenced, which holds as long as the engine steps
        // go through the overrides below. Tests call dropEngines before the cache is destroyed.
        m_protocol = reinterpret_cast<ArHttpCacheProtocol*>(this);
        m_normalConnector = reinterpret_cast<ArHttpCacheConnector*>(this);
        m_secureConnector = reinterpret_cast<ArHttpCacheConnector*>(this);
    }
    void dropEngines()
    {
        m_protocol = nullptr;
        m_normalConnector = nullptr;
        m_secureConnector = nullptr;
    }
    std::vector<std::string> calls;
    // Engines are numbered 0 to 2, so -1 lets every start succeed.
    int failingStart = -1;
    int cpu = 50;
    // One pair of timeout and force per sweepEngine call, in the order of the calls.
    std::vector<std::pair<int, int>> sweeps;
    // Every listening address as registered; opened for real only with openListeners.
    struct Listener {
        std::string host;
        int port;
        bool secure;
        // Lets a whole vector of listeners be compared in one check.
        bool operator==(const Listener&) const = default;
    };
    std::vector<Listener> listeners;
    bool openListeners = false;

protected:
    bool listenOn(const ArString& host, int port, bool secure, ArHttpCacheProtocol* protocol) override
    {
        // Recorded before anything is opened, so the list also holds addresses that are refused
        // later. Without openListeners the call reports success and touches no socket.
        listeners.push_back({host.toUTF8().c_str(), port, secure});
        return openListeners ? QrvHttpCache::listenOn(host, port, secure, protocol) : true;
    }
    bool startEngine(int which) override
    {
        calls.push_back("start" + std::to_string(which));
        return which != failingStart;
    }
    void stopEngine(int which) override { calls.push_back("stop" + std::to_string(which)); }
    int cpuUsageForGC() override { return cpu; }
    void trimEngine(int which) override { calls.push_back("trim" + std::to_string(which)); }
    void sweepEngine(int which, int timeout, int force) override
    {
        calls.push_back("sweep" + std::to_string(which));
        sweeps.emplace_back(timeout, force);
    }
};

// Parses XML text by way of a temporary file, because processFile takes a path. The result is an
// empty pointer if the file cannot be made.
ArConfigNodePtr parse(const std::string& xml)
{
    // mkstemp writes the chosen name into this array, so it has to be writable.
    char path[] = "/tmp/httpcachexmlXXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return ArConfigNodePtr();
    close(fd);
    // The unnamed stream is closed at the end of this statement, so the text is on disk before
    // processFile reads it.
    std::ofstream(path) << xml;
    ArConfigNodePtr root = ArConfig::processFile(ArString(path), true);
    std::remove(path);
    return root;
}

TEST(QrvHttpCacheStart, ParsePortText)
{
    struct Case {
        const char16_t* text;
        int expectedPort;
        const char* expectedHost;
        bool reported;
    };
    // The port follows a colon, so "9000" alone is a host and the port stays at the default 8080.
    // A negative number keeps its sign: ":-8443" gives -8443.
    const Case cases[] = {
        {u"", 8080, "", false},
        {u":9000", 9000, "", false},
        {u"9000", 8080, "9000", false},
        {u"h:9000", 9000, "h", false},
        {u":-8443", -8443, "", false},
        {u"a,b", 8080, "a,b", true},
        {u"a b", 8080, "a b", true},
        // A port part that is no number in range keeps the default instead of a stray port.
        {u"h:abc", 8080, "h:abc", true},
        {u"h:18081:5", 8080, "h:18081:5", true},
        {u"h:65536", 8080, "h:65536", true},
        {u"h:", 8080, "h:", true},
        {u"h:65535", 65535, "h", false},
    };
    for (const Case& c : cases) {
        ReportCapture capture;
        // The text goes in whole and comes back as the host: "h:9000" leaves "h". When the port is
        // rejected the text is not cut, so "h:65536" stays as it is and the port is 8080.
        ArString text(c.text);
        EXPECT_EQ(c.expectedPort, QrvHttpCache::parsePortText(text, 8080))
            << ArString(c.text).toUTF8().c_str();
        EXPECT_STREQ(c.expectedHost, text.toUTF8().c_str());
        bool seen = false;
        for (const auto& e : capture.events())
            seen = seen || e.id == msgid::kUpstreamPortDefaulted;
        EXPECT_EQ(c.reported, seen) << ArString(c.text).toUTF8().c_str();
    }
}

TEST(QrvHttpCacheStart, PortTextsThatCannotServeAreRefused)
{
    using Use = QrvHttpCache::PortUse;
    struct Case {
        const char16_t* text;
        Use use;
        const char* problem; // a part of the refusal; null: accepted
    };
    // The port part is everything after the first colon, so "host:18081:5" is refused for
    // "18081:5". A number of twenty digits counts as out of range and does not wrap into a valid
    // port. For a listener 0 is accepted but "-0" is not.
    const Case cases[] = {
        // Accepted: empty (the default), no port part (a host; for an upstream: disabled), and
        // numbers in range, a listener also taking 0 and a negative number for TLS.
        {u"", Use::kListener, nullptr},
        {u"", Use::kUpstream, nullptr},
        {u"9000", Use::kListener, nullptr},
        {u"upstream.example", Use::kUpstream, nullptr},
        {u"127.0.0.1:0", Use::kListener, nullptr},
        {u":65535", Use::kListener, nullptr},
        {u"h:-1", Use::kListener, nullptr},
        {u"h:-65535", Use::kListener, nullptr},
        {u"h:080", Use::kListener, nullptr},
        {u"127.0.0.1:1", Use::kUpstream, nullptr},
        {u"127.0.0.1:65535", Use::kUpstream, nullptr},
        // Refused.
        {u"127.0.0.1:abc", Use::kListener, "the port \"abc\" is not a number"},
        {u"127.0.0.1:abc", Use::kUpstream, "the port \"abc\" is not a number"},
        {u"host:18081:5", Use::kUpstream, "the port \"18081:5\" is not a number"},
        {u"h:", Use::kListener, "the port \"\" is not a number"},
        {u"h:+80", Use::kListener, "is not a number"},
        {u"h:-", Use::kListener, "is not a number"},
        {u"h:8o", Use::kUpstream, "is not a number"},
        {u"h:65536", Use::kListener, "the port 65536 is out of range (0 to 65535, or -1 to -65535 for TLS)"},
        {u"h:99999999999999999999", Use::kListener, "out of range"},
        {u"h:-65536", Use::kListener, "out of range"},
        {u"h:-0", Use::kListener, "out of range"},
        {u"h:0", Use::kUpstream, "the port 0 is out of range (1 to 65535)"},
        {u"h:-8080", Use::kUpstream, "out of range (1 to 65535)"},
        {u"h:65536", Use::kUpstream, "out of range (1 to 65535)"},
        {u"h:80,81", Use::kListener, "a blank or a comma"},
        {u"h:80 81", Use::kUpstream, "a blank or a comma"},
    };
    for (const Case& c : cases) {
        const std::string text = ArString(c.text).toUTF8().c_str();
        const std::string problem = QrvHttpCache::portTextProblem(ArString(c.text), c.use).toUTF8().c_str();
        // Accepted texts must give an empty problem; for refused ones a fragment is enough, so a
        // case fixes only the wording it cares about.
        if (c.problem == nullptr)
            EXPECT_EQ("", problem) << text;
        else
            EXPECT_NE(std::string::npos, problem.find(c.problem)) << text << ": " << problem;
    }
}

TEST(QrvHttpCacheStart, StartChecksEachPortTextNamingItsSource)
{
    struct Case {
        const char16_t* plain; // null: option not given
        const char16_t* tls;
        const char* normal; // ServerPort texts; null: none
        const char* secure;
        const char* message; // null: accepted
    };
    // The first refused text decides the message, which opens with the option or the ServerPort
    // type and then quotes the text. Both listener texts empty, as in the first case, are
    // accepted.
    const Case cases[] = {
        {u"", u"", "127.0.0.1:81", nullptr, nullptr},
        {u"127.0.0.1:0", nullptr, "upstream.example", "s:443", nullptr},
        {u"127.0.0.1:abc", nullptr, "127.0.0.1:81", nullptr,
         "-httpnport \"127.0.0.1:abc\": the port \"abc\" is not a number"},
        {u":8080", u":-70000", "127.0.0.1:81", nullptr,
         "-httpsport \":-70000\": the port -70000 is out of range"},
        {u":8080", nullptr, "127.0.0.1:abc", nullptr,
         "ServerPort type=normal \"127.0.0.1:abc\": the port \"abc\" is not a number"},
        {u":8080", nullptr, "n:81", "host:18081:5", "ServerPort type=secure \"host:18081:5\": the port"},
    };
    for (const Case& c : cases) {
        TestCache cache;
        if (c.plain != nullptr)
            cache.setParam(QrvConstants::kParamHttpnPort, c.plain);
        if (c.tls != nullptr)
            cache.setParam(QrvConstants::kParamHttpsPort, c.tls);
        // Has to run before checkPortTexts, as it takes the listener texts from the parameters;
        // readCacheSettings below does the same for the upstream texts.
        cache.readParameters();
        std::string ports;
        if (c.normal != nullptr)
            ports += std::string("<ServerPort type=\"normal\">") + c.normal + "</ServerPort>";
        if (c.secure != nullptr)
            ports += std::string("<ServerPort type=\"secure\">") + c.secure + "</ServerPort>";
        const ArConfigNodePtr root = parse("<Root><ServerPortList>" + ports + "</ServerPortList></Root>");
        ASSERT_TRUE(root);
        // The XML has only the port list, so the fallbacks for the other settings write to the
        // console; the capture keeps them out of the test output.
        ConsoleCapture console;
        cache.readCacheSettings(root);
        // Stays empty unless checkPortTexts throws, so an empty text means that every port text
        // was accepted.
        std::string message;
        try {
            cache.checkPortTexts();
        } catch (const ArException& e) {
            message = e.message().toUTF8().c_str();
        }
        // A search backwards from position 0 can only match at the start, so a refusal must begin
        // with the expected text while its end is left open.
        if (c.message == nullptr)
            EXPECT_EQ("", message);
        else
            EXPECT_EQ(0u, message.rfind(c.message, 0)) << message;
    }
}

TEST(QrvHttpCacheStart, ListenerOptions)
{
    {
        // With neither listener option given there is nothing to serve, and readParameters throws.
        TestCache cache;
        EXPECT_THROW(cache.readParameters(), ArException);
    }
    {
        TestCache cache;
        cache.setParam(QrvConstants::kParamHttpsPort, u"127.0.0.1:9443");
        EXPECT_NO_THROW(cache.readParameters());
        // One listener option is enough; the text of the other stays empty.
        EXPECT_TRUE(cache.getPlainListenerText().isEmpty());
        EXPECT_STREQ("127.0.0.1:9443", cache.getTlsListenerText().toUTF8().c_str());
        EXPECT_STREQ("_defaultRoot_", cache.getAdaptorName().toUTF8().c_str());
        // The instance name ends in the low 32 bits of the object's address, printed as a signed
        // number: low bits of 0xFFFFFFF0 would appear as -16.
        const int low = static_cast<int32_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&cache)));
        EXPECT_EQ(ArString(u"_defaultRoot_[") + ArString::fromInt(low) + ArString(u"]"),
                  cache.getInstanceName());
        EXPECT_STREQ("NotSet", cache.getName().toUTF8().c_str());
    }
    {
        TestCache cache;
        cache.setParam(QrvConstants::kParamHttpnPort, u":9000");
        cache.setParam(QrvConstants::kParamName, u"edge1");
        cache.readParameters();
        // A given name becomes the instance name as it stands, without the address suffix.
        EXPECT_STREQ("edge1", cache.getInstanceName().toUTF8().c_str());
    }
}

// A configuration folder holding the default adaptor's Adaptor.xml, for a real protocol.
class AdaptorFolder {
public:
    AdaptorFolder()
    {
        char pattern[] = "/tmp/httpcacheadaptorXXXXXX";
        const char* made = mkdtemp(pattern);
        m_path = made != nullptr ? made : "/tmp";
        ::mkdir((m_path + "/_defaultRoot_").c_str(), 0700);
        // Written by an unnamed stream that closes at once, so the file is complete before
        // makeProtocol is called.
        std::ofstream(m_path + "/_defaultRoot_/Adaptor.xml") << "<Root><SSL><SSLServerCtx/></SSL></Root>\n";
    }
    ~AdaptorFolder() { std::system(("rm -rf '" + m_path + "'").c_str()); }
    // The caller owns the result; the tests hold it in a unique_ptr.
    ArHttpCacheProtocol* makeProtocol()
    {
        return new ArHttpCacheProtocol(ArString(m_path.c_str()), ArString(u"i"), ArString(u"_defaultRoot_"),
                                       ArString(), ArString(u"localhost"), nullptr, nullptr, 0);
    }

private:
    std::string m_path;
};

TEST(QrvHttpCacheStart, BothListenersAreAlwaysRegistered)
{
    using Listener = TestCache::Listener;
    struct Case {
        const char16_t* plain; // null: option not given
        const char16_t* tls;
        std::vector<Listener> expected;
        int plainPort;
        int tlsPort;
    };
    // An option that is missing still gets its listener, on 8080 or 8443. The sign decides on TLS,
    // not the option: "h:-9000" as the plain option registers port 9000 as secure, while "9001" as
    // the TLS option is a host on the default port without TLS.
    const Case cases[] = {
        {nullptr, u"127.0.0.1:9443", {{"", 8080, false}, {"127.0.0.1", 9443, false}}, 8080, 9443},
        {u":9000", nullptr, {{"", 9000, false}, {"", 8443, false}}, 9000, 8443},
        {u":9000", u":-9443", {{"", 9000, false}, {"", 9443, true}}, 9000, 9443},
        {u"h:-9000", u"9001", {{"h", 9000, true}, {"9001", 8443, false}}, 9000, 8443},
    };
    // Declared before the protocols so that the folder outlives them.
    AdaptorFolder folder;
    for (const Case& c : cases) {
        TestCache cache;
        if (c.plain != nullptr)
            cache.setParam(QrvConstants::kParamHttpnPort, c.plain);
        if (c.tls != nullptr)
            cache.setParam(QrvConstants::kParamHttpsPort, c.tls);
        cache.readParameters();
        std::unique_ptr<ArHttpCacheProtocol> protocol(folder.makeProtocol());
        // Besides calling listenOn for each address, this stores the two ports in the protocol,
        // without their sign.
        cache.registerListeners(protocol.get());
        EXPECT_EQ(c.expected, cache.listeners) << (c.plain ? ArString(c.plain).toUTF8().c_str() : "-");
        EXPECT_EQ(c.plainPort, protocol->getPlainListenPort());
        EXPECT_EQ(c.tlsPort, protocol->getTlsListenPort());
    }
}

// Without a server TLS context the listener side refuses the secure record; the plain one
// serves on.
TEST(QrvHttpCacheStart, NegativePortRegistersASecureListenerThatIsRefused)
{
    AdaptorFolder folder;
    std::unique_ptr<ArHttpCacheProtocol> protocol(folder.makeProtocol());
    // The port is picked up front because a secure listener needs a negative number, and 0 has no
    // negative form to ask the system for a free port.
    const int securePort = netpeers::freePort(SOCK_STREAM);
    TestCache cache;
    // The listeners have to reach the real protocol here, as the refusal comes from its init and
    // not from the registration.
    cache.openListeners = true;
    cache.setParam(QrvConstants::kParamHttpnPort, u"127.0.0.1:0");
    cache.setParam(QrvConstants::kParamHttpsPort,
                   (ArString(u"127.0.0.1:-") + ArString::fromInt(securePort)).c_str());
    cache.readParameters();
    ReportCapture capture;
    cache.registerListeners(protocol.get());
    // Both records are still present at this point; the secure one is dropped only during init.
    ASSERT_EQ(2u, protocol->getListeners().size());
    EXPECT_FALSE(protocol->getListeners()[0]->isSecure());
    EXPECT_TRUE(protocol->getListeners()[1]->isSecure());
    EXPECT_EQ(securePort, protocol->getListeners()[1]->getPort());
    EXPECT_EQ(securePort, protocol->getTlsListenPort());

    // Few overflow buckets: the engine's stop holds every bucket lock at once, beyond what the
    // thread sanitizer's lock tracking takes with the default count.
    ASSERT_TRUE(protocol->init(2, 4, 1, 64, 4, 0));
    // Exactly one report is expected, and its second parameter is the refused port without the
    // minus sign.
    const auto refused = capture.eventsWithId(msgid::kSecureListenerWithoutTls);
    ASSERT_EQ(1u, refused.size());
    ASSERT_EQ(2u, refused[0].params.size());
    EXPECT_EQ(ArString::fromInt(securePort), ArString(refused[0].params[1].c_str()));
    // Losing the secure listener does not fail init; the plain one remains.
    ASSERT_EQ(1u, protocol->getListeners().size());
    EXPECT_FALSE(protocol->getListeners()[0]->isSecure());
    EXPECT_TRUE(protocol->stop());
}

TEST(QrvHttpCacheStart, MakeConnectorWithoutPortIsDisabled)
{
    // A text without a port disables the upstream whether or not TLS is asked for: no connector is
    // made and an event says so.
    for (bool tls : {true, false}) {
        ReportCapture capture;
        EXPECT_EQ(nullptr, QrvHttpCache::makeConnector(ArString(u"upstream.example"), tls));
        bool seen = false;
        for (const auto& e : capture.events())
            seen = seen || e.id == msgid::kUpstreamPortDisabled;
        EXPECT_TRUE(seen);
    }
    // With a port the text is split into host and number, and the caller owns the connector.
    ArHttpCacheConnector* connector = QrvHttpCache::makeConnector(ArString(u"127.0.0.1:81"), false);
    ASSERT_NE(nullptr, connector);
    EXPECT_STREQ("127.0.0.1", connector->getHost().c_str());
    EXPECT_EQ(81, connector->getPort());
    delete connector;
}

// One settings text with what it must lead to. The lines are fragments of the console output, and
// their number must equal the number of lines printed, so an unexpected fallback fails the case
// too.
struct SettingsCase {
    const char* body;
    std::vector<std::string> lines;
    int cacheMode;
    int secureMode;
    int keyMode;
};

TEST(QrvHttpCacheStart, CacheSettingsAndTheirFallbacks)
{
    const std::string ports =
        "<ServerPortList><ServerPort type=\"normal\">127.0.0.1:81</ServerPort></ServerPortList>";
    const std::string full =
        "<HostName>h</HostName>" + ports + "<Secure>false</Secure><CacheDir>c</CacheDir>";
    // The empty body draws all five fallback lines. A port of unknown type draws two, because the
    // list then counts as having no ports. Values are case-sensitive: "True" is an invalid secure
    // mode, and "Normal" is an invalid cache mode that switches the cache off with mode 0.
    const SettingsCase cases[] = {
        {"",
         {"No HttpCache hostname defined", "No HttpCache server ports defined",
          "Invalid HttpCache secure mode", "No HttpCache folder defined", "No HttpCache mode defined"},
         1,
         0,
         1},
        {"<ServerPortList><ServerPort type=\"other\">x:1</ServerPort></ServerPortList>",
         {"Invalid ServerPort type", "No HttpCache server ports defined"},
         1,
         0,
         1},
        {"<Secure>True</Secure>", {"Invalid HttpCache secure mode"}, 1, 0, 1},
        {"<Secure>as-host-nsecure</Secure>", {}, 1, 2, 1},
        {"<CacheMode>Normal</CacheMode>", {"Invalid HttpCache mode. Disabling cache"}, 0, 0, 0},
        {"<CacheMode>kestra-ro</CacheMode>", {"No HttpCache session defined"}, 4, 0, 2},
        {"<CacheMode>read-only</CacheMode>", {}, 2, 0, 1},
        {"<CacheMode>kestra</CacheMode><CacheSession>S</CacheSession>", {}, 3, 0, 2},
    };
    for (const SettingsCase& c : cases) {
        std::string body = c.body;
        // Every case but the first starts from complete settings and overrides one.
        if (!body.empty()) {
            // Copies each element that the case does not set from the complete settings, so a case
            // is reported only for what it changes.
            for (const char* key : {"HostName", "ServerPortList", "Secure", "CacheDir"}) {
                if (body.find(std::string("<") + key + ">") != std::string::npos)
                    continue;
                const size_t at = full.find(std::string("<") + key + ">");
                // The 3 covers "</" and ">": for Secure the closing tag is 6 + 3 = 9 characters
                // long.
                const size_t end = full.find(std::string("</") + key + ">") + std::string(key).size() + 3;
                body += full.substr(at, end - at);
            }
            if (body.find("<CacheMode>") == std::string::npos)
                body += "<CacheMode>normal</CacheMode>";
        }
        TestCache cache;
        const ArConfigNodePtr root = parse("<Root><HttpCache>" + body + "</HttpCache></Root>");
        ASSERT_TRUE(root);
        ConsoleCapture console;
        cache.readCacheSettings(root);
        // Reading the text also ends the capture, so messages from the checks below reach the real
        // output.
        const std::string out = console.text();
        size_t count = 0;
        // Counts the openings of the failure lines. The closing stars are followed by a line end
        // and not by a blank, so they do not match.
        for (size_t at = out.find("*** "); at != std::string::npos; at = out.find("*** ", at + 1))
            ++count;
        EXPECT_EQ(c.lines.size(), count) << body << "\n" << out;
        for (const std::string& line : c.lines)
            EXPECT_NE(std::string::npos, out.find(line)) << body;
        if (!c.lines.empty()) {
            EXPECT_NE(std::string::npos, out.find("Exception at server/httpcache/QrvHttpCache.cpp:")) << out;
        }
        EXPECT_EQ(c.cacheMode, cache.getCacheMode()) << body;
        EXPECT_EQ(c.secureMode, cache.getSecureMode()) << body;
        // The key mode follows from the cache mode: 1 and 2 give 1, 3 and 4 give 2, and 0 stays 0.
        EXPECT_EQ(c.keyMode, QrvHttpCache::keyModeOf(cache.getCacheMode())) << body;
    }
}

TEST(QrvHttpCacheStart, DefaultsAndServerPorts)
{
    TestCache cache;
    // The settings stand directly under the root here, without an HttpCache element, and are read
    // all the same. Host name, folder and session are left out to show their defaults.
    const ArConfigNodePtr root = parse(
        "<Root><ServerPortList><ServerPort type=\"secure\">s:2</ServerPort><ServerPort type=\"normal\">n:1"
        "</ServerPort><ServerPort type=\"normal\">n:3</ServerPort></ServerPortList>"
        "<Secure>as-host-nsecure</Secure><CacheMode>kestra</CacheMode></Root>");
    ConsoleCapture console;
    cache.readCacheSettings(root);
    // Of two ports of the same type the later one wins, so n:3 replaces n:1.
    EXPECT_STREQ("n:3", cache.getNormalServerPort().toUTF8().c_str());
    EXPECT_STREQ("s:2", cache.getSecureServerPort().toUTF8().c_str());
    EXPECT_STREQ("localhost", cache.getHostName().toUTF8().c_str());
    EXPECT_STREQ("cache/http", cache.getCacheDir().toUTF8().c_str());
    EXPECT_STREQ("KESTRASESSION", cache.getSessionCookie().toUTF8().c_str());
    EXPECT_TRUE(cache.isSecurePlain());
}

TEST(QrvHttpCacheStart, StartPoolsStopsAtTheFirstFailureAndShutdownOrder)
{
    // The number is the engine whose start fails; -1 is the run in which all of them start.
    for (int failing : {0, 1, 2, -1}) {
        TestCache cache;
        cache.fakeEngines();
        cache.failingStart = failing;
        EXPECT_EQ(failing < 0, cache.startPools());
        // The failing start is itself recorded: if engine 1 fails, the calls are start0 and
        // start1, which makes 2, and engine 2 is never tried.
        const size_t expected = failing < 0 ? 3 : static_cast<size_t>(failing) + 1;
        EXPECT_EQ(expected, cache.calls.size());
        cache.calls.clear();
        // Shutdown stops all three engines in the same order, even those whose start failed or was
        // never tried.
        cache.shutdown();
        EXPECT_EQ((std::vector<std::string>{"stop0", "stop1", "stop2"}), cache.calls);
        cache.dropEngines();
    }
}

TEST(QrvHttpCacheStart, ThreadPoolGCConditions)
{
    struct Case {
        int running;
        bool overloaded;
        int cpu;
        bool trims;
    };
    // Trimming needs something running and, besides that, either an overload or a CPU use below
    // 10: 9 trims and 10 does not. With nothing running even an overload trims nothing.
    const Case cases[] = {{0, true, 0, false},
                          {1, false, 50, false},
                          {1, true, 50, true},
                          {1, false, 9, true},
                          {1, false, 10, false}};
    for (const Case& c : cases) {
        TestCache cache;
        cache.fakeEngines();
        cache.setRunning(c.running);
        cache.setOverloaded(c.overloaded);
        cache.cpu = c.cpu;
        cache.threadPoolGC();
        // A run that trims reaches all three engines, so the count is either 3 or 0.
        EXPECT_EQ(c.trims ? 3u : 0u, cache.calls.size()) << c.running << c.overloaded << c.cpu;
        cache.setRunning(0);
        cache.dropEngines();
    }
}

TEST(QrvHttpCacheStart, SocketGCUsesDefaultsOnEveryEngine)
{
    TestCache cache;
    cache.fakeEngines();
    cache.socketGC();
    EXPECT_EQ((std::vector<std::string>{"sweep0", "sweep1", "sweep2"}), cache.calls);
    // With no server configuration loaded the timeout is 60 and the force value 1024.
    for (const auto& sweep : cache.sweeps)
        EXPECT_EQ(std::make_pair(60, 1024), sweep);
    cache.dropEngines();
}

// Loads `serverXml` as the cache's Server.xml (through AR_CONF_FILE, in a temporary folder).
class ServerXml {
public:
    ServerXml() : m_env("AR_CONF_FILE")
    {
        char pattern[] = "/tmp/httpcacheconfXXXXXX";
        const char* made = mkdtemp(pattern);
        m_folder = made != nullptr ? made : "/tmp";
        m_path = m_folder + "/Server.xml";
        ::setenv("AR_CONF_FILE", m_path.c_str(), 1);
    }
    ~ServerXml() { std::system(("rm -rf '" + m_folder + "'").c_str()); }
    bool load(QrvHttpCache& cache, const std::string& serverBody)
    {
        // Opening the file truncates it, so each load replaces the settings of the one before.
        std::ofstream(m_path) << "<Root><Server>" << serverBody << "</Server></Root>";
        return cache.getServerConfig().load(ArString());
    }

private:
    EnvScope m_env;
    std::string m_folder;
    std::string m_path;
};

TEST(QrvHttpCacheStart, SocketGCReadsItsSettingsOnEveryRun)
{
    ServerXml xml;
    TestCache cache;
    cache.fakeEngines();
    ASSERT_TRUE(xml.load(cache, "<ResourceLimits><SocketTimeOut>30</SocketTimeOut>"
                                "<ForceSocketGC>5</ForceSocketGC></ResourceLimits>"));
    cache.socketGC();
    // The timeout inside the HttpCache element is used for this run, while the force value still
    // comes from the general limits.
    ASSERT_TRUE(xml.load(cache, "<ResourceLimits><HttpCache><SocketTimeOut>7</SocketTimeOut></HttpCache>"
                                "<ForceSocketGC>9</ForceSocketGC></ResourceLimits>"));
    cache.socketGC();
    // Two runs over three engines give six sweeps, so index 3 is the first sweep of the second
    // run. It shows the new values, which a value kept from the first run would not.
    ASSERT_EQ(6u, cache.sweeps.size());
    EXPECT_EQ(std::make_pair(30, 5), cache.sweeps[0]);
    EXPECT_EQ(std::make_pair(7, 9), cache.sweeps[3]);
    cache.dropEngines();
}

TEST(QrvHttpCacheStart, CreatePoolsMakesTheFourPools)
{
    ServerXml xml;
    TestCache cache;
    ASSERT_TRUE(xml.load(cache, "<ResourceLimits><MessageCache/></ResourceLimits>"));
    // The message pool belongs to the whole process. The slot is emptied first, so whatever is
    // found in it after createPools was installed by that call.
    ArMessagePool* previous = ArProcessMessagePool::replaceForTest(nullptr);
    cache.createPools();
    // Puts the earlier pool back and hands over the new one, which the test now owns and deletes.
    ArMessagePool* installed = ArProcessMessagePool::replaceForTest(previous);
    EXPECT_NE(nullptr, installed);
    EXPECT_NE(nullptr, cache.getSmallMemoryPool());
    EXPECT_NE(nullptr, cache.getLargeMemoryPool());
    EXPECT_NE(nullptr, cache.getSegmentsPool());
    delete installed;
    cache.deletePools();
}

TEST(QrvHttpCacheStart, LoggingSettings)
{
    struct Case {
        const char* logging;
        bool utc;
        const char* terminator;
    };
    // Both GMT and utc select UTC, and no time setting means local time. The terminator is CRLF
    // when none is given, and a value such as "x" leaves it empty.
    const Case cases[] = {{"<Time>GMT</Time>", true, "\r\n"},
                          {"<Time>utc</Time><TerminatingCharacters>LF</TerminatingCharacters>", true, "\n"},
                          {"<TerminatingCharacters>CRLF</TerminatingCharacters>", false, "\r\n"},
                          {"<TerminatingCharacters>x</TerminatingCharacters>", false, ""}};
    NTEventLogger* logger = NTEventLogger::instance();
    // The logger is one instance for the process, so its settings are saved here and put back
    // after the last case.
    const bool wasUtc = logger->useUTC();
    const ArString wasTerminator = logger->logService().lineTerminator();
    for (const Case& c : cases) {
        ServerXml xml;
        TestCache cache;
        ASSERT_TRUE(xml.load(cache, std::string("<Logging>") + c.logging +
                                        "<Diagnostic><Enable>false</Enable>"
                                        "</Diagnostic></Logging>"));
        cache.applyLoggingSettings();
        EXPECT_EQ(c.utc, logger->useUTC()) << c.logging;
        EXPECT_STREQ(c.terminator, logger->logService().lineTerminator().toUTF8().c_str()) << c.logging;
        // Stopped in every round, so the next case does not apply its settings to a service still
        // running from this one.
        logger->stopLogService();
    }
    logger->setUseUTC(wasUtc);
    logger->setLineTerminator(wasTerminator);
}

} // namespace
