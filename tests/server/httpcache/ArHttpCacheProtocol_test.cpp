// The listener protocol's connection callbacks on a recording transport, its connector choice
// and the callbacks of an empty cookie; the upstream connector's forwarding and connect
// outcomes on the same kind of transport.
#include "server/httpcache/ArHttpCacheProtocol.h"

#include "server/ArNullTransport.h"
#include "server/common/DzBufferedTransport.h"
#include "server/httpcache/ArChannel.h"
#include "server/httpcache/ArHttpCacheConnector.h"
#include "shared_arserver/ArMessage.h"
#include "tests/server/common/TransportFakes.h"
#include "tests/util/core/ReportCapture.h"
#include "util/core/ArBuffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Records every call the engine owner forwards.
class RecordingTransport : public ArTransport {
public:
    void setConnectionId(unsigned id) override { calls.push_back("id=" + std::to_string(id)); }
    void onConnectionReady() override { calls.push_back("ready"); }
    bool onDisconnect() override
    {
        calls.push_back("disconnect");
        return true;
    }
    bool detach() override { return true; }
    bool queueRead() override
    {
        calls.push_back("queueRead");
        return true;
    }
    void onReadComplete(ArBuffer&, unsigned bytes) override
    {
        calls.push_back("read=" + std::to_string(bytes));
    }
    bool queueWrite() override
    {
        calls.push_back("queueWrite");
        return true;
    }
    void onWriteComplete(unsigned bytes) override { calls.push_back("wrote=" + std::to_string(bytes)); }
    bool writeGather(ArGatherBuffer&) override { return true; }
    bool writeBuffer(const ArBuffer&) override { return true; }
    bool onSpareEvent() override { return false; }
    bool isIdle(int64_t, int) override { return idle; }
    std::vector<std::string> calls;
    bool idle = false;
};
AR_DECLARE_PTR(RecordingTransport);

