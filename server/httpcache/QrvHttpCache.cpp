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

void QrvHttpCache::onIpcMessage(int sender, unsigned type, int value, const void* data, unsigned length)
{
    if (type == 401) {
        m_stop.fetch_add(1);
        m_runSignal.signal();
    } else if (type == 402) {
        exitNow();
    } else {
        QrvRoot::onIpcMessage(sender, type, value, data, length);
    }
}
