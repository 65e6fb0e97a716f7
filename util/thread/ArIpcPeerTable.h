// ArIpcPeerTable: the wake-up event and inbox lock of every process a queue has sent to.
//
// Made on first use of a pid and kept until the table goes, under the table's own lock
// (which guards only the map: callers lock the inbox themselves). Entries never move, so a
// reference stays valid for the table's life.
#pragma once

#include "util/core/ArString.h"
#include "util/thread/ArProcessCondition.h"
#include "util/thread/ArProcessMutex.h"
#include "util/thread/ArThreadOnlyMutex.h"

#include <map>
#include <memory>

class ArIpcPeerTable {
public:
    struct Peer {
        Peer(const ArString& queueName, int pid);
        ArProcessCondition condition; // <queue>_cnd.<pid>
        ArProcessMutex inbox;         // <queue>_mtx.<pid>
    };

    // `conditionPoolSize` is kept and has no effect.
    ArIpcPeerTable(const ArString& queueName, int conditionPoolSize);
    ArIpcPeerTable(const ArIpcPeerTable&) = delete;
    ArIpcPeerTable& operator=(const ArIpcPeerTable&) = delete;

    // The entry of `pid`, made now when it is new.
    Peer& get(int pid);

    int conditionPoolSize() const { return m_conditionPoolSize; }

private:
    ArThreadOnlyMutex m_lock;
    std::map<int, std::unique_ptr<Peer>> m_peers; // guarded by m_lock
    const ArString m_queueName;
    const int m_conditionPoolSize;
};
