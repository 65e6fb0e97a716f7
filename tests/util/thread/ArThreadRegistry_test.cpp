#include "util/thread/ArThreadRegistry.h"

#include "tests/util/thread/ThreadEnds.h"
#include "util/thread/ArThreadEntry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

ArThreadSet threadsOf(void* owner)
{
    ArThreadSet set;
    arGetThreads(set, owner);
    return set;
}

// An ArThread standing for another thread (its own id differs from the test thread's).
ArThreadPtr threadObjectOfAnotherThread()
{
    ArThreadPtr made;
    std::thread([&] { made = new ArThread(); }).join();
    return made;
}

TEST(ArThreadRegistry, MapsStayMirrorImagesAcrossMovesAndReplacements)
{
    int ownerA = 0;
    int ownerB = 0;
    ArThreadPtr first(new ArThread());
    ArThreadPtr sameId(new ArThread(*first)); // a copy carries the id
    ArThreadPtr other = threadObjectOfAnotherThread();
    ASSERT_NE(other->getThreadId(), first->getThreadId());

    arRegisterThread(first, &ownerA);
    arRegisterThread(other, &ownerA);
    EXPECT_EQ(threadsOf(&ownerA), (ArThreadSet{first, other}));
    EXPECT_EQ(first->getRefCount(), 3) << "held twice by the registry";

    // A thread of the same id under the same owner replaces the old one everywhere.
    arRegisterThread(sameId, &ownerA);
    EXPECT_EQ(threadsOf(&ownerA), (ArThreadSet{sameId, other}));
    EXPECT_EQ(threadsOf(nullptr).count(first), 0u);
    EXPECT_EQ(first->getRefCount(), 1);
    arUnregisterThread(first); // no longer registered: ignored
    EXPECT_EQ(threadsOf(&ownerA), (ArThreadSet{sameId, other}));

    // Registering again under another owner moves it.
    arRegisterThread(sameId, &ownerB);
    EXPECT_EQ(threadsOf(&ownerA), (ArThreadSet{other}));
    EXPECT_EQ(threadsOf(&ownerB), (ArThreadSet{sameId}));
    EXPECT_EQ(sameId->getRefCount(), 3);

    arSetThreadValue(other->getThreadId(), 11);
    arSetThreadValue(sameId->getThreadId(), 22);
    arSetThreadValue(0, 33);
    EXPECT_EQ(other->getValue(), 11u);
    EXPECT_EQ(sameId->getValue(), 22u);
    EXPECT_EQ(first->getValue(), 0u) << "not registered";

    arUnregisterThread(other);
    arUnregisterThread(sameId);
    EXPECT_FALSE(arIsThreadOwner(&ownerA));
    EXPECT_FALSE(arIsThreadOwner(&ownerB));
    ArThreadSet all = threadsOf(nullptr);
    EXPECT_EQ(all.count(other) + all.count(sameId), 0u);
    EXPECT_EQ(other->getRefCount(), 1) << "the registry let go of every reference";
    EXPECT_EQ(sameId->getRefCount(), 1);
}

// Many short threads over a few owners while the registry is read from outside all the time.
struct Stress {
    static constexpr int kOwners = 4;
    static constexpr int kThreads = 200;

    struct Owner {
        Stress* stress;
    };

    ThreadEnds ends;
    Owner owners[kOwners];
    std::atomic<int> sawThemselves{0};
    std::atomic<int> valueKept{0};
};

int32_t registryChurn(void* argument)
{
    Stress::Owner* owner = static_cast<Stress::Owner*>(argument);
    Stress* stress = owner->stress;
    stress->ends.arm();
    const uint32_t self = static_cast<uint32_t>(::gettid());
    ArThreadSet mine;
    arGetThreads(mine, owner);
    for (const ArThreadPtr& t : mine) {
        if (t->getThreadId() == self) {
            ++stress->sawThemselves;
            arSetThreadValue(self, self);
            if (t->getValue() == self)
                ++stress->valueKept;
        }
    }
    return 0;
}

TEST(ArThreadRegistry, ManyThreadsOverFewOwnersWithConcurrentReaders)
{
    Stress stress;
    for (Stress::Owner& o : stress.owners)
        o.stress = &stress;
    const int runningBefore = arRunningThreadCount();

    std::atomic<bool> starting{true};
    std::atomic<int> started{0};
    std::thread reader([&] {
        // Reads keep going while threads come and go, and drop their references at once, so
        // some thread objects are destroyed here rather than on their own thread.
        while (starting.load() || stress.ends.ended() < started.load()) {
            ArThreadSet all;
            arGetThreads(all, nullptr);
            for (Stress::Owner& o : stress.owners) {
                ArThreadSet some;
                arGetThreads(some, &o);
                for (const ArThreadPtr& t : some)
                    arSetThreadValue(t->getThreadId(), t->getThreadId());
            }
        }
    });
    for (int i = 0; i < Stress::kThreads; ++i)
        started += arCreateThread(nullptr, &registryChurn, &stress.owners[i % Stress::kOwners], 0) != 0;
    starting = false;
    EXPECT_EQ(started.load(), Stress::kThreads);
    EXPECT_TRUE(stress.ends.waitFor(started.load()));
    reader.join();

    EXPECT_EQ(stress.sawThemselves.load(), started.load()) << "each thread found itself under its owner";
    EXPECT_EQ(stress.valueKept.load(), started.load());
    EXPECT_EQ(arRunningThreadCount(), runningBefore);
    for (Stress::Owner& o : stress.owners) {
        EXPECT_FALSE(arIsThreadOwner(&o));
        EXPECT_TRUE(threadsOf(&o).empty());
    }
}

} // namespace
