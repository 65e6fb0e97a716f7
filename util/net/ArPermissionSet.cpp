#include "util/net/ArPermissionSet.h"

#include "util/core/ArConfig.h"
#include "util/core/ArReport.h"
#include "util/net/ArNetInfo.h"
#include "util/net/IPermissionComparer.h"

ArPermissionSet::ArPermissionSet() : m_denyText(u"All") {}

void ArPermissionSet::parseList(const ArString& text, std::vector<ArString>& list)
{
    list.clear();
    const int n = text.length();
    int start = 0;
    while (start <= n) {
        int comma = text.find(u',', start);
        if (comma < 0)
            comma = n;
        ArString entry = text.mid(start, comma - start);
        start = comma + 1;
        entry.trim();
        if (entry.isEmpty())
            continue;
        entry.toLower();
        if (entry.equals(ArString(u"all"))) {
            // "all" says everything; whatever came before it is moot, whatever follows unread.
            list.clear();
            list.push_back(entry);
            return;
        }
        list.push_back(entry);
    }
}

void ArPermissionSet::setAllow(const ArString& text)
{
    m_allowText = text;
    parseList(text, m_allow);
    if (!m_allow.empty())
        m_allow.push_back(ArNetInfo::instance().getLocalhostName());
}

void ArPermissionSet::setDeny(const ArString& text)
{
    m_denyText = text;
    parseList(text, m_deny);
}

void ArPermissionSet::setOrder(const ArString& text)
{
    const int comma = text.find(u',');
    if (comma < 0)
        return;
    ArString first = text.left(comma);
    ArString second = text.mid(comma + 1);
    first.trim();
    second.trim();
    if (first.equalsIgnoreCase(u"deny") && second.equalsIgnoreCase(u"allow"))
        m_order = kDenyAllow;
    else if (first.equalsIgnoreCase(u"allow") && second.equalsIgnoreCase(u"deny"))
        m_order = kAllowDeny;
}

ArString ArPermissionSet::getOrderText() const
{
    if (m_order == kAllowDeny)
        return ArString(u"Allow,Deny");
    if (m_order == kDenyAllow)
        return ArString(u"Deny,Allow");
    AR_CHECK_FAILED();
    return ArString();
}

void ArPermissionSet::readConfig(const ArConfigNodePtr& node)
{
    setAllow(ArConfig::getChildString(node, ArString(u"Allow"), u""));
    setDeny(ArConfig::getChildString(node, ArString(u"Deny"), u""));
    setOrder(ArConfig::getChildString(node, ArString(u"Order"), u"Deny,Allow"));
}

bool ArPermissionSet::anyMatches(const std::vector<ArString>& list, IPermissionComparer& comparer)
{
    for (const ArString& entry : list)
        if (comparer.match(entry))
            return true;
    return false;
}

bool ArPermissionSet::isAllowed(IPermissionComparer& comparer) const
{
    bool allowed = true;
    if (comparer.preCheck(allowed))
        return allowed;
    if (m_allow.empty() && m_deny.empty())
        return true;
    if (m_order == kAllowDeny)
        return anyMatches(m_allow, comparer) && !anyMatches(m_deny, comparer);
    if (m_order == kDenyAllow)
        return !anyMatches(m_deny, comparer) || anyMatches(m_allow, comparer);
    AR_CHECK_FAILED();
    return true;
}
