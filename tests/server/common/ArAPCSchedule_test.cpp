/*
 * Checks that a deferred call, whether run through a pool handler or fired as a schedule event,
 * keeps its object alive until the call itself is deleted, and how an object's address becomes a
 * worker key. The tests pass record as the function to call; it writes what it was given into a
 * Seen, while Counted raises a flag when its last reference goes.
 */
#include "server/common/ArAPCSchedule.h"

#include "server/common/ArScheduleHandler.h"
#include "server/common/QueueAPC.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace {

class Counted : public ArObject {
public:
    explicit Counted(bool* destroyed) : m_destroyed(destroyed) {}
    ~Counted() override { *m_destroyed = true; }

private:
    bool* m_destroyed;
};

struct Seen {
    int calls = 0;
    ArObject* object = nullptr;
    int refCount = 0;
};

void record(ArObjectPtr& object, void* argument)
{
    Seen* seen = static_cast<Seen*>(argument);
    ++seen->calls;
    seen->object = object.get();
    seen->refCount = object ? object->getRefCount() : 0;
}

TEST(ArAPCSchedule, CallsHoldTheirObjectUntilTheyGo)
{
    for (int kind = 0; kind < 2; ++kind) {
        bool destroyed = false;
        Seen seen;
        Counted* raw = new Counted(&destroyed);
        {
            ArObjectPtr object(raw);
            std::unique_ptr<ArThreadPoolHandler> apc;
            std::unique_ptr<ArScheduleEvent> event;
            if (kind == 0)
                apc = std::make_unique<QueueAPC>(&record, object, &seen);
            else
                event = std::make_unique<ArAPCSchedule>(&record, object, &seen);
            // From here raw holds no reference, so the object lives through the call alone. A
            // count of 1 inside record shows that the call hands over its own pointer and makes no
            // second one.
            object.reset();
            EXPECT_FALSE(destroyed) << kind;
            if (kind == 0)
                apc->run();
            else
                event->fire();
            EXPECT_EQ(seen.calls, 1);
            EXPECT_EQ(seen.object, raw);
            EXPECT_EQ(seen.refCount, 1); // the call's own reference
            EXPECT_FALSE(destroyed);
        }
        EXPECT_TRUE(destroyed) << kind;
    }
}

TEST(ArAPCSchedule, HandlerFiresItsEventAndDeletesItWithTheLastReference)
{
    bool destroyed = false;
    Seen seen;
    {
        IArScheduleHandlerPtr handler(
            new ArScheduleHandler(new ArAPCSchedule(&record, ArObjectPtr(new Counted(&destroyed)), &seen)));
        handler->handle();
        // A fired event is not used up: the same one runs again.
        handler->handle();
        EXPECT_EQ(seen.calls, 2);
        EXPECT_FALSE(destroyed);
    }
    EXPECT_TRUE(destroyed);
    // Without an event or a function nothing runs.
    IArScheduleHandlerPtr empty(new ArScheduleHandler(nullptr));
    empty->handle();
    ArAPCSchedule(nullptr, ArObjectPtr(), &seen).fire();
    QueueAPC(nullptr, ArObjectPtr(), &seen).run();
    EXPECT_EQ(seen.calls, 2);
}

// The address is shifted right by 4 and cut to 26 bits, so 0x10 and 0x1F share key 1, and
// 0x40000000 gives 0 because its one bit lies just above those kept. Null gives -1, which no
// masked value can equal.
TEST(ArAPCSchedule, WorkerKeyKeepsTwentySixBitsAboveTheLowFour)
{
    struct Case {
        uintptr_t address;
        int key;
    } cases[] = {
        {0x10, 1},
        {0x1F, 1},
        {0x3FFFFFF0, 0x3FFFFFF},
        {0x40000000, 0},
        {0x7F12345678ABCDE0ull, static_cast<int>((0x7F12345678ABCDE0ull >> 4) & 0x3FFFFFF)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ArAPCSchedule::workerKey(reinterpret_cast<const ArObject*>(c.address)), c.key) << c.address;
    EXPECT_EQ(ArAPCSchedule::workerKey(nullptr), -1);
}

} // namespace
