/*
 * Takes a test root through its life and checks what it makes of its settings. The first tests
 * write a Server.xml, load it and compare the values and bounds read from it, including those
 * copied to process-wide variables. Others hand the root queue errors and listeners, with a fake
 * listener side that owns the adopted endpoints. The later ones call run, end it by a stop, a
 * signal or an exception from start, and check the exit code, the reported events and what is left
 * behind. Lookups with a null node go through the published root.
 */
#include "server/common/QrvRoot.h"

#include "server/ArDebugLevelDecoder.h"
#include "tests/server/common/QrvRootTestSupport.h"
#include "util/core/MessageIds.h"
#include "util/net/ArNetSettings.h"
#include "util/thread/ArProcessCondition.h"
#include "util/thread/ArThreadPool.h"
#include "util/thread/WdxFiberGlobals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <limits>
#include <memory>
#include <set>
#include <thread>
#include <unistd.h>

namespace {

using Kind = arreport::EventKind;

// ---- the settings lookup and its readers --------------------------------------------------------

TEST_F(RootTest, LookupPrefersTheProcessTypeChildAndSkipsEmptyTexts)
{
    load("<HttpCache><A>typed</A><B></B><T> TRUE </T></HttpCache><A>direct</A><B>direct-b</B><C>direct-c</C>"
         "<N>42</N><E></E>");
    ArString out(u"stale");
    const ArConfigNodePtr none;
    // A null node means the ResourceLimits of the process root. A is in both places and the
    // HttpCache text wins.
    EXPECT_TRUE(m_root->getConfigString(none, ArString(u"A"), out));
    EXPECT_EQ(utf8Of(out), "typed");
    EXPECT_TRUE(m_root->getConfigString(none, ArString(u"B"), out)); // empty typed text counts as absent
    EXPECT_EQ(utf8Of(out), "direct-b");
    EXPECT_TRUE(m_root->getConfigString(none, ArString(u"C"), out));
    EXPECT_EQ(utf8Of(out), "direct-c");
    EXPECT_FALSE(m_root->getConfigString(none, ArString(u"E"), out));
    EXPECT_FALSE(m_root->getConfigString(none, ArString(u"Missing"), out));
    // A failed lookup clears the output, which held direct-c until E was asked for.
    EXPECT_TRUE(out.isEmpty());

    // An explicit node is searched the same way.
    const ArConfigNodePtr limits(serverNode(), u"ResourceLimits");
    const ArConfigNodePtr typed(limits, u"HttpCache");
    EXPECT_TRUE(m_root->getConfigString(typed, ArString(u"T"), out));
    EXPECT_EQ(utf8Of(out), "TRUE");
    // C stands beside HttpCache, not inside it. A lookup that starts at an explicit node does not
    // climb to the parent, so it fails here although the null node found it.
    EXPECT_FALSE(m_root->getConfigString(typed, ArString(u"C"), out));

    EXPECT_TRUE(m_root->getConfigBool(typed, ArString(u"T"), false));
    EXPECT_FALSE(m_root->getConfigBool(none, ArString(u"A"), true)); // found, not "true"
    EXPECT_TRUE(m_root->getConfigBool(none, ArString(u"Missing"), true));
}

TEST_F(RootTest, IntegerReadersFallBackToTheDefaultWithoutClamping)
{
    load("<N>42</N><Neg>-7</Neg><Junk>abc</Junk>");
    const ArConfigNodePtr none;
    const ArString n(u"N"), neg(u"Neg"), junk(u"Junk"), missing(u"Missing");
    EXPECT_EQ(m_root->getConfigInt(none, n, 5), 42);
    // Text that is present but not a number reads as 0; the default 5 is kept for a name that is
    // missing.
    EXPECT_EQ(m_root->getConfigInt(none, junk, 5), 0);
    EXPECT_EQ(m_root->getConfigInt(none, missing, 5), 5);
    // A value below the minimum is replaced by the default, not raised to the minimum: -7 against
    // 0 gives 5. The minimum itself is allowed, as the next line shows.
    EXPECT_EQ(m_root->getConfigIntMin(none, neg, 5, 0), 5);
    EXPECT_EQ(m_root->getConfigIntMin(none, neg, 5, -7), -7);
    EXPECT_EQ(m_root->getConfigIntRange(none, n, 5, 0, 41), 5);
    EXPECT_EQ(m_root->getConfigIntRange(none, n, 5, 0, 42), 42);
    EXPECT_EQ(m_root->getConfigIntRange(none, neg, 5, 0, 100), 5);
}

TEST_F(RootTest, NullNodeResolvesThroughTheProcessRoot)
{
    load("<K>mine</K>");
    // This root is neither loaded nor published, so finding the value proves that a null node is
    // looked up in the published root and not in the object asked.
    TestRoot other;
    ArString out;
    EXPECT_TRUE(other.getConfigString(ArConfigNodePtr(), ArString(u"K"), out)); // other has nothing loaded
    EXPECT_EQ(utf8Of(out), "mine");
}

// ---- thread bounds -------------------------------------------------------------------------------

struct PoolCase {
    const char* limits;
    int processors;
    uint32_t minimum, maximum;
};

TEST_F(RootTest, PoolBounds)
{
    // A negative setting is a multiple of the processor count, and a missing or 0 one takes the
    // default passed in, here -2 and -8. On 4 processors that gives 8 and 32; on 16 it gives 32
    // and 128, the latter cut to 100. A minimum above the maximum comes down to it, so 50 and 20
    // give 20 and 20, and -3 and -1 on 2 processors turn 6 and 2 into 2 and 2.
    const PoolCase cases[] = {
        {"", 4, 8, 32},
        {"", 16, 32, 100},
        {"<MaxWorkerThreads>0</MaxWorkerThreads>", 4, 8, 32},
        {"<MinWorkerThreads>50</MinWorkerThreads><MaxWorkerThreads>20</MaxWorkerThreads>", 4, 20, 20},
        {"<MaxWorkerThreads>500</MaxWorkerThreads>", 1, 2, 100},
        {"<MinWorkerThreads>-3</MinWorkerThreads><MaxWorkerThreads>-1</MaxWorkerThreads>", 2, 2, 2},
        {"<HttpCache><MinWorkerThreads>3</MinWorkerThreads></HttpCache><MinWorkerThreads>5</"
         "MinWorkerThreads>",
         4, 3, 32},
        {"<MinWorkerThreads>0</MinWorkerThreads><MaxWorkerThreads>7</MaxWorkerThreads>", 1, 2, 7},
        // Far beyond 32 bits once scaled: capped, never wrapped.
        {"<MinWorkerThreads>-2147483648</MinWorkerThreads><MaxWorkerThreads>-2147483648</MaxWorkerThreads>",
         64, 100, 100},
    };
    for (const PoolCase& c : cases) {
        load(c.limits);
        // Fixes the processor count, so that scaled bounds don't depend on the machine running the
        // tests.
        m_root->setProcessorCountForTest(c.processors);
        const QrvRoot::ThreadBounds b =
            m_root->readPoolBounds(-2, -8, ArString(u"MinWorkerThreads"), ArString(u"MaxWorkerThreads"));
        EXPECT_EQ(b.minimum, c.minimum) << c.limits << " on " << c.processors;
        EXPECT_EQ(b.maximum, c.maximum) << c.limits << " on " << c.processors;
    }
}

TEST_F(RootTest, CreatePoolStartsItsMinimumAndRefusesAMinimumOfZero)
{
    load("<MinWorkerThreads>3</MinWorkerThreads><MaxWorkerThreads>6</MaxWorkerThreads>");
    // The caller owns the pool that createPool returns. Both settings are positive counts, so the
    // defaults -2 and -8 and the processor count play no part.
    std::unique_ptr<ArThreadPool> pool(
        m_root->createPool(-2, -8, ArString(u"MinWorkerThreads"), ArString(u"MaxWorkerThreads"), 600, true));
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->getMaxThreads(), 6);
    // The three minimum workers already live when createPool returns; the other three are only
    // allowed, not started.
    EXPECT_EQ(pool->getLiveWorkers(), 3);
    EXPECT_TRUE(pool->stop(true, 10000));

