// The listener protocol's connection callbacks on a recording transport, its connector choice
// and the callbacks of an empty cookie.
#include "server/httpcache/ArHttpCacheProtocol.h"

#include "server/ArNullTransport.h"
#include "server/httpcache/ArChannel.h"
#include "server/httpcache/ArHttpCacheConnector.h"
#include "shared_arserver/ArMessage.h"
#include "tests/server/common/TransportFakes.h"
#include "tests/server/httpcache/RecordingTransport.h"
#include "tests/util/core/ReportCapture.h"
#include "util/core/ArBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Owns one folder on disk. As a fixture member it is made before SetUp() runs and removed after
// the test body's locals, the protocols included, are gone.
class TempFolder {
public:
    TempFolder()
    {
        // mkdtemp() writes the generated name over the X's in place, so the pattern has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/protocolXXXXXX";
        const char* made = mkdtemp(pattern);
        m_path = made != nullptr ? made : "";
    }
    ~TempFolder() { std::system(("rm -rf '" + m_path + "'").c_str()); }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// A protocol over a temporary configuration folder whose listening ports and transports the
// test decides.
class TestProtocol : public ArHttpCacheProtocol {
public:
    // Both root names match the subfolder that ProtocolTest::SetUp() creates; over a folder
    // without it isConfigLoaded() is false, as the last ProtocolTest case expects.
    TestProtocol(const std::string& folder, ArHttpCacheConnector* normal, ArHttpCacheConnector* secure,
                 int mode)
        : ArHttpCacheProtocol(ArString(folder), ArString(u"_defaultRoot_"), ArString(u"_defaultRoot_"),
                              ArString(u"KESTRASESSION"), ArString(u"localhost"), normal, secure, mode)
    {
    }
    // The answer of connectionPort() for any connection id; a test sets it before asking for a
    // connector.
    int port = 0;
    int made = 0;
    std::vector<bool> madeSecure;
    // A reference kept beside the channel's own, so the recorded calls can still be read after the
    // disconnect.
    RecordingTransportPtr last;

protected:
    int connectionPort(unsigned) override { return port; }
    // Called from whichever thread delivers the first data. Nothing here locks, so a test with a
    // second thread joins it before reading these fields.
    ArTransportPtr makeTransport(bool secure) override
    {
        ++made;
        madeSecure.push_back(secure);
        last.reset(new RecordingTransport);
        return last;
    }
};

class ProtocolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string adaptor = m_folder.path() + "/_defaultRoot_";
        ASSERT_EQ(0, mkdir(adaptor.c_str(), 0700));
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before a test builds its protocol.
        std::ofstream(adaptor + "/Adaptor.xml") << "<Root><SSL><SSLServerCtx></SSLServerCtx></SSL></Root>\n";
    }
    TempFolder m_folder;
};

ArBuffer someBytes()
{
    return transportfakes::bufferOf("GET / HTTP/1.1\r\n");
}

TEST_F(ProtocolTest, ChannelGetsTheRealTransportOnceOnFirstData)
{
    TestProtocol protocol(m_folder.path(), nullptr, nullptr, 0);
    ASSERT_TRUE(protocol.isConfigLoaded());
    ArObjectPtr cookie, context;
    ArMessagePtr message;
    // The cookie comes back holding a channel with a placeholder transport; id 42 and the secure
    // flag wait there until a real transport is made.
    protocol.onConnect(cookie, 42, context, true, message);
    auto* channel = dynamic_cast<ArChannel*>(cookie.get());
    ASSERT_NE(nullptr, channel);
    EXPECT_TRUE(channel->isSecure());
    EXPECT_TRUE(channel->transport()->isNull());
    EXPECT_TRUE(protocol.onConnectionReady(cookie));
    EXPECT_TRUE(protocol.isIdle(cookie, 100, 10));

    // A read of zero bytes carries no request, so it must not use up the one creation of the real
    // transport.
    ArBuffer empty = transportfakes::bufferOf("");
    protocol.onReadComplete(cookie, empty, 0);
    EXPECT_EQ(0, protocol.made);
    EXPECT_TRUE(channel->transport()->isNull());

    ArBuffer data = someBytes();
    protocol.onReadComplete(cookie, data, data.length());
    ASSERT_EQ(1, protocol.made);
    EXPECT_TRUE(protocol.madeSecure[0]);
    EXPECT_FALSE(channel->transport()->isNull());
    // The second read goes to the transport already there: made stays 1 and the call shows up as
    // read=3.
    protocol.onReadComplete(cookie, data, 3);
    EXPECT_TRUE(protocol.queueRead(cookie));
    EXPECT_TRUE(protocol.queueWrite(cookie));
    protocol.onWriteComplete(cookie, 7);
    // The same arguments gave true while the placeholder was in place.
    EXPECT_FALSE(protocol.isIdle(cookie, 100, 10));
    protocol.onDisconnect(cookie);
    EXPECT_EQ(1, protocol.made);
    // The id and the ready call came before this transport existed, so the channel has to replay
    // them ahead of the first read. The request line is 16 bytes long, which makes that read
    // "read=16".
    const std::vector<std::string> expected{"id=42",   "ready",     "read=" + std::to_string(data.length()),
                                            "read=3",  "queueRead", "queueWrite",
                                            "wrote=7", "disconnect"};
    EXPECT_EQ(expected, protocol.last->calls);
}

