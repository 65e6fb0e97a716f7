// ITlsCompanion: what the socket engine asks of its TLS companion.
//
// An engine built for TLS use gets a companion from the factory that the TLS layer installs
// (setTlsCompanionFactory); without one installed there is none, and secure connections
// are refused. The companion watches secure connections itself: the engine never registers
// them with its own ports, hands accepted and connected secure sockets to the companion's
// pool for their handshake, and lets the companion remove them.
#pragma once

#include "util/core/ArObject.h"
#include "util/core/ArPtr.h"

#include <cstdint>

class ArAsyncIO;
class ArConnection;
class ArConnectionPool;
class ArIOStats;

class ITlsCompanion {
public:
    virtual ~ITlsCompanion();

    // Starts the companion's pool (minimum, maximum threads) and readiness threads over
    // `table`.
    virtual void init(ArConnectionPool* table, uint32_t minThreads, uint32_t maxThreads, int pollThreads) = 0;
    // Takes an added secure connection under watch; false refuses it.
    virtual bool attachConnection(ArConnection* connection) = 0;
    // Forgets a secure connection that left the table.
    virtual void dropConnection(ArConnection* connection) = 0;
    // Removes a finished secure connection on the companion's own threads; false refuses.
    virtual bool queueRemoveConnection(unsigned id) = 0;
    // Hands a new secure connection to the pool for its handshake (the pool adds it to the
    // engine afterwards); false when the pool refuses the work item.
    virtual bool queueAccept(ArConnection* connection, ArObjectPtr& context) = 0;
    // A secure connect request ended without a connection: the requester hears of it with
    // id 0 (its context).
    virtual void connectFailed(ArObjectPtr& context) = 0;
    // Ends idle readiness threads.
    virtual void collectPollThreads() = 0;
    // Stops the companion's threads.
    virtual void shutdown() = 0;
    // Adds the companion's statistics to `into`.
    virtual void addStatistics(ArIOStats& into) = 0;
};

// Makes the companion of `engine`; installed by the TLS layer.
using TlsCompanionFactory = ITlsCompanion* (*)(ArAsyncIO& engine);
// Installs `factory` (null: none) and answers the previous one.
TlsCompanionFactory setTlsCompanionFactory(TlsCompanionFactory factory);
TlsCompanionFactory tlsCompanionFactory();