    ReportCapture capture;
    // Neither name is in the file, so both bounds come from the defaults of 0. A minimum of 0
    // gives no pool and one failed check.
    EXPECT_EQ(m_root->createPool(0, 0, ArString(u"NoMin"), ArString(u"NoMax"), 600, false), nullptr);
    EXPECT_EQ(capture.checkCount(), 1u);
}

struct SchedulerCase {
    const char* limits;
    int processors;
    uint32_t minimum, maximum;
    int queues;
};

TEST_F(RootTest, SchedulerBounds)
{
    // The default minimum is 1 and the default maximum follows the processor count, 2 on 2 and 1
    // on 1. When the bounds cross, a maximum given as a positive count pulls the minimum down, so
    // 9 and 4 give 4 and 4. One scaled from the processors goes up instead: 6 and -1 on 2
    // processors give 6 and 6. Queue numbers of 0, -1 and 40000 fall back to 8 and are not
    // clamped, while 32767 is still accepted.
    const SchedulerCase cases[] = {
        {"", 2, 1, 2, 8},
        {"<MinEventQueueThreads>0</MinEventQueueThreads><MaxEventQueueThreads>0</MaxEventQueueThreads>", 2, 1,
         2, 8},
        {"<MaxEventQueueThreads>5</MaxEventQueueThreads>", 2, 1, 5, 8},
        {"<MinEventQueueThreads>-2</MinEventQueueThreads>", 4, 8, 8, 8},
        {"<MinEventQueueThreads>6</MinEventQueueThreads><MaxEventQueueThreads>-1</MaxEventQueueThreads>", 2,
         6, 6, 8},
        {"<MinEventQueueThreads>9</MinEventQueueThreads><MaxEventQueueThreads>4</MaxEventQueueThreads>", 2, 4,
         4, 8},
        {"<MaxEventQueueThreads>200</MaxEventQueueThreads>", 2, 1, 100, 8},
        {"<NumSchedQueues>16</NumSchedQueues>", 1, 1, 1, 16},
        {"<NumSchedQueues>0</NumSchedQueues>", 1, 1, 1, 8},
        {"<NumSchedQueues>-1</NumSchedQueues>", 1, 1, 1, 8},
        {"<NumSchedQueues>40000</NumSchedQueues>", 1, 1, 1, 8},
        {"<NumSchedQueues>32767</NumSchedQueues>", 1, 1, 1, 32767},
    };
    for (const SchedulerCase& c : cases) {
        load(c.limits);
        m_root->setProcessorCountForTest(c.processors);
        // A value no case expects, so a reader that leaves the output alone makes the check fail.
        int queues = -99;
        const QrvRoot::ThreadBounds b = m_root->readSchedulerBounds(queues);
        EXPECT_EQ(b.minimum, c.minimum) << c.limits;
        EXPECT_EQ(b.maximum, c.maximum) << c.limits;
        EXPECT_EQ(queues, c.queues) << c.limits;
    }
}

TEST_F(RootTest, GlobalQueueSettings)
{
    struct Case {
        const char* global;
        uint64_t heapBytes;
        int maxQueue, conditions;
    };
    // HeapSize counts KiB: 5 gives 5120 bytes, and 4194304 gives 4294967296, which needs the
    // 64-bit field. For MaxQueueSize the negative values -1 and -2 are kept as they are, while 0
    // and -3 give the default 100. A ConditionPoolSize of 0 or -5 gives -1.
    const Case cases[] = {
        {"", 102400, 100, -1},
        {"<HeapSize>0</HeapSize><MaxQueueSize>0</MaxQueueSize><ConditionPoolSize>0</ConditionPoolSize>",
         102400, 100, -1},
        {"<HeapSize>5</HeapSize><MaxQueueSize>-3</MaxQueueSize><ConditionPoolSize>4</ConditionPoolSize>",
         5120, 100, 4},
        {"<MaxQueueSize>-2</MaxQueueSize>", 102400, -2, -1},
        {"<MaxQueueSize>-1</MaxQueueSize><ConditionPoolSize>-5</ConditionPoolSize>", 102400, -1, -1},
        {"<HeapSize>4194304</HeapSize>", 4294967296ull, 100, -1},
    };
    for (const Case& c : cases) {
        load(std::string("<IPCQueues><GlobalQueue>") + c.global + "</GlobalQueue></IPCQueues>");
        const QrvRoot::QueueSettings s =
            QrvRoot::readQueueSettings(ArConfigNodePtr(serverNode(), u"ResourceLimits"));
        EXPECT_EQ(s.heapBytes, c.heapBytes) << c.global;
        EXPECT_EQ(s.maxQueueSize, c.maxQueue) << c.global;
        EXPECT_EQ(s.conditionPoolSize, c.conditions) << c.global;
    }
}

