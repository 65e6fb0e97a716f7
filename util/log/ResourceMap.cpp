#include "util/log/ResourceMap.h"

#include "util/core/ArFileUtil.h"
#include "util/log/OnceMadeLock.h"
#include "util/thread/ArThreadOnlyMutex.h"
#include "util/thread/ScopedMutexLock.h"

#include <atomic>
#include <sched.h>

namespace {

// The process-wide map and its lock. Neither is ever destroyed: threads that still report at
// exit use them.
constinit OnceMadeLock g_mapLock;
ResourceMap* g_map = nullptr; // guarded by *g_mapLock

} // namespace

ResourceMap::ResourceMap(const ArString& path) : m_map(std::make_unique<NTResourceMap>(path)) {}

ResourceMap::~ResourceMap() = default;

ArString ResourceMap::getMessage(uint32_t id)
{
    return m_map->getMessage(id);
}

ArString ResourceMap::getMessage(uint32_t id, int count, const char16_t* const* inserts)
{
    return m_map->getMessage(id, count, inserts);
}

ArString ResourceMap::getMessage(uint32_t id, const ArString& insert1, const ArString& insert2,
                                 const ArString& insert3, const ArString& insert4)
{
    return m_map->getMessage(id, insert1, insert2, insert3, insert4);
}

ArString ResourceMap::getMessage(uint32_t id, const ArString& insert1, const ArString& insert2,
                                 const ArString& insert3)
{
    return m_map->getMessage(id, insert1, insert2, insert3);
}

ArString ResourceMap::getMessage(uint32_t id, const ArString& insert1, const ArString& insert2)
{
    return m_map->getMessage(id, insert1, insert2);
}

ArString ResourceMap::getMessage(uint32_t id, const ArString& insert1)
{
    return m_map->getMessage(id, insert1);
}

ArString ResourceMap::defaultPath()
{
    ArString path;
    ArFileUtil::getExecutableDirectory(path);
    if (path.charAt(path.length() - 1) != u'/')
        path += u'/';
    path += u"arSrvMsg.cat";
    return path;
}

IResourceMap* ResourceMap::getResourceMap(Module)
{
    ScopedMutexLock guard(g_mapLock.get());
    if (g_map == nullptr)
        g_map = new ResourceMap(defaultPath());
    return g_map;
}
