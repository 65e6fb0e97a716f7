// ArSessionTable: the sessions of a server by their 16-character session key, and by their
// session id.
//
// A key is made from a 16-bit running counter, the table's root value (the process id unless
// the owner gives another) and the session's id, packed with the URL-safe alphabet into 16
// characters and kept as two 64-bit numbers. Keys are unique within the table: a key already
// in use advances the counter. Every key character comes from the alphabet, so the all-zero
// key is never made and serves as "no key".
//
// The id index maps an id to the key of the latest session added with it. One lock guards the
// table; every operation takes it, and the visitor runs on a snapshot without it.
#pragma once

#include "util/core/ArStringA.h"
#include "util/net/ISession.h"
#include "util/thread/ArThreadOnlyMutex.h"

#include <cstdint>
#include <functional>
#include <map>

// A session key: two signed 64-bit numbers, ordered by the first, then by the second.
struct ArSessionKey {
    int64_t first = 0;
    int64_t second = 0;

    bool isNull() const { return first == 0 && second == 0; }
    // The 16 characters the key was read from (characters 0-7 are `first`, little-endian).
    ArStringA text() const;
    // The key read from 16 characters; the null key for a text of another length.
    static ArSessionKey fromText(const ArStringA& text);

    bool operator<(const ArSessionKey& o) const { return first < o.first || (first == o.first && second < o.second); }
    bool operator==(const ArSessionKey& o) const { return first == o.first && second == o.second; }
};

class ArSessionTable {
public:
    using Visitor = std::function<void(const ISessionPtr& session)>;

    // The root value goes into every key; by default the process id.
    ArSessionTable();
    explicit ArSessionTable(uint32_t rootValue);
    ~ArSessionTable();

    ArSessionTable(const ArSessionTable&) = delete;
    ArSessionTable& operator=(const ArSessionTable&) = delete;

    // Enters the session under a new key and returns the key; the id index then maps the
    // session's id to it. A null session, or no free key after 65536 counter values (every
    // key of that id is in use), is a failed check: nothing is added and the null key returned.
    ArSessionKey add(const ISessionPtr& session);

    // The session of the key; empty when there is none.
    ISessionPtr find(const ArSessionKey& key);

    // Removes the session of the key. Its id leaves the id index only while the index still
    // maps it to this key (a later session with the same id keeps its entry). Always true,
    // also for an unknown key.
    bool remove(const ArSessionKey& key);

    // Calls the visitor once per session in key order, on a copy taken under the lock; the
    // visitor runs without the lock and may use the table.
    void visitAll(const Visitor& visitor);

    // ---- inspection ----
    size_t size();
    // The key the id index holds for `id`; the null key when there is none.
    ArSessionKey keyOfId(uint32_t id);
    int32_t getFirstSetting() const { return m_firstSetting; }
    int32_t getSecondSetting() const { return m_secondSetting; }

private:
    ArSessionKey makeKey(uint16_t counter, uint32_t sessionId) const;

    std::map<ArSessionKey, ISessionPtr> m_sessions;
    std::map<uint32_t, ArSessionKey> m_ids;
    int32_t m_counter;
    ArThreadOnlyMutex m_mutex;
    // Every session added, beside the primary map.
    std::map<ArSessionKey, ISessionPtr> m_added;
    // Nothing fills this one; removal clears a key from it all the same.
    std::map<ArSessionKey, ISessionPtr> m_other;
    const int32_t m_firstSetting;
    const int32_t m_secondSetting;
    const uint32_t m_rootValue;
};
