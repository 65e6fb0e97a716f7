// MessagePoolFixture: a message pool made from a ResourceLimits element, installed as the
// process message pool for a test's scope. The calling thread's cache of the message pool is
// dropped on the way in and out; the test releases its messages before the fixture goes.
#pragma once

#include "server/common/QrvConfUtils.h"
#include "shared_arserver/ArMessage.h"
#include "shared_arserver/ArProcessMessagePool.h"
#include "tests/util/core/PoolThreads.h"
#include "util/core/ArConfigNode.h"
#include "util/core/ArPool.h"

#include <utility>
#include <vector>

using MessagePoolSettings = std::vector<std::pair<const char16_t*, const char16_t*>>;

// A ResourceLimits element; with `withElement` a MessageCache child holding `settings` and, when
// `enable` is not null, that enable attribute.
inline ArConfigNodePtr messageCacheLimits(bool withElement, const MessagePoolSettings& settings,
                                          const char16_t* enable = nullptr)
{
    ArConfigNodePtr root(new ArConfigNode(ArString(u"ResourceLimits")));
    if (!withElement)
        return root;
    ArConfigNodePtr element = root->getChild(ArString(u"MessageCache"), true);
    if (enable != nullptr)
        element->setAttribute(ArString(u"enable"), ArString(enable));
    for (const auto& [name, text] : settings)
        element->getChild(ArString(name), true)->setText(ArString(text), false, true);
    return root;
}

class MessagePoolFixture {
public:
    explicit MessagePoolFixture(const ArConfigNodePtr& resourceLimits)
    {
        dropThreadCache(arpool::kMessageCache);
        QrvConfUtils::createMessagePool(resourceLimits, arpool::kMessageCache, m_pool);
        m_previous = ArProcessMessagePool::replaceForTest(m_pool);
    }
    explicit MessagePoolFixture(const MessagePoolSettings& settings = {})
        : MessagePoolFixture(messageCacheLimits(true, settings))
    {
    }
    ~MessagePoolFixture()
    {
        dropThreadCache(arpool::kMessageCache);
        ArProcessMessagePool::replaceForTest(m_previous);
        delete m_pool;
    }
    MessagePoolFixture(const MessagePoolFixture&) = delete;
    MessagePoolFixture& operator=(const MessagePoolFixture&) = delete;

    ArMessagePool* pool() const { return m_pool; }
    // Allocates `count` messages of `size` payload bytes at once, releases them and drops the
    // calling thread's cache, so they all end on the pool's global list.
    void cycleToGlobalList(int count, int size)
    {
        {
            std::vector<ArMessagePtr> held;
            for (int i = 0; i < count; ++i)
                held.emplace_back(ArMessage::allocMessage(m_pool, size));
        }
        dropThreadCache(arpool::kMessageCache);
    }

private:
    ArMessagePool* m_pool = nullptr;
    ArMessagePool* m_previous = nullptr;
};
