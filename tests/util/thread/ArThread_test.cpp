/*
 * Checks that an ArThread takes the ids of the thread constructing it, and what copying, assigning
 * and comparing do with those ids. Objects made on different threads give distinct ids to compare,
 * and the value is set by hand to see whether it travels along.
 */
#include "util/thread/ArThread.h"

#include "util/platform/ArThreadId.h"

#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

namespace {

TEST(ArThread, StandsForTheThreadThatMadeIt)
{
    ArThreadPtr thread(new ArThread());
    EXPECT_EQ(thread->getKind(), IWorker::KindThread);
    EXPECT_EQ(thread->getThreadId(), static_cast<uint32_t>(arCurrentThreadId()));
    EXPECT_EQ(thread->getProcessId(), static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(thread->getValue(), 0u);
    thread->setValue(UINT64_MAX);
    EXPECT_EQ(thread->getValue(), UINT64_MAX);

    // A thread worker: a resume that comes first is kept.
    EXPECT_TRUE(thread->resume());
    EXPECT_TRUE(thread->suspend());
}

TEST(ArThread, CopiesCarryIdsAndValueButNoWaitingState)
{
    ArThreadPtr other;
    // Built on a second thread so that its id differs from this one's. The object stays usable
    // after that thread has ended.
    std::thread([&] { other = new ArThread(); }).join();
    other->setValue(9);
    // Gives the source a pending resume before it is copied.
    other->resume();

    ArThread copy(*other);
    EXPECT_EQ(copy.getThreadId(), other->getThreadId());
    EXPECT_EQ(copy.getProcessId(), other->getProcessId());
    EXPECT_EQ(copy.getValue(), 9u);
    EXPECT_EQ(copy.getRefCount(), 0) << "a new object";
    EXPECT_EQ(copy.waitLink().worker, nullptr);

    ArThread mine;
    EXPECT_NE(mine, copy);
    mine = copy;
    EXPECT_EQ(mine.getThreadId(), other->getThreadId());
    EXPECT_EQ(mine.getValue(), 9u);
    // Self-assignment must leave the id intact.
    mine = mine;
    EXPECT_EQ(mine.getThreadId(), other->getThreadId());

    // Ordered by thread id, whatever the objects.
    ArThread here;
    // The system chooses the ids, so which is lower is only known at run time. They differ, so
    // "greater" must be the exact opposite of "less".
    const bool otherBelow = other->getThreadId() < here.getThreadId();
    EXPECT_TRUE(mine == *other);
    EXPECT_FALSE(mine != *other);
    EXPECT_EQ(*other < here, otherBelow);
    EXPECT_EQ(*other > here, !otherBelow);
    EXPECT_FALSE(mine < *other);
    EXPECT_FALSE(mine > *other);
}

} // namespace