// ---- the Server.xml settings of start --------------------------------------------------------------

TEST_F(RootTest, ServerSettings)
{
    struct Case {
        const char* server;
        int32_t maxUrl;
        uint64_t readBuffer, threshold;
    };
    // Here out-of-range values are clamped, unlike in getConfigIntRange: a read buffer of 100
    // becomes 128 and 100000 becomes 65536, a threshold of 150 becomes 100, and a threshold of 0
    // stays 0. A URL length of 99999999999 does not fit 32 bits and ends at the largest int32_t,
    // while -5 becomes 0.
    const Case cases[] = {
        {"", 32767, 4096, 70},
        {"<Security><MaxUrlLength>-5</MaxUrlLength></Security><ReadBufferSize>100</ReadBufferSize>"
         "<ReadBufferThreshold>150</ReadBufferThreshold>",
         0, 128, 100},
        {"<Security><MaxUrlLength>99999999999</MaxUrlLength></Security><ReadBufferSize>100000</"
         "ReadBufferSize>"
         "<ReadBufferThreshold>0</ReadBufferThreshold>",
         std::numeric_limits<int32_t>::max(), 65536, 0},
        {"<Security><MaxUrlLength>2048</MaxUrlLength></Security><ReadBufferSize>8192</ReadBufferSize>", 2048,
         8192, 70},
    };
    for (const Case& c : cases) {
        const auto owned = rootReading(std::string("<Fibers>false</Fibers>") + c.server);
        TestRoot& root = *owned;
        EXPECT_EQ(root.getSecurityLimits()->maxUrlLength, c.maxUrl) << c.server;
        EXPECT_EQ(root.getReadBufferSize(), c.readBuffer) << c.server;
        EXPECT_EQ(root.getReadBufferThreshold(), c.threshold) << c.server;
        // Where the engines read them.
        EXPECT_EQ(arnet::readBufferSize(), c.readBuffer) << c.server;
        EXPECT_EQ(arnet::readBufferThreshold(), c.threshold) << c.server;
    }
}

TEST_F(RootTest, EnginesReadTheirSocketSettingsThroughThePublishedRoot)
{
    load("<HttpCache><SocketSndBuf>5</SocketSndBuf></HttpCache>"
         "<Listener><Edge><SocketSndBuf>65536</SocketSndBuf><DiffServ>184</DiffServ></Edge></Listener>");
    int sendBuffer = -1, receiveBuffer = -1;
    uint8_t diffServ = 0, mask = 0;
    const ArConfigNodePtr node =
        arnet::readSocketConfig(ArString(u"Listener"), ArString(u"Edge"), &sendBuffer, &receiveBuffer, &diffServ, &mask);
    EXPECT_TRUE(bool(node));
    EXPECT_EQ(sendBuffer, 65536);
    // Edge has no receive size, so the output keeps the -1 it started with.
    EXPECT_EQ(receiveBuffer, -1);
    EXPECT_EQ(diffServ, 184);
    // Their other settings go through the root's lookup: the process type's child wins.
    ArString text;
    EXPECT_TRUE(arnet::readConfigString(ArConfigNodePtr(serverNode(), u"ResourceLimits"), ArString(u"SocketSndBuf"), text));
    EXPECT_EQ(text, ArString(u"5"));
    // No published root: nothing is read.
    qrvSetRoot(nullptr);
    // Reset first, because 65536 left from the earlier call would hide whether this call wrote
    // anything.
    sendBuffer = -1;
    EXPECT_FALSE(bool(arnet::readSocketConfig(ArString(u"Listener"), ArString(u"Edge"), &sendBuffer, &receiveBuffer,
                                              &diffServ, &mask)));
    EXPECT_EQ(sendBuffer, -1);
}

TEST_F(RootTest, LocalhostAndPublicIp)
{
    load("", "<Fibers>false</Fibers><Localhost>cache.example</Localhost><PublicIP>203.0.113.9</PublicIP>");
    m_root->readServerSettings(serverNode());
    EXPECT_EQ(utf8Of(ArNetInfo::instance().getLocalhostName()), "cache.example");
    EXPECT_EQ(utf8Of(ArNetInfo::instance().getPublicIP()), "203.0.113.9");
}

TEST_F(RootTest, Fibers)
{
    struct Case {
        const char* server;
        bool on;
        uint32_t ceiling;
    };
    // Fibers are on unless the text says false, in capitals or not, so an element with only
    // attributes leaves them on. The ceiling defaults to 1500 and is raised to at least 10: 5
    // becomes 10 and 40 stays.
    const Case cases[] = {
        {"", true, 1500},
        {"<Fibers>FALSE</Fibers>", false, 0},
        {"<Fibers ceiling=\"5\">true</Fibers>", true, 10},
        {"<Fibers ceiling=\"40\"/>", true, 40},
    };
    for (const Case& c : cases) {
        const auto owned = rootReading(c.server);
        TestRoot& root = *owned;
        EXPECT_EQ(root.fibersEnabled(), c.on) << c.server;
        EXPECT_EQ(::fibersEnabled.load(), c.on) << c.server;
        EXPECT_EQ(root.getFiberPool() != nullptr, c.on) << c.server;
        EXPECT_EQ(root.fiberCeiling(), c.ceiling) << c.server;
        if (c.on) {
            // A root with fibers on publishes its own pool in the process-wide pointer while it
            // lives.
            EXPECT_EQ(fiberPool.load(), root.getFiberPool());
        }
    }
    EXPECT_EQ(fiberPool.load(), nullptr); // withdrawn with its root

    rootReading("<Fibers stack_size=\"131072\" commit_size=\"8192\"/>");
    EXPECT_EQ(fiberStackReserveSize, 131072);
    EXPECT_EQ(fiberStackCommitSize, 8192);
    // Sizes that are not positive keep what was set.
    rootReading("<Fibers stack_size=\"-4096\" commit_size=\"0\"/>");
    EXPECT_EQ(fiberStackReserveSize, 131072);
    EXPECT_EQ(fiberStackCommitSize, 8192);
}

