#include "util/net/ArSessionTable.h"

#include "util/core/ArReport.h"
#include "util/core/Base64.h"
#include "util/thread/ScopedMutexLock.h"

#include <cstring>
#include <list>
#include <unistd.h>

namespace {

// Fixed bytes of ours that fill the last packing group.
constexpr unsigned char kKeyMark0 = 0x5A;
constexpr unsigned char kKeyMark1 = 0xC3;

// Every 16-bit counter value once.
constexpr int kKeyTries = 65536;

void storeLE(unsigned char* out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out[i] = static_cast<unsigned char>(value >> (8 * i));
}

int64_t loadLE64(const char* in)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(in[i]);
    int64_t out;
    std::memcpy(&out, &v, sizeof out);
    return out;
}

void storeLE64(char* out, int64_t value)
{
    uint64_t v;
    std::memcpy(&v, &value, sizeof v);
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<char>(static_cast<unsigned char>(v >> (8 * i)));
}

} // namespace

ArStringA ArSessionKey::text() const
{
    char chars[16];
    storeLE64(chars, first);
    storeLE64(chars + 8, second);
    return ArStringA(chars, 16);
}

ArSessionKey ArSessionKey::fromText(const ArStringA& text)
{
    ArSessionKey key;
    if (text.length() != 16)
        return key;
    key.first = loadLE64(text.c_str());
    key.second = loadLE64(text.c_str() + 8);
    return key;
}

ArSessionTable::ArSessionTable() : ArSessionTable(static_cast<uint32_t>(::getpid())) {}

ArSessionTable::ArSessionTable(uint32_t rootValue)
    : m_counter(0), m_mutex(true), m_firstSetting(8), m_secondSetting(0), m_rootValue(rootValue)
{
}

ArSessionTable::~ArSessionTable() = default;

ArSessionKey ArSessionTable::makeKey(uint16_t counter, uint32_t sessionId) const
{
    unsigned char bytes[12];
    storeLE(bytes, counter, 2);
    storeLE(bytes + 2, m_rootValue, 4);
    storeLE(bytes + 6, sessionId, 4);
    bytes[10] = kKeyMark0;
    bytes[11] = kKeyMark1;
    char chars[16];
    base64Pack(bytes, chars, 4, kBase64UrlSafeAlphabet);
    ArSessionKey key;
    key.first = loadLE64(chars);
    key.second = loadLE64(chars + 8);
    return key;
}

ArSessionKey ArSessionTable::add(const ISessionPtr& session)
{
    if (!AR_CHECK(session))
        return ArSessionKey();
    const uint32_t id = session->getSessionId();
    ScopedMutexLock guard(&m_mutex);
    for (int tries = 0; tries < kKeyTries; ++tries) {
        const uint16_t counter = static_cast<uint16_t>(m_counter);
        // Kept as a 32-bit field, but only its low 16 bits go into a key.
        m_counter = static_cast<int32_t>(counter + 1u) & 0xFFFF;
        const ArSessionKey key = makeKey(counter, id);
        if (m_sessions.count(key) != 0)
            continue;
        m_sessions.emplace(key, session);
        m_added.emplace(key, session);
        m_ids[id] = key;
        return key;
    }
    AR_CHECK_FAILED();
    return ArSessionKey();
}

ISessionPtr ArSessionTable::find(const ArSessionKey& key)
{
    ScopedMutexLock guard(&m_mutex);
    const auto it = m_sessions.find(key);
    return it != m_sessions.end() ? it->second : ISessionPtr();
}

bool ArSessionTable::remove(const ArSessionKey& key)
{
    // Declared before the guard: the last references go after the lock is given up, so a
    // session's destructor never runs under the table's lock.
    std::list<ISessionPtr> gone;
    ScopedMutexLock guard(&m_mutex);
    const auto it = m_sessions.find(key);
    if (it != m_sessions.end()) {
        const auto id = m_ids.find(it->second->getSessionId());
        if (id != m_ids.end() && id->second == key)
            m_ids.erase(id);
        gone.push_back(std::move(it->second));
        m_sessions.erase(it);
    }
    for (auto* map : {&m_added, &m_other}) {
        const auto other = map->find(key);
        if (other != map->end()) {
            gone.push_back(std::move(other->second));
            map->erase(other);
        }
    }
    return true;
}

void ArSessionTable::visitAll(const Visitor& visitor)
{
    if (!visitor)
        return;
    std::list<ISessionPtr> snapshot;
    {
        ScopedMutexLock guard(&m_mutex);
        for (const auto& [key, session] : m_sessions)
            snapshot.push_back(session);
    }
    for (const ISessionPtr& session : snapshot)
        visitor(session);
}

size_t ArSessionTable::size()
{
    ScopedMutexLock guard(&m_mutex);
    return m_sessions.size();
}

ArSessionKey ArSessionTable::keyOfId(uint32_t id)
{
    ScopedMutexLock guard(&m_mutex);
    const auto it = m_ids.find(id);
    return it != m_ids.end() ? it->second : ArSessionKey();
}
