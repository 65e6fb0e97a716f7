// JobsTestRoot: a test root whose periodic jobs, load samples and scheduling calls can be
// watched and steered, and the fixture that starts it.
#pragma once

#include "server/common/ArAPCSchedule.h"
#include "server/common/ArScheduleEvent.h"
#include "tests/server/common/QrvRootTestSupport.h"
#include "util/thread/ArEventScheduler.h"
#include "util/thread/ArThreadPool.h"

#include <deque>
#include <mutex>
#include <string>
#include <vector>

class JobsTestRoot : public TestRoot {
public:
    // ---- the collections: recorded, and passed on to the root's own when asked ----
    void threadPoolGC() override { note("threadPoolGC"); }
    void socketGC() override { note("socketGC"); }
    void memPoolGC() override
    {
        note("memPoolGC");
        if (m_realCollections)
            QrvRoot::memPoolGC();
    }
    void stringGC() override
    {
        note("stringGC");
        if (m_realCollections)
            QrvRoot::stringGC();
    }
    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_calls;
    }
    void clearCalls()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_calls.clear();
    }

    // ---- the load samples of event 0 ----
    LoadSample sampleLoad() override
    {
        std::lock_guard<std::mutex> g(m_mutex);
        if (m_loads.empty())
            return LoadSample{};
        LoadSample s{m_cpu, 0, m_loads.front()};
        m_loads.pop_front();
        return s;
    }
    void feedLoads(std::initializer_list<int> loads, int cpu = 0)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_loads.assign(loads.begin(), loads.end());
        m_cpu = cpu;
    }

    // ---- the time values the scheduling operations hand on (recording replaces them) ----
    int scheduleAt(const wdx::util::ArTimeValue& when, ArScheduleEvent* event, int key) override
    {
        if (!m_recordTimes)
            return QrvRoot::scheduleAt(when, event, key);
        m_times.push_back(when.value());
        delete event;
        return 0;
    }
    int scheduleAfter(const wdx::util::ArTimeValue& delay, bool repeat, ArScheduleEvent* event,
                      int key) override
    {
        if (!m_recordTimes)
            return QrvRoot::scheduleAfter(delay, repeat, event, key);
        m_times.push_back(delay.value());
        delete event;
        return 0;
    }

    // ---- what a configuration cannot produce ----
    void dropScheduler()
    {
        m_scheduler->stop();
        delete m_scheduler;
        m_scheduler = nullptr;
    }
    void dropApcPool() { stopPool(m_apcPool); }
    // Stops the pool but keeps it, so it refuses posts.
    bool stopApcPoolKeepingIt() { return m_apcPool->stop(true, 10000); }
    void deleteStoppedApcPool()
    {
        delete m_apcPool;
        m_apcPool = nullptr;
    }
    void setPools(ArMemoryPool* small, ArMemoryPool* large, ArSegmentsPool* segments, WdxFiberPool* fibers)
    {
        m_smallPool = small;
        m_largePool = large;
        m_segmentsPool = segments;
        m_fiberPool = fibers;
    }
    void setCpuUsage(int cpu) { m_cpuUsage.store(cpu); }

    bool m_realCollections = false;
    bool m_recordTimes = false;
    std::vector<int64_t> m_times;

private:
    void note(const char* what)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_calls.push_back(what);
    }
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
    std::deque<int> m_loads;
    int m_cpu = 0;
};

class JobsTest : public RootTest {
protected:
    void SetUp() override
    {
        RootTest::SetUp();
        // The fixture's root, replaced by one that can be watched.
        qrvSetRoot(nullptr);
        m_root = std::make_unique<JobsTestRoot>();
        qrvSetRoot(m_root.get());
    }
    JobsTestRoot& root() { return static_cast<JobsTestRoot&>(*m_root); }

    // Loads Server.xml and runs start (and startPools unless told otherwise).
    void startRoot(const std::string& resourceLimits = "", bool pools = true)
    {
        load(resourceLimits);
        char program[] = "httpcache";
        char* argv[] = {program, nullptr};
        ASSERT_TRUE(root().start(1, argv));
        if (pools) {
            ASSERT_TRUE(root().startPools());
        }
    }
};