TEST_F(RootTest, ProcessConditionTrace)
{
    struct Case {
        const char* server;
        int level;
    };
    // Levels are clamped to 0 through 4, so 9 gives 4 and -3 gives 0. A missing or empty attribute
    // leaves the level at -1, which is not the same as 0: no log path is set then.
    const Case cases[] = {
        {"<Utilities><ProcessCondition verbose=\"9\"/></Utilities>", 4},
        {"<Utilities><ProcessCondition verbose=\"-3\"/></Utilities>", 0},
        {"<Utilities><ProcessCondition verbose=\"2\"/></Utilities>", 2},
        {"<Utilities><ProcessCondition verbose=\"\"/></Utilities>", -1},
        {"<Utilities><ProcessCondition/></Utilities>", -1},
    };
    for (const Case& c : cases) {
        const auto owned = rootReading(std::string("<Fibers>false</Fibers>") + c.server);
        TestRoot& root = *owned;
        EXPECT_EQ(root.processConditionLevel(), c.level) << c.server;
        if (c.level >= 0)
            EXPECT_EQ(utf8Of(root.processConditionPath()),
                      utf8Of(root.getExecutableDirectory()) + "/logs/processcondition.log");
        else
            EXPECT_TRUE(root.processConditionPath().isEmpty());
    }
}

TEST_F(RootTest, AssertDump)
{
    const std::string log = folder() + "/dumps/asserts.log";
    struct Case {
        std::string element;
        bool enabled;
        int32_t limit;
    };
    // maxsize counts MiB: 5 gives 5 * 1048576 bytes. 2048 would be 2147483648, one more than
    // int32_t holds, so like 0 and a missing attribute it falls back to 10485760, while -1 is kept
    // as it is. The limit is set even when the dump stays off.
    const Case cases[] = {
        {"<DumpStack enable=\"TRUE\" logfile=\"" + log + "\" maxsize=\"5\"/>", true, 5 * 1048576},
        {"<DumpStack enable=\"true\" logfile=\"" + log + "\" maxsize=\"-1\"/>", true, -1},
        {"<DumpStack enable=\"true\" logfile=\"" + log + "\" maxsize=\"2048\"/>", true, 10485760},
        {"<DumpStack enable=\"true\" logfile=\"" + log + "\" maxsize=\"0\"/>", true, 10485760},
        {"<DumpStack enable=\"true\" logfile=\"" + log + "\"/>", true, 10485760},
        {"<DumpStack enable=\"no\" logfile=\"" + log + "\"/>", false, 10485760},
        // Its folder cannot be made: the dump stays off.
        {"<DumpStack enable=\"true\" logfile=\"/proc/none/asserts.log\"/>", false, 10485760},
    };
    for (const Case& c : cases) {
        TestRoot root;
        writeConfig("", "<Asserts>" + c.element + "</Asserts>");
        ASSERT_TRUE(root.getServerConfig().load(ArString()));
        ReportCapture capture;
        root.setupAssertDump(
            ArConfigNodePtr(root.getServerConfig().getRoot(ArServerConfig::kServerRoot), u"Server"));
        EXPECT_EQ(root.assertDumpEnabled(), c.enabled) << c.element;
        EXPECT_EQ(root.assertDumpLimit(), c.limit) << c.element;
        const auto logged = capture.eventsWithId(msgid::kText);
        // An enabled dump is announced by a single level 1 text, which gives the limit in bytes
        // and not the number from the attribute.
        if (c.enabled) {
            EXPECT_EQ(root.assertDumpPath(), log);
            ASSERT_EQ(logged.size(), 1u);
            EXPECT_EQ(logged[0].level, 1);
            EXPECT_EQ(utf8Of(logged[0].params[0]), "Asserts will dump call stack to " + log +
                                                       " (maxsize=" + std::to_string(c.limit) + ")");
        } else {
            EXPECT_TRUE(logged.empty());
        }
    }
    EXPECT_TRUE(ArFileUtil::isDirectory(ArString((folder() + "/dumps").c_str())));
}

// ---- inter-process queue failures ------------------------------------------------------------------

TEST_F(RootTest, IpcExceptionReportTakesTheCatalogueReasonAndTheCategoryOfTheProcessType)
{
    // Pairs of process type and expected report category; 0 and 9 both end at 258.
    const std::pair<int, int> categories[] = {{1, 278}, {2, 280}, {3, 279}, {4, 267},
                                              {6, 275}, {0, 258}, {9, 258}};
    const std::string pid = std::to_string(getpid());
    for (const auto& [type, category] : categories) {
        m_root->setProcessType(type);
        ReportCapture capture;
        m_root->onIpcException(ArIpcQException(ArString(u"__QRV__"), static_cast<int>(msgid::kIpcQueueFull)));
        const auto e = capture.eventsWithId(msgid::kIpcQueueFailure);
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0].kind, Kind::Error);
        EXPECT_EQ(e[0].level, arreport::kReport);
        EXPECT_EQ(e[0].category, category) << type;
        ASSERT_EQ(e[0].params.size(), 3u);
        EXPECT_EQ(utf8Of(e[0].params[0]), pid);
        EXPECT_EQ(utf8Of(e[0].params[1]), "__QRV__");
        EXPECT_EQ(utf8Of(e[0].params[2]), "the inter-process queue is full");
        EXPECT_EQ(capture.checkCount(), 0u);
    }

    ReportCapture capture;
    // Without a code the exception has code 0. Both calls still report the failure with the
    // fallback reason, but only the 0 trips a check, because -1 is an expected value.
    m_root->onIpcException(ArIpcQException(ArString(u"queue text")));
    m_root->onIpcException(ArIpcQException(ArString(u"q"), -1));
    ASSERT_EQ(capture.eventsWithId(msgid::kIpcQueueFailure).size(), 2u);
    EXPECT_EQ(capture.checkCount(), 1u); // code 0 is neither the full queue nor -1
    for (const auto& e : capture.eventsWithId(msgid::kIpcQueueFailure))
        EXPECT_EQ(utf8Of(e.params[2]), "Unknown reason.");
    EXPECT_EQ(utf8Of(capture.eventsWithId(msgid::kIpcQueueFailure)[0].params[1]), "queue text");
}

