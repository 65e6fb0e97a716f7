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

bool getRequestKey(const ArString& sessionId, const ArString& keyText, ArString& key)
{
    switch (keyMode()) {
    case 1:
        key = keyText;
        return true;
    case 2:
        if (!sessionId.isEmpty() &&
            HttpCacheMapper::lookup(HttpCacheMapper::Map::Private, viewOf(sessionId), viewOf(keyText), key))
            return true;
        return HttpCacheMapper::lookup(HttpCacheMapper::Map::Public, keyText, key);
    default:
        return false;
    }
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
