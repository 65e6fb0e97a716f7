#include "server/httpcache/QrvHttpCache.h"

QrvHttpCache::QrvHttpCache()
{
    m_processType = kProcessType;
    m_processTypeName = u"HttpCache";
}

QrvHttpCache::~QrvHttpCache() = default;

QrvHttpCache* QrvHttpCache::instance()
{
    return dynamic_cast<QrvHttpCache*>(qrvRoot());
}