// ---- listener registration --------------------------------------------------------------------------

class FakeListenerSide : public IListenerSide {
public:
    // Endpoint that opens no socket. It records what it was made with and what createListener
    // received, and its destructor counts into the side, so a test can see how many endpoints were
    // thrown away.
    class Endpoint : public IListenerEndpoint {
    public:
        Endpoint(FakeListenerSide& side, std::string host, int port, std::string address, bool secure)
            : m_side(side), host(std::move(host)), port(port), address(std::move(address)), secure(secure)
        {
        }
        ~Endpoint() override { ++m_side.deleted; }
        bool createListener(const SockAddrStore& a, ArString& errorText,
                            const ArListenerSocketSettings& s) override
        {
            // The port is read out of the address, which shows that addListener put it there and
            // did not pass it only to makeEndpoint.
            listenPort = a.GetPort(0);
            backlog = s.listenBacklog;
            // Failure is chosen per address text, so one address of a host can fail while the
            // other works.
            if (m_side.failing.count(netfakes::textOf(a.GetAddress()))) {
                errorText = u"Address already in use 98";
                return false;
            }
            return true;
        }

        FakeListenerSide& m_side;
        std::string host;
        int port;
        std::string address;
        bool secure;
        int listenPort = -1;
        int backlog = -1;
    };

    // Hands out a bare pointer that the caller owns until it passes the endpoint to adoptEndpoint
    // or deletes it. The context is only remembered, for comparison.
    IListenerEndpoint* makeEndpoint(const ArString& host, int port, const SockAddrStore& address, bool secure,
                                    void* context) override
    {
        lastContext = context;
        return new Endpoint(*this, utf8Of(host), port, netfakes::textOf(address.GetAddress()), secure);
    }
    ArListenerSocketSettings listenerSocketSettings() override
    {
        ArListenerSocketSettings s;
        s.listenBacklog = 77;
        return s;
    }
    void adoptEndpoint(IListenerEndpoint* endpoint) override
    {
        // The cast is valid because the endpoints handed over were made by makeEndpoint. From here
        // the list owns them.
        adopted.emplace_back(static_cast<Endpoint*>(endpoint));
    }

    std::set<std::string> failing;
    std::vector<std::unique_ptr<Endpoint>> adopted;
    int deleted = 0;
    void* lastContext = nullptr;
};

TEST_F(RootTest, AddListenerMakesOneEndpointPerAddressInOrder)
{
    setIpv6(true);
    dns().forward["cache.example"] = {"192.0.2.10", "2001:db8::10"};
    FakeListenerSide side;
    int context = 0;
    ReportCapture capture;
    EXPECT_TRUE(m_root->addListener(ArString(u"cache.example"), 8443, true, &context,
                                    ArString(u"_defaultRoot_"), &side));
    ASSERT_EQ(side.adopted.size(), 2u);
    EXPECT_EQ(side.adopted[0]->address, "192.0.2.10");
    EXPECT_EQ(side.adopted[1]->address, "2001:db8::10");
    for (const auto& e : side.adopted) {
        EXPECT_EQ(e->host, "cache.example");
        EXPECT_EQ(e->port, 8443);
        EXPECT_EQ(e->listenPort, 8443);
        EXPECT_TRUE(e->secure);
        EXPECT_EQ(e->backlog, 77);
    }
    EXPECT_EQ(side.lastContext, &context);
    EXPECT_TRUE(capture.eventsWithId(msgid::kListenerRegistrationFailed).empty());
}

TEST_F(RootTest, AddListenerReportsEachFailedEndpoint)
{
    setIpv6(true);
    dns().forward["cache.example"] = {"192.0.2.10", "2001:db8::10"};
    {
        FakeListenerSide side;
        side.failing = {"192.0.2.10"};
        ReportCapture capture;
        // One working address is enough for true. The failed endpoint is deleted and reported, and
        // the second address is still tried.
        EXPECT_TRUE(
            m_root->addListener(ArString(u"cache.example"), 80, false, nullptr, ArString(u"proto"), &side));
        ASSERT_EQ(side.adopted.size(), 1u);
        EXPECT_EQ(side.adopted[0]->address, "2001:db8::10");
        EXPECT_EQ(side.deleted, 1);
        const auto e = capture.eventsWithId(msgid::kListenerRegistrationFailed);
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0].category, 263);
        EXPECT_EQ(e[0].kind, Kind::Error);
        ASSERT_EQ(e[0].params.size(), 4u);
        EXPECT_EQ(utf8Of(e[0].params[0]), "proto");
        EXPECT_EQ(utf8Of(e[0].params[1]), "cache.example");
        EXPECT_EQ(utf8Of(e[0].params[2]), "80");
        EXPECT_EQ(utf8Of(e[0].params[3]), "Address already in use 98");
    }
    {
        FakeListenerSide side;
        side.failing = {"192.0.2.10", "2001:db8::10"};
        ReportCapture capture;
        EXPECT_FALSE(
            m_root->addListener(ArString(u"cache.example"), 80, false, nullptr, ArString(u"proto"), &side));
        EXPECT_TRUE(side.adopted.empty());
        EXPECT_EQ(side.deleted, 2);
        EXPECT_EQ(capture.eventsWithId(msgid::kListenerRegistrationFailed).size(), 2u);
    }
}

