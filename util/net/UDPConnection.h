// UDPConnection: a datagram socket as a connection.
//
// The constructor makes a datagram socket of its family (close-on-exec) and, with the
// broadcast flag, asks for SO_BROADCAST. The addressed forms (writeAsyncTo, readSyncFrom,
// writeSyncTo) carry the peer address: asynchronous ones keep it in the request record with
// its length, synchronous ones pass it to sendto/recvfrom. A gathered send treats only
// ECONNRESET, EBADF, ENOTSOCK and ECONNABORTED as ordinary failures.
#pragma once

#include "util/net/ArConnection.h"

class UDPConnection : public ArConnection {
public:
    // Makes the socket; on failure getSocket() is -1. A refused SO_BROADCAST clears the flag
    // and traces "Failed to set broadcast option!!!" at level 4.
    UDPConnection(int family, bool broadcast);
    // Closes the socket (close), then the base frees the records and the descriptor.
    ~UDPConnection() override;

    bool isBroadcast() const { return m_broadcast; }

    // Marks the read pending and sets the record's address length from the peer record (16
    // when that is 0), then issues the request.
    bool readAsync(void* area, uint32_t length) override;
    using ArConnection::readAsync;
    // Copy `destination` into the write record with its length, then write as the stream
    // forms do.
    bool writeAsyncTo(const void* area, uint32_t length, const SockAddrStore& destination) override;
    bool writeAsyncTo(ArGatherBuffer& data, const SockAddrStore& destination) override;
    bool writeAsyncTo(ArBuffer& data, const SockAddrStore& destination) override;
    // Issues as the stream form does, with the record's address (recvfrom, sendmsg to it).
    // A failure clears the record's pending byte and releases that direction's handle
    // reference, and answers false.
    bool issueRequest(ArIORequest& request) override;
    // false: a datagram carries no file range.
    bool canSendFile() const override;
    // One datagram into `area` (waiting while none is there yet), its sender in `from`;
    // recvfrom's result, 0 when the socket is -1.
    int readSyncFrom(void* area, uint32_t length, SockAddrStore& from) override;
    // One datagram to `to`: the bytes sent, 0 on failure or when the socket is -1.
    int writeSyncTo(const void* data, uint32_t length, const SockAddrStore& to) override;
    // The pieces as one datagram; consumed when sent.
    int writeSyncTo(ArGatherBuffer& data, const SockAddrStore& to) override;
    // begin..end as one datagram; begin advances when sent.
    int writeSyncTo(ArBuffer& data, const SockAddrStore& to) override;

    // The gathered-send failures that go unreported here.
    static bool isOrdinaryGatherFailure(int code);

private:
    // Copies `destination` into the write record.
    void addressWrite(const SockAddrStore& destination);

    bool m_broadcast;
};
