#include "util/net/DNSEntry.h"

#include "util/core/ArTime.h"

DNSEntry::DNSEntry(const ArString& name) : m_name(name), m_lastUse(arGetTickMs()) {}

void DNSEntry::touch()
{
    m_lastUse = arGetTickMs();
}