TEST_F(RootTest, AddListenerWithAnUnresolvableHost)
{
    FakeListenerSide side;
    ReportCapture capture;
    EXPECT_FALSE(
        m_root->addListener(ArString(u"nowhere.example"), 8080, false, nullptr, ArString(u"proto"), &side));
    // Resolution fails before an endpoint exists, so nothing is made or deleted, and the single
    // event names the lookup as the reason.
    EXPECT_TRUE(side.adopted.empty());
    EXPECT_EQ(side.deleted, 0);
    const auto e = capture.eventsWithId(msgid::kListenerRegistrationFailed);
    ASSERT_EQ(e.size(), 1u);
    ASSERT_EQ(e[0].params.size(), 4u);
    EXPECT_EQ(utf8Of(e[0].params[1]), "nowhere.example");
    EXPECT_EQ(utf8Of(e[0].params[2]), "8080");
    EXPECT_EQ(utf8Of(e[0].params[3]), "getHostByName");
}

TEST_F(RootTest, AddListenerRefusesAPortBeyondSixteenBits)
{
    // The name resolves, so the port alone can cause the refusal.
    dns().forward["cache.example"] = {"192.0.2.10"};
    // Cut to 16 bits, 65536 would become 0 and 70000 would become 4464, a real but wrong port; the
    // event must show the number as given.
    for (const int port : {65536, 70000, -1}) {
        FakeListenerSide side;
        ReportCapture capture;
        EXPECT_FALSE(
            m_root->addListener(ArString(u"cache.example"), port, false, nullptr, ArString(u"proto"), &side));
        EXPECT_TRUE(side.adopted.empty());
        const auto e = capture.eventsWithId(msgid::kListenerRegistrationFailed);
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(utf8Of(e[0].params[2]), std::to_string(port));
        EXPECT_EQ(utf8Of(e[0].params[3]), "invalid port");
    }
}

TEST_F(RootTest, AddListenerOnEveryAddressOfTheIpv4Path)
{
    FakeListenerSide side;
    // An empty host means all addresses. IPv6 is not switched on here, so there is one endpoint,
    // on 0.0.0.0.
    EXPECT_TRUE(m_root->addListener(ArString(), 9000, false, nullptr, ArString(u"proto"), &side));
    ASSERT_EQ(side.adopted.size(), 1u);
    EXPECT_EQ(side.adopted[0]->address, "0.0.0.0");
    EXPECT_EQ(side.adopted[0]->listenPort, 9000);
}

// ---- the run loop and the shutdown ------------------------------------------------------------------

const std::vector<std::string> kShutdownOrder = {"queue",           "scheduler",  "monitor",    "apcPool",
                                                 "fiberResumePool", "logService", "deleteQueue"};

// Drops the flags of the steps, so a test can compare just the order with kShutdownOrder.
std::vector<std::string> namesOf(const std::vector<TestRoot::Step>& steps)
{
    std::vector<std::string> out;
    for (const auto& s : steps)
        out.push_back(s.name);
    return out;
}

TEST_F(RootTest, RequestStopFromAnotherThreadEndsRunWithZero)
{
    writeConfig("<MinWorkerThreads>1</MinWorkerThreads><MinFiberThreads>1</MinFiberThreads>");
    std::atomic<bool> done{false};
    // Waits until the root counts as running, then stops it from outside. If run returns early,
    // the done flag ends the wait, so join does not hang on it.
    std::thread stopper([&] {
        while (m_root->runningCount() == 0 && !done.load())
            std::this_thread::yield();
        m_root->requestStop();
    });
    const int code = runRoot();
    done.store(true);
    stopper.join();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(m_root->m_signalInstalls, 1);
    EXPECT_EQ(namesOf(m_root->m_steps), kShutdownOrder);
    // requestStop brings the counter back to 0, which a signal does not do.
    EXPECT_EQ(m_root->runningCount(), 0);
    EXPECT_EQ(m_root->getIpcQueue(), nullptr);
    EXPECT_EQ(m_root->getApcPool(), nullptr);
    EXPECT_EQ(m_root->getFiberResumePool(), nullptr);
    EXPECT_EQ(fiberResumePool.load(), nullptr);
    EXPECT_EQ(fiberResumeSwitch.load(), nullptr);
}

TEST_F(RootTest, ShutdownStepsRunInOrder)
{
    writeConfig("<MinWorkerThreads>1</MinWorkerThreads><MinFiberThreads>1</MinFiberThreads>");
    // The signal comes before run, so start goes through completely and the wait that follows ends
    // at once, without a second thread.
    m_root->onSignal(SIGTERM);
    ASSERT_EQ(runRoot(), 0);
    const auto& s = m_root->m_steps;
    ASSERT_EQ(namesOf(s), kShutdownOrder);
    EXPECT_TRUE(s[0].bridge && s[5].bridge); // made by the constructor, deleted with the queue
    EXPECT_EQ(m_root->getCommBridge(), nullptr);
    // start put the command decoder of message 113 in place.
    EXPECT_EQ(DiagnosticLogger::setDebugLevelDecoder(nullptr), &arDecodeDebugLevelCommand);
    // What still exists when each step begins.
    EXPECT_TRUE(s[0].queue && s[0].scheduler && s[0].apcPool && s[0].fiberResumePool);
    // Each flag was taken as its step began, so a pool still exists at its own step and is gone at
    // the next: apcPool at 3 but not at 4, fiberResumePool at 4 but not at 5. The queue lasts
    // until step 6, which deletes it.
    EXPECT_TRUE(s[3].apcPool && s[3].fiberResumePool);
    EXPECT_TRUE(!s[4].apcPool && s[4].fiberResumePool);
    EXPECT_TRUE(s[5].queue && !s[5].apcPool && !s[5].fiberResumePool);
    EXPECT_TRUE(s[6].queue);
    EXPECT_EQ(m_root->getIpcQueue(), nullptr);
}