class TempFolder {
public:
    TempFolder()
    {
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
    TestProtocol(const std::string& folder, ArHttpCacheConnector* normal, ArHttpCacheConnector* secure,
                 int mode)
        : ArHttpCacheProtocol(ArString(folder), ArString(u"_defaultRoot_"), ArString(u"_defaultRoot_"),
                              ArString(u"KESTRASESSION"), ArString(u"localhost"), normal, secure, mode)
    {
    }
    int port = 0;
    int made = 0;
    std::vector<bool> madeSecure;
    RecordingTransportPtr last;

protected:
    int connectionPort(unsigned) override { return port; }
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
    protocol.onConnect(cookie, 42, context, true, message);
    auto* channel = dynamic_cast<ArChannel*>(cookie.get());
    ASSERT_NE(nullptr, channel);
    EXPECT_TRUE(channel->isSecure());
    EXPECT_TRUE(channel->transport()->isNull());
    EXPECT_TRUE(protocol.onConnectionReady(cookie));
    EXPECT_TRUE(protocol.isIdle(cookie, 100, 10));

    ArBuffer empty = transportfakes::bufferOf("");
    protocol.onReadComplete(cookie, empty, 0);
    EXPECT_EQ(0, protocol.made);
    EXPECT_TRUE(channel->transport()->isNull());

    ArBuffer data = someBytes();
    protocol.onReadComplete(cookie, data, data.length());
    ASSERT_EQ(1, protocol.made);
    EXPECT_TRUE(protocol.madeSecure[0]);
    EXPECT_FALSE(channel->transport()->isNull());
    protocol.onReadComplete(cookie, data, 3);
    EXPECT_TRUE(protocol.queueRead(cookie));
    EXPECT_TRUE(protocol.queueWrite(cookie));
    protocol.onWriteComplete(cookie, 7);
    EXPECT_FALSE(protocol.isIdle(cookie, 100, 10));
    protocol.onDisconnect(cookie);
    EXPECT_EQ(1, protocol.made);
    const std::vector<std::string> expected{"id=42",   "ready",     "read=" + std::to_string(data.length()),
                                            "read=3",  "queueRead", "queueWrite",
                                            "wrote=7", "disconnect"};
    EXPECT_EQ(expected, protocol.last->calls);
}

TEST_F(ProtocolTest, EmptyCookieCallbacksDoNothing)
{
    ReportCapture capture;
    TestProtocol protocol(m_folder.path(), nullptr, nullptr, 0);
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
    const Case cases[] = {
        {0, 8080, false, &normal}, {0, 8443, false, &normal}, {1, 8080, false, &secure},
        {1, 8443, false, &secure}, {2, 8080, false, &normal}, {2, 8443, false, &secure},
        {2, 9999, false, &secure}, {1, 8080, true, nullptr},  {2, 8443, true, nullptr},
    };
    for (const Case& c : cases) {
        TestProtocol protocol(m_folder.path(), &normal, c.secureNull ? nullptr : &secure, c.mode);
        protocol.setListenPorts(8080, 8443);
        protocol.port = c.port;
        EXPECT_EQ(c.expected, protocol.selectConnector(1)) << "mode " << c.mode << " port " << c.port;
    }
}

TEST_F(ProtocolTest, MissingAdaptorFileIsReportedWithoutRoot)
{
    ReportCapture capture;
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
    placeholder->setConnectionId(9);
    EXPECT_EQ(7u, placeholder->getConnectionId());
    ArBuffer data = someBytes();
    placeholder->onReadComplete(data, 3);
    EXPECT_EQ(1u, capture.checkCount());
    EXPECT_FALSE(placeholder->queueWrite());
    EXPECT_EQ(2u, capture.checkCount());
    EXPECT_TRUE(placeholder->onDisconnect());
    EXPECT_EQ(0u, placeholder->getConnectionId());
    EXPECT_FALSE(placeholder->queueRead());
    EXPECT_FALSE(placeholder->writeBuffer(data));
}

// ---- the upstream connector ----

TEST(HttpCacheConnectorTest, ConnectOutcomesReachTheTransport)
{
    ArHttpCacheConnector connector(ArStringA("127.0.0.1"), 80, false);
    EXPECT_EQ(&connector, connector.asyncIO());
    EXPECT_FALSE(connector.isTls());
    RecordingTransportPtr transport(new RecordingTransport);
    ArObjectPtr context(transport.get()), cookie;
    ArMessagePtr message;

    connector.onConnect(cookie, 5, context, false, message);
    EXPECT_EQ(transport.get(), cookie.get());
    EXPECT_TRUE(connector.onConnectionReady(cookie));
    EXPECT_TRUE(connector.queueRead(cookie));
    ArBuffer data = someBytes();
    connector.onReadComplete(cookie, data, 4);
    EXPECT_TRUE(connector.queueWrite(cookie));
    connector.onWriteComplete(cookie, 6);
    EXPECT_FALSE(connector.isIdle(cookie, 1000, 1));
    connector.onDisconnect(cookie);
    const std::vector<std::string> expected{"id=5",       "ready",   "queueRead", "read=4",
                                            "queueWrite", "wrote=6", "disconnect"};
    EXPECT_EQ(expected, transport->calls);

    // A refused connect: the transport hears id 0 and goes, the cookie stays empty.
    RecordingTransportPtr refused(new RecordingTransport);
    ArObjectPtr refusedContext(refused.get()), refusedCookie(new ArObject);
    connector.onConnect(refusedCookie, 0, refusedContext, false, message);
    EXPECT_FALSE(refusedCookie);
    EXPECT_EQ((std::vector<std::string>{"id=0", "disconnect"}), refused->calls);

    // Empty cookies are harmless.
    ArObjectPtr none;
    EXPECT_FALSE(connector.queueRead(none));
    EXPECT_FALSE(connector.queueWrite(none));
    connector.onReadComplete(none, data, 1);
    connector.onWriteComplete(none, 1);
    connector.onDisconnect(none);
    EXPECT_TRUE(connector.onConnectionReady(none));
}

TEST(HttpCacheConnectorTest, TlsWithoutClientContextRefusesTheConnect)
{
    ReportCapture capture;
    transportfakes::FakeAsyncIO engine;
    ArHttpCacheConnector connector(ArStringA("127.0.0.1"), 443, true);
    DzBufferedTransportPtr transport(new DzBufferedTransport(&engine, false));
    EXPECT_FALSE(connector.connect(*transport));
    EXPECT_EQ(1u, capture.checkCount());
    EXPECT_FALSE(connector.createTransport());
    EXPECT_EQ(2u, capture.checkCount());
}

} // namespace
