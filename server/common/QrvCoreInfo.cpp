#include "server/common/QrvCoreInfo.h"

QrvCoreInfo::QrvCoreInfo() : m_state(kDisabled), m_pid(0), m_launchTime(0) {}

QrvCoreInfo::QrvCoreInfo(const ArString& key) : m_state(kPending), m_pid(0), m_launchTime(0), m_key(key)
{
    const int colon = key.find(u':');
    if (colon < 0)
        return;
    m_vhost = key.left(colon);
    const int bar = key.find(u'|', colon + 1);
    if (bar < 0)
        return;
    m_app = key.mid(colon + 1, bar - colon - 1);
    const int gt = key.find(u'>', bar + 1);
    if (gt < 0)
        return;
    m_inst = key.mid(bar + 1, gt - bar - 1);
    m_tag = key.mid(gt + 1);
}

QrvCoreInfo::~QrvCoreInfo() = default;

void QrvCoreInfo::trimTrailingSlashes()
{
    m_key.trimTrailingSlashes();
    m_vhost.trimTrailingSlashes();
    m_app.trimTrailingSlashes();
    m_inst.trimTrailingSlashes();
}
