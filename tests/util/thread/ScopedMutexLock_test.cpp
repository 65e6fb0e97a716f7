/*
 * Checks when ScopedMutexLock locks, unlocks, and passes on the mutex it holds. A fake mutex
 * counts the calls and answers with preset results, so failures can be staged on a single thread
 * without blocking. The tests cover plain scopes, adopting a held lock, failed locks, reset,
 * release and moves.
 */
#include "util/thread/ScopedMutexLock.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// Records the calls made on it; lock and unlock answer what the test sets.
class RecordingMutex : public IMutex {
public:
    bool lock() override
    {
        // Counts attempts, including those that answer false.
        ++locks;
        return lockResult;
    }
    bool unlock() override
    {
        ++unlocks;
        return unlockResult;
    }
    void setSpinCount(int) override {}

    int locks = 0;
    int unlocks = 0;
    bool lockResult = true;
    bool unlockResult = true;
};

// Covers the normal end of a scope and an exception passing through it. A guard on null, or on
// nothing at all, must be harmless to destroy.
TEST(ScopedMutexLock, LocksOnEntryAndUnlocksOnEveryExit)
{
    RecordingMutex mutex;
    {
        ScopedMutexLock guard(&mutex);
        EXPECT_EQ(mutex.locks, 1);
        EXPECT_EQ(guard.get(), &mutex);
    }
    EXPECT_EQ(mutex.unlocks, 1);

    EXPECT_THROW(
        {
            ScopedMutexLock guard(&mutex);
            throw std::runtime_error("leave");
        },
        std::runtime_error);
    EXPECT_EQ(mutex.locks, 2);
    EXPECT_EQ(mutex.unlocks, 2);

    {
        ScopedMutexLock nothing(nullptr);
    }
    ScopedMutexLock empty;
    EXPECT_EQ(empty.get(), nullptr);
}

TEST(ScopedMutexLock, AdoptedLockIsNotLockedButUnlocked)
{
    RecordingMutex mutex;
    {
        // With true the guard takes the mutex as already locked: it makes no lock call but still
        // owes the unlock.
        ScopedMutexLock guard(&mutex, true);
        EXPECT_EQ(mutex.locks, 0);
    }
    EXPECT_EQ(mutex.unlocks, 1);
}

TEST(ScopedMutexLock, FailedLockIsNotHeld)
{
    RecordingMutex mutex;
    mutex.lockResult = false;
    {
        ScopedMutexLock guard(&mutex);
        EXPECT_EQ(guard.get(), nullptr);
        // After the failure the guard holds nothing, so naming the same mutex counts as a new one
        // and is tried again, which makes the second lock call.
        EXPECT_FALSE(guard.reset(&mutex)) << "still holding nothing, the lock fails again";
    }
    EXPECT_EQ(mutex.locks, 2);
    EXPECT_EQ(mutex.unlocks, 0) << "a lock we never got is never given back";
}

// What reset returns depends on the case. Taking a new mutex with a lock answers that lock's
// result, even if the old unlock failed. Adopting, or going to null, answers the old unlock's
// result, or false when nothing was held. Resetting to the mutex already held does nothing and
// answers false.
TEST(ScopedMutexLock, ResetResults)
{
    enum Held { Nothing, A };
    enum Target { ToNull, ToA, ToB };
    struct Case {
        const char* name;
        Held held;
        Target target;
        bool adopt;
        bool lockResult;   // what B's lock answers
        bool unlockResult; // what A's unlock answers
        bool expected;
        int aUnlocks;
        int bLocks;
        // ToNull here means the guard ends up empty, as after a failed lock on B: A is already
        // given up by then and is not taken back.
        Target holdsAfter;
    };
    const Case cases[] = {
        {"same mutex: no change", A, ToA, false, true, true, false, 0, 0, ToA},
        {"same mutex, adopt: no change", A, ToA, true, true, true, false, 0, 0, ToA},
        {"nothing held, null", Nothing, ToNull, false, true, true, false, 0, 0, ToNull},
        {"another mutex: its lock result", A, ToB, false, true, false, true, 1, 1, ToB},
        {"another mutex whose lock fails", A, ToB, false, false, true, false, 1, 1, ToNull},
        {"another mutex adopted: old unlock result", A, ToB, true, true, true, true, 1, 0, ToB},
        {"another mutex adopted, old unlock fails", A, ToB, true, true, false, false, 1, 0, ToB},
        {"nothing held, adopt: nothing unlocked", Nothing, ToB, true, true, true, false, 0, 0, ToB},
        {"nothing held, lock", Nothing, ToB, false, true, true, true, 0, 1, ToB},
        {"null: old unlock result", A, ToNull, false, true, true, true, 1, 0, ToNull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingMutex a;
        RecordingMutex b;
        a.unlockResult = c.unlockResult;
        b.lockResult = c.lockResult;
        // Adopts A instead of locking it, so A's lock count must stay 0 throughout. With null the
        // flag has nothing to act on.
        ScopedMutexLock guard(c.held == A ? &a : nullptr, true);
        IMutex* target = c.target == ToA ? &a : c.target == ToB ? static_cast<IMutex*>(&b) : nullptr;
        EXPECT_EQ(guard.reset(target, c.adopt), c.expected);
        EXPECT_EQ(a.unlocks, c.aUnlocks);
        EXPECT_EQ(a.locks, 0);
        EXPECT_EQ(b.locks, c.bLocks);
        IMutex* holds = c.holdsAfter == ToA ? &a : c.holdsAfter == ToB ? static_cast<IMutex*>(&b) : nullptr;
        EXPECT_EQ(guard.get(), holds);
        // Empties the guard, so its destructor makes no further calls on the fakes.
        guard.release();
    }
}

TEST(ScopedMutexLock, ReleaseLeavesTheMutexLocked)
{
    RecordingMutex mutex;
    IMutex* released = nullptr;
    {
        ScopedMutexLock guard(&mutex);
        // Hands the mutex back still locked; from here the unlock is the caller's duty, and the
        // guard's destructor does nothing.
        released = guard.release();
        EXPECT_EQ(guard.get(), nullptr);
    }
    EXPECT_EQ(released, &mutex);
    EXPECT_EQ(mutex.locks, 1);
    EXPECT_EQ(mutex.unlocks, 0);
}

TEST(ScopedMutexLock, TransferTakesOverWithoutASecondLock)
{
    RecordingMutex mutex;
    RecordingMutex other;
    {
        ScopedMutexLock first(&mutex);
        // Moving empties the source, so just one of the two guards will unlock.
        ScopedMutexLock second(std::move(first));
        EXPECT_EQ(first.get(), nullptr);
        EXPECT_EQ(second.get(), &mutex);

        ScopedMutexLock third(&other);
        third = std::move(second); // gives `other` up, takes `mutex` over
        EXPECT_EQ(other.unlocks, 1);
        EXPECT_EQ(third.get(), &mutex);

        auto& alias = third;
        // Source and target are the same guard here. Giving up the held mutex first, as in the
        // assignment above, would lose the lock.
        third = std::move(alias);
        EXPECT_EQ(third.get(), &mutex) << "moving into itself changes nothing";
    }
    EXPECT_EQ(mutex.locks, 1);
    // Three guards end with the scope, but only the last holder unlocks this mutex.
    EXPECT_EQ(mutex.unlocks, 1);
}

} // namespace
