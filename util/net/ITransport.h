// ITransport: the byte-stream interface behind one connection.
//
// The socket engine's owner forwards its per-connection callbacks (IAsyncIO) to the transport
// behind the connection's cookie; the transport acts on the connection only through the
// engine's operations by connection id, never through the socket. ArTransport is the
// reference-counted base with the default answers; subclasses implement the abstract
// operations. Called on the engine's threads, one callback of a connection at a time.
#pragma once

#include <cstdint>

class ArBuffer;
class ArGatherBuffer;

class ITransport {
public:
    virtual ~ITransport();

    // Spare questions no transport of this system answers differently: false.
    virtual bool isSpareA() = 0;
    virtual bool isSpareB() = 0;
    // True only for the placeholder transport of a new listener-side connection.
    virtual bool isNull() = 0;
    // Whether the connection underneath is a TLS one.
    virtual bool isSecure() = 0;
    // Whether writes to the connection may carry a file range: a plain socket, not a TLS one.
    virtual bool canSendFile() = 0;
    // Whether the transport still has a connection id.
    virtual bool isConnected() = 0;
    // Asks the engine to close the connection; false when nothing was closed.
    virtual bool close() = 0;
    // The engine's id of the connection this transport now serves.
    virtual void setConnectionId(unsigned id) = 0;
    // The connection is ready for traffic (after the engine accepted the cookie).
    virtual void onConnectionReady() = 0;
    // The connection is gone from the engine's table; the result is the transport's own.
    virtual bool onDisconnect() = 0;
    // Forgets the connection id; the result is the transport's own.
    virtual bool detach() = 0;
    // The engine's chance to issue the next read; false makes the engine close the connection.
    virtual bool queueRead() = 0;
    // `bytes` new bytes arrived at the end of `data`.
    virtual void onReadComplete(ArBuffer& data, unsigned bytes) = 0;
    // The engine's chance to issue the next write; false makes the engine close the connection.
    virtual bool queueWrite() = 0;
    // A write of `bytes` bytes completed.
    virtual void onWriteComplete(unsigned bytes) = 0;
    // Writes the gathered pieces (taken over by the engine on success).
    virtual bool writeGather(ArGatherBuffer& data) = 0;
    // Writes the unread bytes of `data`.
    virtual bool writeBuffer(const ArBuffer& data) = 0;
    // Spare value no transport of this system sets: -1.
    virtual int getSpareValue() = 0;
    virtual bool onSpareEvent() = 0;
    // Asked by the idle sweep: true lets it close a connection idle for `idleSeconds` (the
    // sweep's time-out is `timeoutSeconds`).
    virtual bool isIdle(int64_t idleSeconds, int timeoutSeconds) = 0;
};
