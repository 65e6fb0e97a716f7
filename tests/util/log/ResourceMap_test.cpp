/*
 * Checks the default catalogue path, the forwarding of the getMessage overloads and the map shared
 * by the process. The forwarding test loads the fixture catalogue into a map of its own, while the
 * shared map uses the installed catalogue. That map is fetched from several threads at once, and
 * each of them must get the same pointer.
 */
#include "util/log/ResourceMap.h"

#include "tests/util/log/FixtureCatalogue.h"
#include "util/core/ArFileUtil.h"
#include "util/core/MessageIds.h"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

std::u16string text(const ArString& s)
{
    return s.c_str();
}

TEST(ResourceMap, DefaultPathIsTheCatalogueBesideTheExecutable)
{
    ArString dir;
    ArFileUtil::getExecutableDirectory(dir);
    EXPECT_EQ(ResourceMap::defaultPath(), dir + u"/arSrvMsg.cat");
}

TEST(ResourceMap, ForwardsEverySlot)
{
    ResourceMap map(fixture::path());
    const ArString a(u"a"), b(u"b"), c(u"c"), d(u"d");
    const char16_t* inserts[] = {u"x"};
    EXPECT_EQ(text(map.getMessage(fixture::kValueCrLf)), u"Value %1 here");
    // Only the first of the four markers has an insert, because the count is 1.
    EXPECT_EQ(text(map.getMessage(fixture::kFour, 1, inserts)), u"x-%2-%3-%4");
    EXPECT_EQ(text(map.getMessage(fixture::kFour, a, b, c, d)), u"a-b-c-d");
    EXPECT_EQ(text(map.getMessage(fixture::kFour, a, b, c)), u"a-b-c-%4");
    EXPECT_EQ(text(map.getMessage(fixture::kFour, a, b)), u"a-b-%3-%4");
    EXPECT_EQ(text(map.getMessage(fixture::kFour, a)), u"a-%2-%3-%4");
}

TEST(ResourceMap, RacingFirstCallsGetOneProcessMap)
{
    constexpr int kThreads = 8;
    // Holds each thread until all eight have arrived, so that their calls overlap.
    std::latch start(kThreads);
    std::vector<IResourceMap*> maps(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop goes on changing it; each thread then
        // writes only its own element of maps, which needs no lock.
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            maps[i] = ResourceMap::getResourceMap();
        });
    }
    for (std::thread& t : threads)
        t.join();
    // Fatal, because the pointer is used for a lookup below.
    ASSERT_NE(maps[0], nullptr);
    for (IResourceMap* map : maps)
        EXPECT_EQ(map, maps[0]);
    EXPECT_EQ(ResourceMap::getResourceMap(ResourceMap::kServerModule), maps[0]);
    // The map of the installed catalogue, which names the reason of a full queue.
    EXPECT_EQ(text(maps[0]->getMessage(msgid::kIpcQueueFull)), u"the inter-process queue is full");
}

} // namespace
