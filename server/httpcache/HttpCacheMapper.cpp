#include "server/httpcache/HttpCacheMapper.h"

#include "server/httpcache/HttpCacheKey.h"
#include "util/core/ArStrUtil.h"
#include "util/thread/ArThreadOnlyMutex.h"
#include "util/thread/ScopedMutexLock.h"

#include <map>

namespace {

std::u16string_view viewOf(const ArString& text)
{
    return std::u16string_view(text.c_str(), static_cast<size_t>(text.length()));
}

// A key being looked up: prefix and path side by side, so no joined text is built per lookup.
struct Probe {
    std::u16string_view prefix;
    std::u16string_view path;
};

// `stored` against prefix + path, unit by unit.
int compareJoined(std::u16string_view stored, const Probe& probe)
{
    const size_t shared = std::min(stored.size(), probe.prefix.size());
    if (const int c = stored.substr(0, shared).compare(probe.prefix.substr(0, shared)))
        return c;
    if (stored.size() < probe.prefix.size())
        return -1;
    return stored.substr(probe.prefix.size()).compare(probe.path);
}

struct KeyOrder {
    using is_transparent = void;
    bool operator()(const ArString& a, const ArString& b) const { return viewOf(a) < viewOf(b); }
    bool operator()(const ArString& a, const Probe& b) const { return compareJoined(viewOf(a), b) < 0; }
    bool operator()(const Probe& a, const ArString& b) const { return compareJoined(viewOf(b), a) > 0; }
};

using UrlMap = std::map<ArString, ArString, KeyOrder>;

struct UrlMaps {
    ArThreadOnlyMutex mutex;
    UrlMap privateMap;
    UrlMap publicMap;
};

// Made on first use and never destroyed: connection threads may still look up during exit.
UrlMaps& urlMaps()
{
    static UrlMaps* maps = new UrlMaps;
    return *maps;
}

} // namespace

void HttpCacheMapper::add(const char* path, const char* key, bool isPrivate)
{
    path = path != nullptr ? path : "";
    key = key != nullptr ? key : "";
    ArStrUtil::wprintf(u"[HttpCacheMapper: add %s map %s => %s\n", isPrivate ? "private" : "public", path,
                       key);
    if (keyMode() != 2)
        return;
    ArString wide(path);
    ArString mapped(key);
    UrlMaps& maps = urlMaps();
    ScopedMutexLock guard(&maps.mutex);
    (isPrivate ? maps.privateMap : maps.publicMap).insert_or_assign(std::move(wide), std::move(mapped));
}

bool HttpCacheMapper::lookup(Map map, std::u16string_view prefix, std::u16string_view path, ArString& key)
{
    if (path.empty() || path == u"/")
        return false;
    UrlMaps& maps = urlMaps();
    const UrlMap& urls = map == Map::Private ? maps.privateMap : maps.publicMap;
    ArString mapped;
    size_t rest = path.size(); // where the part behind the hit begins
    {
        ScopedMutexLock guard(&maps.mutex);
        auto hit = urls.find(Probe{prefix, path});
        // Ever shorter prefixes ending in "/", but never "/" alone.
        for (size_t end = path.size(); hit == urls.end();) {
            const size_t slash = path.substr(0, end).rfind(u'/');
            if (slash == std::u16string_view::npos || slash == 0)
                return false;
            if (slash + 1 < path.size()) {
                hit = urls.find(Probe{prefix, path.substr(0, slash + 1)});
                rest = slash + 1;
            }
            end = slash;
        }
        mapped = hit->second;
    }
    if (rest < path.size())
        mapped.append(path.data() + rest, static_cast<int>(path.size() - rest));
    key = std::move(mapped);
    return true;
}

bool HttpCacheMapper::lookup(Map map, const ArString& path, ArString& key)
{
    return lookup(map, std::u16string_view(), viewOf(path), key);
}

void HttpCacheMapper::clearForTest()
{
    UrlMaps& maps = urlMaps();
    ScopedMutexLock guard(&maps.mutex);
    maps.privateMap.clear();
    maps.publicMap.clear();
}
