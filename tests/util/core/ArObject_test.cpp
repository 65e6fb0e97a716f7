/*
 * Checks the reference count that ArObject carries: it starts at 0, release returns the new count,
 * and reaching 0 deletes the object. Tracked writes to a bool owned by the test, so a deletion can
 * still be seen once the object is gone. One test releases objects whose count is already 0 or
 * negative and reads the failed checks from ReportCapture. Others cover copying, eight threads
 * sharing one object, and the plain decrement function.
 */
#include "util/core/ArObject.h"

#include "tests/util/core/ReportCapture.h"
#include "util/core/ArPtr.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Sets a flag when destroyed, so a test can tell whether a release deleted it.
class Tracked : public ArObject {
public:
    explicit Tracked(bool* destroyed) : m_destroyed(destroyed) {}
    Tracked(bool* destroyed, int32_t initialCount) : ArObject(initialCount), m_destroyed(destroyed) {}
    // Writes through the pointer, so the bool has to outlive the object.
    ~Tracked() override { *m_destroyed = true; }

private:
    bool* m_destroyed;
};

TEST(ArObject, CountsFromZeroAndLastReleaseDeletes)
{
    bool destroyed = false;
    Tracked* obj = new Tracked(&destroyed);
    EXPECT_EQ(obj->getRefCount(), 0);
    EXPECT_EQ(obj->self(), obj);
    EXPECT_TRUE(obj->check());
    {
        ArObjectPtr p(obj);
        EXPECT_EQ(obj->getRefCount(), 1);
    }
    EXPECT_TRUE(destroyed);
}

TEST(ArObject, ReleaseReturnsNewCountAndDeletesOnlyAtZero)
{
    bool destroyed = false;
    Tracked* obj = new Tracked(&destroyed);
    EXPECT_EQ(obj->addRef(), 1);
    EXPECT_EQ(obj->addRef(), 2);
    EXPECT_EQ(obj->addRef(), 3);
    EXPECT_EQ(obj->release(), 2);
    EXPECT_EQ(obj->release(), 1);
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(obj->release(), 0);
    EXPECT_TRUE(destroyed);
}

TEST(ArObject, ReleaseBelowZeroReportsOnceAndStillDeletes)
{
    ReportCapture capture;
    struct Case {
        const char* what;
        int32_t count;
    } cases[] = {{"never referenced", 0}, {"corrupted count", -5}};
    for (const Case& c : cases) {
        capture.clear();
        bool destroyed = false;
        Tracked* obj = new Tracked(&destroyed, c.count);
        // The result is 0 in both cases, not the arithmetic -1 or -6, and the object is deleted
        // all the same.
        EXPECT_EQ(obj->release(), 0) << c.what;
        EXPECT_TRUE(destroyed) << c.what;
        ASSERT_EQ(capture.checkCount(), 1u) << c.what;
        EXPECT_EQ(capture.checks()[0].file, "util/core/ArObject.cpp");
        EXPECT_FALSE(capture.checks()[0].throwing);
    }

    // An ordinary last release is no fault.
    capture.clear();
    bool destroyed = false;
    Tracked* obj = new Tracked(&destroyed);
    obj->addRef();
    EXPECT_EQ(obj->release(), 0);
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(capture.checkCount(), 0u);
}

TEST(ArObject, CopiesKeepTheirOwnCount)
{
    struct Value : ArObject {
        int value = 0;
    };
    ArPtr<Value> a(new Value);
    a->value = 7;
    // Raises the count to 2, so a copy that took the count along would show 3 under b instead of
    // 1.
    a->addRef();
    ArPtr<Value> b(new Value(*a));
    EXPECT_EQ(b->getRefCount(), 1) << "a copy starts unowned";
    EXPECT_EQ(b->value, 7);

    a->value = 9;
    *b = *a;
    EXPECT_EQ(b->value, 9);
    EXPECT_EQ(b->getRefCount(), 1) << "assigning contents keeps the target's holders";
    EXPECT_EQ(a->getRefCount(), 2);
    // Gives back the manual reference; a's destructor then drops the last one.
    a->release();
}

TEST(ArObject, ConcurrentAddRefReleaseReturnsToBase)
{
    bool destroyed = false;
    // This reference keeps the count at 1 or more, so no pair in the threads can delete the
    // object.
    ArObjectPtr hold(new Tracked(&destroyed));
    constexpr int kThreads = 8;
    constexpr int kPairs = 100000;
    std::vector<std::thread> threads;
    // The lambdas hold a raw pointer, so only the 8 x 100000 explicit pairs move the count; a lost
    // update would leave it off 1.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([obj = hold.get()] {
            for (int i = 0; i < kPairs; ++i) {
                obj->addRef();
                obj->release();
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(hold->getRefCount(), 1);
    EXPECT_FALSE(destroyed);
    hold.reset();
    EXPECT_TRUE(destroyed);
}

TEST(ArObject, InterlockedDecrementReturnsNewValue)
{
    std::atomic<int32_t> counter{2};
    EXPECT_EQ(arInterlockedDecrement(&counter), 1);
    EXPECT_EQ(arInterlockedDecrement(&counter), 0);
    EXPECT_EQ(arInterlockedDecrement(&counter), -1);
    EXPECT_EQ(counter.load(), -1);
}

} // namespace
