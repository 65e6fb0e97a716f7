#include "util/logsvc/QrvLogWriter.h"

#include "util/core/ArTime.h"
#include "util/thread/ScopedMutexLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// A stand-in for the service: a pending count under the queue lock, and passes that take it.
class CountingPass : public IQrvLogPass {
public:
    explicit CountingPass(QrvLogWriter& writer) : m_writer(writer) {}

    void queue(int lines)
    {
        ScopedMutexLock lock(&m_writer.queueLock());
        m_pending += lines;
    }
    void writePass() override
    {
        int taken = 0;
        {
            ScopedMutexLock lock(&m_writer.queueLock());
            taken = m_pending;
            m_pending = 0;
        }
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_written += taken;
            ++m_passes;
        }
        m_cv.notify_all();
        if (onPass)
            onPass(*this);
    }
    bool hasPendingLocked() override { return m_pending > 0 || stuck; }

    int written()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_written;
    }
    int passes()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_passes;
    }
    // Waits (bounded) until at least `n` passes were made.
    bool waitPasses(int n)
    {
        std::unique_lock<std::mutex> g(m_mutex);
        return m_cv.wait_for(g, std::chrono::seconds(20), [&] { return m_passes >= n; });
    }

    std::atomic<bool> stuck{false};
    void (*onPass)(CountingPass&) = nullptr;

private:
    QrvLogWriter& m_writer;
    int m_pending = 0; // under the queue lock
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_written = 0, m_passes = 0;
};

} // namespace

TEST(QrvLogWriter, StopWithoutWriterReturnsAtOnce)
{
    QrvLogWriter writer;
    const int64_t began = arGetTickMs();
    writer.stop();
    EXPECT_LT(arGetTickMs() - began, 1000);
    EXPECT_FALSE(writer.isRunning());
    EXPECT_FALSE(writer.isWriterAlive());
}

TEST(QrvLogWriter, WakeMakesAPassBeforeTheInterval)
{
    QrvLogWriter writer;
    writer.setInterval(60 * 1000);
    CountingPass pass(writer);
    ASSERT_TRUE(writer.start(pass));
    EXPECT_TRUE(writer.isRunning());
    pass.queue(5);
    writer.wake();
    ASSERT_TRUE(pass.waitPasses(1));
    EXPECT_EQ(pass.written(), 5);
    writer.stop();
    EXPECT_FALSE(writer.isWriterAlive());
}

TEST(QrvLogWriter, StopDuringAWaitMakesOneMorePassAndDrains)
{
    QrvLogWriter writer;
    writer.setInterval(60 * 1000);
    CountingPass pass(writer);
    ASSERT_TRUE(writer.start(pass));
    pass.queue(3); // queued just before stop, while the writer waits
    writer.stop();
    EXPECT_FALSE(writer.isWriterAlive());
    EXPECT_EQ(pass.written(), 3);
    EXPECT_GE(pass.passes(), 1);
}

TEST(QrvLogWriter, LinesQueuedDuringTheLastPassAreDrained)
{
    QrvLogWriter writer;
    writer.setInterval(1);
    CountingPass pass(writer);
    // Every pass queues one more line, as a log whose writes report into the log would.
    static std::atomic<int> s_refills;
    s_refills = 0;
    pass.onPass = [](CountingPass& p) {
        if (s_refills.fetch_add(1) < 1000)
            p.queue(1);
    };
    ASSERT_TRUE(writer.start(pass));
    ASSERT_TRUE(pass.waitPasses(3));
    writer.stop();
    EXPECT_FALSE(writer.isWriterAlive());
    // Everything queued up to the last pass was written; at most the line queued by the final
    // drain pass itself waits.
    EXPECT_GE(pass.written() + 1, s_refills.load());
}

TEST(QrvLogWriter, DrainIsBoundedAndStopIsBounded)
{
    {
        QrvLogWriter writer;
        writer.setInterval(1);
        CountingPass pass(writer);
        pass.stuck = true; // always reports pending lines
        ASSERT_TRUE(writer.start(pass));
        ASSERT_TRUE(pass.waitPasses(1));
        writer.stop();
        EXPECT_FALSE(writer.isWriterAlive()); // three extra passes, then it ends anyway
    }
    {
        // A pass that does not end: stop gives up after its (shortened) bound.
        static std::atomic<bool> s_release{false};
        s_release = false;
        QrvLogWriter writer;
        writer.setInterval(1);
        writer.setStopBoundForTest(200);
        CountingPass pass(writer);
        pass.onPass = [](CountingPass&) {
            while (!s_release.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        };
        ASSERT_TRUE(writer.start(pass));
        ASSERT_TRUE(pass.waitPasses(1));
        const int64_t began = arGetTickMs();
        writer.stop();
        const int64_t took = arGetTickMs() - began;
        EXPECT_GE(took, 200);
        EXPECT_LT(took, 10000);
        EXPECT_TRUE(writer.isWriterAlive());
        s_release = true;
        writer.setStopBoundForTest(20000);
        writer.stop();
        EXPECT_FALSE(writer.isWriterAlive());
    }
}