// A close or the idle sweep may end the connection while its first data is being read:
// whichever wins, the transport made for that data hears the disconnect exactly once. (The
// read may still reach it after the disconnect, as with any transport whose read completes
// beside a close on another thread.)
TEST_F(ProtocolTest, DisconnectBesideTheFirstReadReachesTheRealTransport)
{
    TestProtocol protocol(m_folder.path(), nullptr, nullptr, 0);
    for (int i = 0; i < 1000; ++i) {
        ArObjectPtr cookie, context;
        ArMessagePtr message;
        protocol.onConnect(cookie, 42, context, false, message);
        std::atomic<int> arrived{0};
        // A spin barrier: each thread adds one and waits for two, so the later arrival releases
        // both and the read and the disconnect start as close together as possible. The counter is
        // new in each round.
        const auto together = [&arrived] {
            arrived.fetch_add(1);
            while (arrived.load() < 2) {
            }
        };
        std::thread reader([&] {
            together();
            ArBuffer data = someBytes();
            protocol.onReadComplete(cookie, data, data.length());
        });
        together();
        protocol.onDisconnect(cookie);
        // Joined before anything is checked: the thread uses this round's locals by reference, and
        // makeTransport() may have run on it. It also lets the assertion below return without
        // leaving a running thread behind.
        reader.join();
        // Stays null when the disconnect won before a transport was made; such a round has nothing
        // to check.
        if (protocol.last) {
            const std::vector<std::string>& calls = protocol.last->calls;
            ASSERT_EQ(1, std::count(calls.begin(), calls.end(), "disconnect")) << i;
        }
        // Otherwise a round that makes no transport would look at the calls of the round before.
        protocol.last.reset();
    }
}

TEST_F(ProtocolTest, EmptyCookieCallbacksDoNothing)
{
    ReportCapture capture;
    TestProtocol protocol(m_folder.path(), nullptr, nullptr, 0);
    // Starts out filled, so the check after onConnect() proves that connection id 0 empties the
    // cookie and does not merely leave it alone.
    ArObjectPtr cookie(new ArObject), context;
    ArMessagePtr message;
    protocol.onConnect(cookie, 0, context, false, message);
    EXPECT_FALSE(cookie);
    ArBuffer data = someBytes();
    protocol.onReadComplete(cookie, data, data.length());
    protocol.onWriteComplete(cookie, 5);
    protocol.onDisconnect(cookie);
    EXPECT_FALSE(protocol.queueRead(cookie));
    EXPECT_FALSE(protocol.queueWrite(cookie));
    EXPECT_TRUE(protocol.isIdle(cookie, 1, 1));
    EXPECT_EQ(0, protocol.made);
    // The callbacks above stay silent on an empty cookie; createTransport(), by contrast, returns
    // nothing and raises one check.
    EXPECT_EQ(0u, capture.checkCount());
    EXPECT_FALSE(protocol.createTransport());
    EXPECT_EQ(1u, capture.checkCount());
}

TEST_F(ProtocolTest, SelectConnectorByModeAndPort)
{
    ArHttpCacheConnector normal(ArStringA("127.0.0.1"), 1, false);
    ArHttpCacheConnector secure(ArStringA("127.0.0.1"), 2, false);
    struct Case {
        int mode;
        int port;
        bool secureNull;
        ArHttpCacheConnector* expected;
    };
    // Mode 0 takes the normal connector and mode 1 the secure one, whatever the port. Mode 2 goes
    // by port: 8080 gives normal, while 8443 and the unlisted 9999 give secure. Where secure is
    // wanted but null, the result is null and not the normal connector.
    const Case cases[] = {
        {0, 8080, false, &normal}, {0, 8443, false, &normal}, {1, 8080, false, &secure},
        {1, 8443, false, &secure}, {2, 8080, false, &normal}, {2, 8443, false, &secure},
        {2, 9999, false, &secure}, {1, 8080, true, nullptr},  {2, 8443, true, nullptr},
    };
    for (const Case& c : cases) {
        // Mode and connectors are constructor arguments, hence a protocol per row; the connectors
        // are declared outside the loop and outlive each of them.
        TestProtocol protocol(m_folder.path(), &normal, c.secureNull ? nullptr : &secure, c.mode);
        protocol.setListenPorts(8080, 8443);
        protocol.port = c.port;
        EXPECT_EQ(c.expected, protocol.selectConnector(1)) << "mode " << c.mode << " port " << c.port;
    }
}

TEST_F(ProtocolTest, MissingAdaptorFileIsReportedWithoutRoot)
{
    ReportCapture capture;
    // A second folder, because SetUp() has already put an Adaptor.xml into the fixture's own.
    TempFolder empty;
    TestProtocol protocol(empty.path(), nullptr, nullptr, 0);
    EXPECT_FALSE(protocol.isConfigLoaded());
    EXPECT_FALSE(protocol.getConfigNode());
}

TEST(NullTransportTest, ForwardsByIdAndRefusesData)
{
    ReportCapture capture;
    transportfakes::FakeAsyncIO engine;
    ArNullTransportPtr placeholder(new ArNullTransport(7, &engine));
    EXPECT_TRUE(placeholder->isNull());
    EXPECT_FALSE(placeholder->onSpareEvent());
    // The placeholder keeps the id it was built with: 7 stays 7 until the disconnect sets it to 0.
    placeholder->setConnectionId(9);
    EXPECT_EQ(7u, placeholder->getConnectionId());
    ArBuffer data = someBytes();
    // Data reaching a placeholder is refused with a check, and so is queueWrite() below, which
    // brings the count to 2.
    placeholder->onReadComplete(data, 3);
    EXPECT_EQ(1u, capture.checkCount());
    EXPECT_FALSE(placeholder->queueWrite());
    EXPECT_EQ(2u, capture.checkCount());
    EXPECT_TRUE(placeholder->onDisconnect());
    EXPECT_EQ(0u, placeholder->getConnectionId());
    // After the disconnect both calls only report failure.
    EXPECT_FALSE(placeholder->queueRead());
    EXPECT_FALSE(placeholder->writeBuffer(data));
}

} // namespace
