#include "util/thread/ArThreadSlots.h"

#include "util/platform/ArThreadSlotKey.h"
#include "util/thread/ArThreadEntry.h"
#include "util/thread/ArThreadRegistry.h"
#include "util/thread/ArWorkerSlots.h"
#include "util/thread/IWorker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Each test runs on a thread of its own, so it starts with no table and leaves nothing behind
// on the test runner's thread.
template <class Body> void onFreshThread(Body body)
{
    std::thread(body).join();
}

// Records which values its clean-up ran on, and what the slot read at that moment.
struct CleanupLog {
    static void note(void* value)
    {
        CleanupLog* log = s_current;
        log->values.push_back(value);
        log->slotDuringCleanup.push_back(threadSlotGet(log->slot));
    }
    static thread_local CleanupLog* s_current;
    int slot = 0;
    std::vector<void*> values;
    std::vector<void*> slotDuringCleanup;
};
thread_local CleanupLog* CleanupLog::s_current = nullptr;

TEST(ArThreadSlots, IndicesOutsideTheTableReadNullAndAreRefused)
{
    onFreshThread([] {
        CleanupLog log;
        CleanupLog::s_current = &log;
        EXPECT_TRUE(threadSlotSet(0, &log, nullptr)) << "the table exists";
        for (int index : {-1, 10, 11, INT_MIN, INT_MAX}) {
            SCOPED_TRACE(index);
            EXPECT_EQ(threadSlotGet(index), nullptr);
            EXPECT_FALSE(threadSlotSet(index, &log, &CleanupLog::note));
        }
        EXPECT_TRUE(log.values.empty()) << "a refused store runs nothing";
        EXPECT_EQ(threadSlotGet(0), &log);
    });
}

TEST(ArThreadSlots, StoringAgainCleansUpTheOldEntryFirst)
{
    onFreshThread([] {
        EXPECT_EQ(threadSlotGet(4), nullptr) << "no table yet";
        CleanupLog log;
        log.slot = 4;
        CleanupLog::s_current = &log;
        int first = 0;
        int second = 0;
        ASSERT_TRUE(threadSlotSet(4, &first, &CleanupLog::note));
        EXPECT_EQ(threadSlotGet(4), &first);
        EXPECT_EQ(threadSlotGet(3), nullptr) << "the other slots stay empty";

        ASSERT_TRUE(threadSlotSet(4, &second, &CleanupLog::note));
        EXPECT_EQ(log.values, (std::vector<void*>{&first}));
        EXPECT_EQ(log.slotDuringCleanup, (std::vector<void*>{nullptr})) << "the new value is not stored yet";
        EXPECT_EQ(threadSlotGet(4), &second);

        // The same value again still cleans the old entry up.
        ASSERT_TRUE(threadSlotSet(4, &second, nullptr));
        EXPECT_EQ(log.values, (std::vector<void*>{&first, &second}));
        EXPECT_EQ(threadSlotGet(4), &second);

        // An entry without a clean-up is replaced silently; a null value reads as empty.
        ASSERT_TRUE(threadSlotSet(4, nullptr, &CleanupLog::note));
        EXPECT_EQ(log.values.size(), 2u);
        EXPECT_EQ(threadSlotGet(4), nullptr);
    });
}

TEST(ArThreadSlots, RefusedSlotsStoreNothingAndTheThreadKeepsOneWorker)
{
    struct RefuseSlots {
        RefuseSlots() { arplatform::setSlotKeyRefusedForTest(true); }
        ~RefuseSlots() { arplatform::setSlotKeyRefusedForTest(false); }
    };
    onFreshThread([] {
        int kept = 0;
        ASSERT_TRUE(threadSlotSet(4, &kept, nullptr));
        CleanupLog log;
        CleanupLog::s_current = &log;
        {
            RefuseSlots refused;
            EXPECT_EQ(threadSlotTable(), nullptr);
            EXPECT_FALSE(threadSlotSet(4, &log, &CleanupLog::note));
            EXPECT_FALSE(threadSlotSet(5, &log, &CleanupLog::note));
            EXPECT_EQ(threadSlotGet(4), nullptr);
            EXPECT_TRUE(log.values.empty());

            IWorker* worker = arworkers::threadWorker();
            ASSERT_NE(worker, nullptr);
            EXPECT_EQ(worker->getKind(), IWorker::KindThreadDelegate);
            EXPECT_EQ(arworkers::threadWorker(), worker) << "one worker for the thread, not one per call";
            EXPECT_EQ(arworkers::existingThreadWorker(), worker);
        }
        EXPECT_EQ(threadSlotGet(4), &kept) << "the table is there again";
    });
}

// Slot clean-ups of a thread started through the common entry, recorded in the order they ran.
struct ExitLog {
    struct Mark {
        ExitLog* log;
        int slot;
    };

    static void note(void* value)
    {
        Mark* mark = static_cast<Mark*>(value);
        ExitLog* log = mark->log;
        // Storing again from a clean-up: it is cleaned up in a later round.
        if (mark->slot == 4)
            threadSlotSet(2, &log->refill, &ExitLog::note);
        std::lock_guard<std::mutex> lock(log->mutex);
        log->order.push_back(mark->slot);
        if (mark->slot == 0)
            log->registeredDuringCleanup = arIsThreadOwner(log);
        log->signal.notify_all();
    }

    bool waitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return signal.wait_for(lock, std::chrono::seconds(30), [&] { return order.size() >= count; });
    }

    Mark marks[arslot::kCount];
    Mark refill{this, 12};
    std::mutex mutex;
    std::condition_variable signal;
    std::vector<int> order;
    bool registeredDuringCleanup = true;
};

int32_t fillEverySlot(void* argument)
{
    ExitLog* log = static_cast<ExitLog*>(argument);
    // Filled from the top, so the order seen at exit is not the order of storing.
    for (int slot = arslot::kCount - 1; slot >= 0; --slot) {
        log->marks[slot] = ExitLog::Mark{log, slot};
        threadSlotSet(slot, &log->marks[slot], &ExitLog::note);
    }
    return 0;
}

TEST(ArThreadSlots, ThreadExitCleansEverySlotOnceInOrderAfterLeavingTheRegistry)
{
    ExitLog log;
    ASSERT_NE(arCreateThread(nullptr, &fillEverySlot, &log, 0), 0u);
    ASSERT_TRUE(log.waitFor(11));
    std::lock_guard<std::mutex> lock(log.mutex);
    EXPECT_EQ(log.order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12}));
    EXPECT_FALSE(log.registeredDuringCleanup);
}

} // namespace
