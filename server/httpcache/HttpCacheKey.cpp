#include "server/httpcache/HttpCacheKey.h"

#include "server/httpcache/HttpCacheMapper.h"

#include <atomic>
#include <string_view>

namespace {

std::atomic<int> g_keyMode{0};

std::u16string_view viewOf(const ArString& text)
{
    return std::u16string_view(text.c_str(), static_cast<size_t>(text.length()));
}

} // namespace

void setKeyMode(int mode)
{
    g_keyMode.store(mode == 1 || mode == 2 ? mode : 0, std::memory_order_relaxed);
}

int keyMode()
{
    return g_keyMode.load(std::memory_order_relaxed);
}

const ArString* requestKeyOf(const ArString& sessionId, const ArString& keyText, ArString& storage)
{
    switch (keyMode()) {
    case 1:
        return &keyText;
    case 2:
        if (!sessionId.isEmpty() && HttpCacheMapper::lookup(HttpCacheMapper::Map::Private, viewOf(sessionId),
                                                            viewOf(keyText), storage))
            return &storage;
        return HttpCacheMapper::lookup(HttpCacheMapper::Map::Public, keyText, storage) ? &storage : nullptr;
    default:
        return nullptr;
    }
}

bool getRequestKey(const ArString& sessionId, const ArString& keyText, ArString& key)
{
    ArString storage;
    const ArString* found = requestKeyOf(sessionId, keyText, storage);
    if (found == nullptr)
        return false;
    if (found != &key)
        key = *found;
    return true;
}

bool getResponseKey(const ArString& keyText, const ArString& kestraKey, ArString& key)
{
    switch (keyMode()) {
    case 1:
        key = keyText;
        return true;
    case 2:
        key = kestraKey;
        return true;
    default:
        return false;
    }
}