TEST_F(RootTest, StopRaisedBeforeTheWaitEndsTheLoopAtOnceAndShutsDown)
{
    writeConfig("<MinWorkerThreads>1</MinWorkerThreads>", "<Fibers>false</Fibers>");
    m_root->onSignal(SIGINT);
    EXPECT_EQ(runRoot(), 0);
    EXPECT_EQ(m_root->runningCount(), 1); // a signal leaves the running counter alone
    EXPECT_EQ(namesOf(m_root->m_steps), kShutdownOrder);
    EXPECT_EQ(m_root->getApcPool(), nullptr);
}

TEST_F(RootTest, WaitWithoutStartedPoolsDoesNotWait)
{
    // With nothing started there is nothing to wait for, and the call returns 0. Once a stop was
    // asked for, the same call goes through the shutdown steps, here without started pools.
    EXPECT_EQ(m_root->waitForStop(), 0);
    EXPECT_TRUE(m_root->m_steps.empty()); // no stop requested: no shutdown
    m_root->onSignal(SIGTERM);
    EXPECT_EQ(m_root->waitForStop(), 0);
    EXPECT_EQ(namesOf(m_root->m_steps), kShutdownOrder);
}

TEST_F(RootTest, RunStateEventsOfARootThatReportsThem)
{
    writeConfig("<MinWorkerThreads>1</MinWorkerThreads>", "<Fibers>false</Fibers>");
    m_root->m_reportsRunState = true;
    m_root->onSignal(SIGTERM);
    ReportCapture capture;
    ASSERT_EQ(runRoot(), 0);
    std::vector<ReportCapture::Event> runState;
    for (const auto& e : capture.events())
        if (e.id == msgid::kProcessStarted || e.id == msgid::kConfigLoaded || e.id == msgid::kProcessStopped)
            runState.push_back(e);
    ASSERT_EQ(runState.size(), 3u);
    EXPECT_EQ(runState[0].id, msgid::kProcessStarted);
    EXPECT_TRUE(runState[0].params.empty());
    EXPECT_EQ(runState[1].id, msgid::kConfigLoaded);
    ASSERT_EQ(runState[1].params.size(), 1u);
    EXPECT_EQ(utf8Of(runState[1].params[0]), m_confPath);
    EXPECT_EQ(runState[2].id, msgid::kProcessStopped);
    for (const auto& e : runState) {
        EXPECT_EQ(e.category, 257);
        EXPECT_EQ(e.kind, Kind::Information);
        EXPECT_EQ(e.level, arreport::kReport);
    }
    EXPECT_TRUE(capture.eventsWithId(msgid::kProcessFailed).empty());
}

// ---- failed starts ---------------------------------------------------------------------------------

// A second registration of this process that lists who else is registered.
class ObserverQueue : public ArIpcQueue {
public:
    // Joins the same queue name that the root uses, as observer. Heap and queue size equal the
    // defaults that readQueueSettings gives.
    ObserverQueue()
        : ArIpcQueue(ArString(u"__QRV__"), 102400, 100, 0, ArString(u"observer"), -1, nullptr, 0, 0)
    {
    }
    // Closes here, while the onMessage override still exists; once this destructor is done,
    // virtual calls reach only the base class.
    ~ObserverQueue() override { close(); }
    void onMessage(int, int, int, const void*, int) override {}
    std::vector<std::string> names()
    {
        std::vector<std::string> out;
        for (const auto& p : snapshot().processes)
            out.push_back(p.record.name.c_str());
        return out;
    }
};

TEST_F(RootTest, ExceptionFromStartGivesExit100WithItsTextAndLeavesTheQueue)
{
    writeConfig("<MinWorkerThreads>1</MinWorkerThreads>", "<Fibers>false</Fibers>");
    bool queueExisted = false;
    // Runs after QrvRoot::start has finished, so the exception hits a root that already has its
    // queue, and run has to undo that.
    m_root->m_failStart = [&] {
        queueExisted = m_root->getIpcQueue() != nullptr;
        throw ArException(ArString(u"No HttpCache listeners defined"));
    };
    ReportCapture capture;
    testing::internal::CaptureStderr();
    const int code = runRoot();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 100);
    EXPECT_TRUE(queueExisted);
    EXPECT_NE(err.find("No HttpCache listeners defined"), std::string::npos) << err;
    const auto failed = capture.eventsWithId(msgid::kProcessFailed);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].category, 257);
    EXPECT_EQ(failed[0].kind, Kind::Error);
    ASSERT_EQ(failed[0].params.size(), 1u);
    EXPECT_EQ(utf8Of(failed[0].params[0]), "No HttpCache listeners defined");
    EXPECT_EQ(m_root->getIpcQueue(), nullptr);
    // A failed start is cleaned up without the announced shutdown steps.
    EXPECT_TRUE(m_root->m_steps.empty());

    // Made after run has returned: had the root left its registration behind, its name would be
    // listed beside observer.
    ObserverQueue observer;
    EXPECT_EQ(observer.names(), std::vector<std::string>{"observer"});
}

TEST_F(RootTest, QueueExceptionFromStartGoesThroughOnIpcException)
{
    writeConfig("<MinWorkerThreads>1</MinWorkerThreads>", "<Fibers>false</Fibers>");
    // This exception type is reported twice: as a queue failure, with category 275 for process
    // type 6, and as the general process failure with the exception's text, which is the queue
    // name.
    m_root->m_failStart = [] {
        throw ArIpcQException(ArString(u"__QRV__"), static_cast<int>(msgid::kIpcQueueFull));
    };
    ReportCapture capture;
    testing::internal::CaptureStderr();
    EXPECT_EQ(runRoot(), 100);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("__QRV__"), std::string::npos) << err;
    const auto queue = capture.eventsWithId(msgid::kIpcQueueFailure);
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].category, 275);
    const auto failed = capture.eventsWithId(msgid::kProcessFailed);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(utf8Of(failed[0].params[0]), "__QRV__");
    EXPECT_EQ(m_root->getIpcQueue(), nullptr);
    ObserverQueue observer;
    EXPECT_EQ(observer.names(), std::vector<std::string>{"observer"});
}

