// IAsyncIO: the interface between the socket engine and its owners.
//
// The first seven operations are the owner's callbacks, which the engine makes for each
// connection; the rest are the engine's operations on a connection by its 32-bit id, plus
// createTransport, isIdle and adoptSocket, which the owner answers. Owners and transports
// hold only ids: every operation by id answers false, 0, -1 (readSync), an empty value or
// null when the id names no live connection, and does nothing else.
//
// Order of the callbacks for one connection: onConnect on the thread that hands the socket
// over; after a non-empty cookie, onConnectionReady, onReadComplete with the first data (when
// any), queueRead; then onReadComplete + queueRead per completed read, onWriteComplete +
// queueWrite per completed write; once, after the connection left the table, onDisconnect.
// An empty cookie from onConnect refuses the connection: no further callback for it.
//
// Times are whole seconds since 1970. A destination address is a socket address record.
#pragma once

#include "util/core/ArObject.h"
#include "util/core/ArPtr.h"
#include "util/core/ArString.h"
#include "util/core/ArStringA.h"
#include "util/net/ArTransport.h"

#include <cstdint>

class ArBuffer;
class ArConnection;
class ArGatherBuffer;
struct ArFileRange;
class ArIOHandlePtr;
class ArMessagePtr;
class SockAddrStore;

class IAsyncIO {
public:
    virtual ~IAsyncIO();

    // ---- the owner's callbacks ----
    // A new connection `id`: the owner puts its per-connection object into `cookieOut` (left
    // empty: refused). `context` is what the connection's creator handed over; `message` is
    // passed through unchanged (empty for the engine's own hand-off).
    virtual void onConnect(ArObjectPtr& cookieOut, unsigned id, ArObjectPtr& context, bool isSecure,
                           ArMessagePtr& message) = 0;
    // The connection is ready for traffic; the engine ignores the result.
    virtual bool onConnectionReady(ArObjectPtr& cookie) = 0;
    // The connection has been taken out of the table; called once.
    virtual void onDisconnect(ArObjectPtr& cookie) = 0;
    // The chance to issue the next read, resp. write, by id; false: the engine closes.
    virtual bool queueRead(ArObjectPtr& cookie) = 0;
    virtual bool queueWrite(ArObjectPtr& cookie) = 0;
    // `bytes` new bytes at the end of `data`.
    virtual void onReadComplete(ArObjectPtr& cookie, ArBuffer& data, unsigned bytes) = 0;
    virtual void onWriteComplete(ArObjectPtr& cookie, unsigned bytes) = 0;

    // ---- the engine's operations by id ----
    // Issues a read into a new block; false when it could not be issued.
    virtual bool readAsync(unsigned id) = 0;
    // Reads into the free space of `into`; recv's result, -1 for an unknown id.
    virtual int readSync(unsigned id, ArBuffer& into) = 0;
    // Asynchronous writes; the gather forms take the caller's pieces over. False when the
    // write could not be issued (a write already in flight included).
    virtual bool writeAsyncTo(unsigned id, ArGatherBuffer& data, const SockAddrStore& destination) = 0;
    virtual bool writeAsync(unsigned id, ArGatherBuffer& data) = 0;
    virtual bool writeAsyncTo(unsigned id, ArBuffer& data, const SockAddrStore& destination) = 0;
    virtual bool writeAsync(unsigned id, ArBuffer& data) = 0;
    // The gathered pieces, then the bytes of a file range (both taken over); only where
    // canSendFile answers true. This base answers false: an engine without file sends.
    virtual bool writeAsync(unsigned id, ArGatherBuffer& data, ArFileRange& range);
    // Whether writes to the connection may carry a file range (a plain socket); false here.
    virtual bool canSendFile(unsigned id);
    // Synchronous writes: the bytes written, 0 on failure.
    virtual int writeSyncTo(unsigned id, ArGatherBuffer& data, const SockAddrStore& destination) = 0;
    virtual int writeSync(unsigned id, ArGatherBuffer& data, bool blocking) = 0;
    virtual int writeSyncTo(unsigned id, ArBuffer& data, const SockAddrStore& destination) = 0;
    virtual int writeSync(unsigned id, ArBuffer& data, bool blocking) = 0;
    virtual int writeSyncTo(unsigned id, const char* data, unsigned length,
                            const SockAddrStore& destination) = 0;
    virtual int writeSync(unsigned id, const char* data, unsigned length, bool blocking) = 0;
    // Closes the connection (graceful: both directions shut down first); true when this call
    // finished it and its removal is under way, false while I/O is still pending.
    virtual bool close(unsigned id, bool graceful) = 0;
    virtual bool isSecure(unsigned id) = 0;
    // The peer's numeric address text.
    virtual ArString getPeerAddress(unsigned id) = 0;
    virtual ArStringA getPeerAddressA(unsigned id) = 0;
    // The peer's address record, owned by the connection; null for an unknown id.
    virtual const SockAddrStore* getPeerAddressRecord(unsigned id) = 0;
    // The local listening port the connection came through (0 for outgoing ones).
    virtual uint16_t getPeerPort(unsigned id) = 0;
    virtual int64_t getStartTime(unsigned id) = 0;
    virtual int64_t getLastReadTime(unsigned id) = 0;
    virtual int64_t getLastWriteTime(unsigned id) = 0;
    // The later of the last read and the last write.
    virtual int64_t getLastActivityTime(unsigned id) = 0;

    // ---- the owner's further answers ----
    virtual ArTransportPtr createTransport() = 0;
    // Asked by the idle sweep: true lets it close the connection.
    virtual bool isIdle(ArObjectPtr& cookie, int64_t idleSeconds, int timeoutSeconds) = 0;

    // ---- hand-off and set-up ----
    // Appends the connection's socket hand-off record for process `processId` to `out`.
    virtual bool duplicateSocket(unsigned id, uint32_t processId, ArBuffer& out) = 0;
    // Takes a connection over from a hand-off record (owner side).
    virtual bool adoptSocket(ArBuffer& record, ArObjectPtr& context, ArBuffer& firstData,
                             ArMessagePtr& message) = 0;
    // Prepares an added connection for traffic; false refuses it.
    virtual bool prepareConnection(ArConnection* connection) = 0;
    // The handle was closed with I/O still pending; called outside the handle's lock.
    virtual bool onClosePending(ArIOHandlePtr& handle) = 0;
};
