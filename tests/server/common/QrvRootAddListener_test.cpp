// The root's addListener against real protocol adaptors on loopback.
#include "server/common/QrvRoot.h"

#include "shared_arserver/ArMessage.h"
#include "tests/server/common/QrvRootTestSupport.h"
#include "tests/util/net/AdaptorFakes.h"
#include "tests/util/net/ConnectionPeers.h"
#include "util/core/MessageIds.h"
#include "util/net/ArCommBridge.h"
#include "util/net/ArMessageScope.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

using adaptorfakes::TestAdaptor;

// The output of a shell command (stderr dropped).
std::string outputOf(const std::string& command)
{
    std::string out;
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe)
        return out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
        out.append(buf, n);
    ::pclose(pipe);
    return out;
}

uint16_t portOf(const ArListenerInfoPtr& record)
{
    return netpeers::localPort(record->getBridge()->getListenSocket());
}

class AddListenerTest : public RootTest {
protected:
    void SetUp() override
    {
        RootTest::SetUp();
        m_previousScope = arnet::setMessageScope([](arnet::MessageStep step, void* argument) {
            ArMessagePtr empty(nullptr);
            step(argument, empty);
        });
    }
    void TearDown() override
    {
        arnet::setMessageScope(m_previousScope);
        RootTest::TearDown();
    }
    arnet::MessageScope m_previousScope = nullptr;
};

TEST_F(AddListenerTest, OneAddressServesCurl)
{
    dns().forward["127.0.0.1"] = {"127.0.0.1"};
    TestAdaptor adaptor(TestAdaptor::kHttp);
    ReportCapture capture;
    ASSERT_TRUE(m_root->addListener(ArString(u"127.0.0.1"), 0, false, nullptr, ArString(u"web"), &adaptor));
    ASSERT_EQ(adaptor.getListeners().size(), 1u);
    const ArListenerInfoPtr& record = adaptor.getListeners()[0];
    EXPECT_FALSE(record->isSecure());
    EXPECT_EQ(utf8Of(record->getHost()), "127.0.0.1");
    ASSERT_TRUE(adaptor.init(2, 4, 0, 64, 4, 0));
    const std::string url = "http://127.0.0.1:" + std::to_string(portOf(record)) + "/";
    EXPECT_EQ(outputOf("curl -s --max-time 20 " + url), "hello");
    EXPECT_EQ(outputOf("curl -s --max-time 20 " + url), "hello");
    EXPECT_EQ(adaptor.connectCount(), 2u);
    EXPECT_TRUE(capture.eventsWithId(msgid::kListenerRegistrationFailed).empty());
    EXPECT_TRUE(adaptor.stop());
}

TEST_F(AddListenerTest, TwoAddressesGiveTwoRecordsEachServingSocat)
{
    setIpv6(true); // the IPv4-only path keeps a name's first address alone
    dns().forward["pair.example"] = {"127.0.0.1", "127.0.0.2"};
    TestAdaptor adaptor(TestAdaptor::kEcho);
    adaptor.setListenBacklog(33);
    ASSERT_TRUE(
        m_root->addListener(ArString(u"pair.example"), 0, false, nullptr, ArString(u"echo"), &adaptor));
    ASSERT_EQ(adaptor.getListeners().size(), 2u);
    ASSERT_TRUE(adaptor.init(2, 4, 0, 64, 4, 0));
    const char* addresses[] = {"127.0.0.1", "127.0.0.2"};
    for (int i = 0; i < 2; ++i) {
        const ArListenerInfoPtr& record = adaptor.getListeners()[i];
        EXPECT_EQ(utf8Of(record->getHost()), "pair.example");
        const uint16_t port = portOf(record);
        // Each record listens on its own address only, with the adaptor's backlog.
        EXPECT_NE(outputOf(std::string("ss -Hltn 'src ") + addresses[i] + ":" + std::to_string(port) + "'")
                      .find(" 33 "),
                  std::string::npos);
        const std::string line = "socat client " + std::to_string(i) + "\n";
        EXPECT_EQ(outputOf("printf '" + line.substr(0, line.size() - 1) +
                           "\\n' | socat -T 20 -t 20 - TCP:" + addresses[i] + ":" + std::to_string(port)),
                  line);
    }
    EXPECT_EQ(adaptor.connectCount(), 2u);
    EXPECT_TRUE(adaptor.stop());
}

TEST_F(AddListenerTest, TakenPortIsReportedWithTheBindText)
{
    dns().forward["127.0.0.1"] = {"127.0.0.1"};
    const int taken = netpeers::listener();
    ASSERT_GE(taken, 0);
    const uint16_t port = netpeers::localPort(taken);
    TestAdaptor adaptor;
    ReportCapture capture;
    EXPECT_FALSE(
        m_root->addListener(ArString(u"127.0.0.1"), port, false, nullptr, ArString(u"web"), &adaptor));
    EXPECT_TRUE(adaptor.getListeners().empty());
    const auto e = capture.eventsWithId(msgid::kListenerRegistrationFailed);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].category, 263);
    ASSERT_EQ(e[0].params.size(), 4u);
    EXPECT_EQ(utf8Of(e[0].params[0]), "web");
    EXPECT_EQ(utf8Of(e[0].params[1]), "127.0.0.1");
    EXPECT_EQ(utf8Of(e[0].params[2]), std::to_string(port));
    EXPECT_NE(utf8Of(e[0].params[3]).find("bind failed"), std::string::npos) << utf8Of(e[0].params[3]);
    ::close(taken);
}

TEST_F(AddListenerTest, SecureListenerGetsASecureBridge)
{
    dns().forward["127.0.0.1"] = {"127.0.0.1"};
    TestAdaptor adaptor;
    int context = 0;
    ASSERT_TRUE(m_root->addListener(ArString(u"127.0.0.1"), 0, true, &context, ArString(u"tls"), &adaptor));
    ASSERT_EQ(adaptor.getListeners().size(), 1u);
    EXPECT_TRUE(adaptor.getListeners()[0]->isSecure());
    EXPECT_TRUE(adaptor.getListeners()[0]->getBridge()->isSecure());
    EXPECT_EQ(adaptor.getListeners()[0]->getTlsContext(), &context);
}

} // namespace