TEST_F(RootTest, ConfigurationThatDoesNotLoadGivesExit100AndNamesTheFile)
{
    // The line and the failure event say which file and why; the loader's own events say it too.
    struct Case {
        const char* serverXml; // null: no file
        const char* reason;
    };
    // A missing file, a wrong closing tag and elements left open. For the broken files only the
    // start of the position is compared, so the column number is left free.
    const Case cases[] = {{nullptr, "the file is missing"},
                          {"<Root><Server></Root>", "line 1, column "},
                          {"<Root><Server>", "line 1, column "}};
    for (const Case& c : cases) {
        TestRoot root;
        ArFileUtil::deleteFile(ArString(m_confPath.c_str()));
        if (c.serverXml)
            writeFile(m_confPath, c.serverXml);
        root.onSignal(SIGTERM); // should it start after all, the test ends instead of hanging
        ReportCapture capture;
        testing::internal::CaptureStderr();
        char program[] = "httpcache";
        char* argv[] = {program, nullptr};
        EXPECT_EQ(root.run(1, argv), 100);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string expected = "configuration not loaded: " + m_confPath + ": " + c.reason;
        EXPECT_NE(err.find(expected), std::string::npos) << err;
        const auto failed = capture.eventsWithId(msgid::kProcessFailed);
        ASSERT_EQ(failed.size(), 1u);
        ASSERT_EQ(failed[0].params.size(), 1u);
        // rfind with position 0 tests whether the text begins with expected; more detail, such as
        // the column number, may follow.
        EXPECT_EQ(utf8Of(failed[0].params[0]).rfind(expected, 0), 0u) << utf8Of(failed[0].params[0]);
        EXPECT_EQ(root.getIpcQueue(), nullptr);
    }
}

// ---- the rest of the interface ---------------------------------------------------------------------

TEST_F(RootTest, IdentityAndStubs)
{
    // A root with nothing but the one override it needs here. It is never started, so the checks
    // below see the values of a new object.
    struct PlainRoot : QrvRoot {
        bool reportsRunState() override { return false; }
    } plain;
    EXPECT_EQ(plain.getProcessType(), 0);
    EXPECT_EQ(utf8Of(plain.getName()), "NotSet");
    EXPECT_TRUE(plain.getProcessTypeName().isEmpty());
    EXPECT_GE(plain.getProcessorCount(), 1);
    EXPECT_EQ(plain.getLoadLimit(), 90);
    EXPECT_FALSE(plain.isConsoleMode());
    EXPECT_EQ(plain.getMonitor(), nullptr);
    EXPECT_EQ(plain.getEventScheduler(), nullptr);
    EXPECT_EQ(plain.getSecurityLimits()->maxUrlLength, 32767);
    EXPECT_EQ(plain.getMemoryPoolFor(10), plain.getSmallMemoryPool());

    // With nothing started, queueing and scheduling return -1 in place of an id, and cancelling
    // returns false.
    EXPECT_EQ(plain.queueAPC([](ArObjectPtr&, void*) {}, ArObjectPtr(), nullptr, 0), -1);
    EXPECT_FALSE(plain.cancelAPC(5));
    EXPECT_EQ(plain.scheduleAfterMs(10, false, nullptr, -1), -1);
    EXPECT_EQ(plain.scheduleCron(ArString(u"* * * * *"), nullptr, -1), -1);
    EXPECT_FALSE(plain.cancelEvent(5));

    plain.setProcessorCountForTest(4);
    EXPECT_EQ(plain.getCpuUsage(true), 0);
    plain.setLoadLimit(70);
    EXPECT_EQ(plain.getLoadLimit(), 70);
}

TEST_F(RootTest, UnknownInterProcessMessagesAreTracedAtLevelFour)
{
    ReportCapture capture;
    m_root->onIpcMessage(1234, 999, 0, nullptr, 0);
    EXPECT_TRUE(capture.traces().empty());
    arreport::setVerboseLevel(4);
    m_root->onIpcMessage(1234, 999, 0, nullptr, 0);
    // Put back before the ASSERT, which on failure would leave the test early and keep the level
    // raised for later tests.
    arreport::setVerboseLevel(1);
    ASSERT_EQ(capture.traces().size(), 1u);
    EXPECT_EQ(utf8Of(capture.traces()[0]), "Unknown IPC msg (999) from (1234)");
}

TEST_F(RootTest, CommandLineSetsConsoleModeAndTheParameters)
{
    char a0[] = "httpcache", a1[] = "-Console", a2[] = "-name", a3[] = "edge", a4[] = "one";
    char* argv[] = {a0, a1, a2, a3, a4, nullptr};
    // -Console is matched without regard to case. The option -name becomes the key QRV_NAME, and
    // the words after it are joined by a space, so edge and one give a single value.
    m_root->parseCommandLine(5, argv);
    EXPECT_TRUE(m_root->isConsoleMode());
    const auto& p = m_root->getParameters();
    ASSERT_EQ(p.count(ArString(u"QRV_NAME")), 1u);
    EXPECT_EQ(utf8Of(p.at(ArString(u"QRV_NAME"))), "edge one");
}

} // namespace

namespace {

// A child process runs the body, so exitNow can end it without ending the test run. The threadsafe
// style starts the test binary again for it instead of only forking, which matters when other
// threads exist. The printed text has no newline and may still be buffered when exitNow is called;
// the exit code is what the test checks.
TEST(QrvRootDeathTest, ExitNowEndsTheProcessWithCode100)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct PlainRoot : QrvRoot {
        bool reportsRunState() override { return false; }
    };
    EXPECT_EXIT(
        {
            PlainRoot root;
            std::printf("pending line");
            root.exitNow();
        },
        testing::ExitedWithCode(100), "");
}

} // namespace
