// QrvRootTestSupport: a process root that runs inside a test, and the fixture around it.
//
// TestRoot takes no signals (the test process keeps its own), records each shutdown step with
// what still existed at that moment, and can be told to fail its start. The fixture gives
// every test a private folder for its Server.xml and its queue's named objects, the fake
// name service and interface list, and publishes the root as the process root.
#pragma once

#include "server/common/QrvRoot.h"
#include "tests/util/core/ReportCapture.h"
#include "tests/util/net/NetFakes.h"
#include "tests/util/thread/IpcTestDir.h"
#include "util/core/ArException.h"
#include "util/core/ArFileUtil.h"
#include "util/log/DiagnosticLogger.h"
#include "util/net/ArNetSettings.h"
#include "util/thread/ArProcessCondition.h"
#include "util/thread/WdxFiberGlobals.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TestRoot : public QrvRoot {
public:
    struct Step {
        std::string name;
        bool queue, scheduler, apcPool, fiberResumePool, bridge;
    };

    TestRoot()
    {
        m_processType = 6;
        m_processTypeName = u"HttpCache";
    }

    bool reportsRunState() override { return m_reportsRunState; }
    void installSignals() override { ++m_signalInstalls; }
    bool start(int argc, char** argv) override
    {
        const bool result = QrvRoot::start(argc, argv);
        if (m_failStart)
            m_failStart();
        return result;
    }

    using QrvRoot::readServerSettings;
    using QrvRoot::setupAssertDump;

    void setProcessType(int type) { m_processType = type; }
    ArEventScheduler* scheduler() const { return m_scheduler; }

    bool m_reportsRunState = false;
    int m_signalInstalls = 0;
    std::function<void()> m_failStart;
    std::vector<Step> m_steps;

protected:
    void onShutdownStep(const char* step) override
    {
        m_steps.push_back(Step{step, m_ipcQueue != nullptr, m_scheduler != nullptr, m_apcPool != nullptr,
                               m_fiberResumePool != nullptr, m_commBridge != nullptr});
    }
};

class RootTest : public netfakes::NetTest {
protected:
    void SetUp() override
    {
        NetTest::SetUp();
        ArNetInfo::instance().setHostNameForTest(ArString(u"testhost"));
        m_ipc = std::make_unique<IpcTestDir>();
        m_confPath = m_ipc->root() + "/conf/Server.xml";
        ArFileUtil::createParentDirectories(ArString(m_confPath.c_str()));
        const char* previous = std::getenv("AR_CONF_FILE");
        m_hadConf = previous != nullptr;
        if (previous)
            m_savedConf = previous;
        ::setenv("AR_CONF_FILE", m_confPath.c_str(), 1);
        m_root = std::make_unique<TestRoot>();
        m_previousRoot = qrvSetRoot(m_root.get());
        m_fibersEnabled = ::fibersEnabled.load();
        m_stackReserve = fiberStackReserveSize;
        m_stackCommit = fiberStackCommitSize;
    }
    void TearDown() override
    {
        qrvSetRoot(m_previousRoot);
        m_root.reset();
        // What the roots wrote process-wide goes back for the tests that follow.
        ::fibersEnabled.store(m_fibersEnabled);
        fiberStackReserveSize = m_stackReserve;
        fiberStackCommitSize = m_stackCommit;
        ArProcessCondition::setLogging(0, ArString());
        ArNetInfo::instance().setPublicIP(ArString());
        DiagnosticLogger::setDebugLevelDecoder(nullptr);
        arnet::setReadBufferSize(4096);
        arnet::setReadBufferThreshold(70);
        if (m_hadConf)
            ::setenv("AR_CONF_FILE", m_savedConf.c_str(), 1);
        else
            ::unsetenv("AR_CONF_FILE");
        m_ipc.reset();
        NetTest::TearDown();
    }

    // Writes Server.xml with `resourceLimits` inside ResourceLimits and `server` beside it.
    void writeConfig(const std::string& resourceLimits, const std::string& server = "")
    {
        writeFile(m_confPath, "<Root><Server>" + server + "<ResourceLimits>" + resourceLimits +
                                  "</ResourceLimits></Server></Root>");
    }
    static void writeFile(const std::string& path, const std::string& text)
    {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    // Writes and loads Server.xml.
    void load(const std::string& resourceLimits, const std::string& server = "")
    {
        writeConfig(resourceLimits, server);
        ASSERT_TRUE(m_root->getServerConfig().load(ArString()));
    }
    // A fresh root whose Server.xml holds `server` (and an empty ResourceLimits), loaded and
    // with its Server.xml settings read as start reads them.
    std::unique_ptr<TestRoot> rootReading(const std::string& server)
    {
        auto root = std::make_unique<TestRoot>();
        writeConfig("", server);
        EXPECT_TRUE(root->getServerConfig().load(ArString()));
        root->readServerSettings(
            ArConfigNodePtr(root->getServerConfig().getRoot(ArServerConfig::kServerRoot), u"Server"));
        return root;
    }
    ArConfigNodePtr serverNode()
    {
        return ArConfigNodePtr(m_root->getServerConfig().getRoot(ArServerConfig::kServerRoot), u"Server");
    }
    // run with a "-console"-free command line on the calling thread.
    int runRoot()
    {
        char program[] = "httpcache";
        char* argv[] = {program, nullptr};
        return m_root->run(1, argv);
    }
    std::string folder() const { return m_ipc->root(); }

    std::unique_ptr<IpcTestDir> m_ipc;
    std::unique_ptr<TestRoot> m_root;
    std::string m_confPath;

private:
    IRoot* m_previousRoot = nullptr;
    bool m_fibersEnabled = true;
    int32_t m_stackReserve = 0;
    int32_t m_stackCommit = 0;
    bool m_hadConf = false;
    std::string m_savedConf;
};

inline std::string utf8Of(const ArString& s)
{
    return netfakes::utf8(s);
}
inline std::string utf8Of(const std::u16string& s)
{
    return netfakes::utf8(ArString(s.c_str()));
}
