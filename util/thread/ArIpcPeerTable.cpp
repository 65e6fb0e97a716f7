/*
 * Builds the names that senders and reader must agree on, so pid 42 on queue jobs gets jobs_mtx.42
 * and jobs_cnd.42, and fills an empty map slot while m_lock is still held.
 */
#include "util/thread/ArIpcPeerTable.h"

#include "util/thread/ScopedMutexLock.h"

ArIpcPeerTable::Peer::Peer(const ArString& queueName, int pid)
    : condition(queueName + u"_cnd." + ArString::fromInt(pid)),
      inbox(queueName + u"_mtx." + ArString::fromInt(pid), -1)
{
}

ArIpcPeerTable::ArIpcPeerTable(const ArString& queueName, int conditionPoolSize)
    : m_lock(true), m_queueName(queueName), m_conditionPoolSize(conditionPoolSize)
{
}

ArIpcPeerTable::Peer& ArIpcPeerTable::get(int pid)
{
    ScopedMutexLock guard(&m_lock);
    std::unique_ptr<Peer>& peer = m_peers[pid];
    if (!peer)
        peer = std::make_unique<Peer>(m_queueName, pid);
    return *peer;
}
