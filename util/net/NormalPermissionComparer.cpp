/*
 * Answers a list entry by two comparisons that ignore case, with the fixed word and with the name
 * stored at construction.
 */
#include "util/net/NormalPermissionComparer.h"

NormalPermissionComparer::NormalPermissionComparer(const ArString& name) : m_name(name) {}

NormalPermissionComparer::NormalPermissionComparer(const char* utf8Name)
{
    m_name.assignUTF8(utf8Name);
}

bool NormalPermissionComparer::preCheck(bool& /*result*/)
{
    return false;
}

bool NormalPermissionComparer::match(const ArString& entry)
{
    return entry.equalsIgnoreCase(u"all") || entry.equalsIgnoreCase(m_name);
}
