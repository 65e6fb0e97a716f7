// QrvLogServer: sends the lines of one log to a remote log collector, one datagram per line.
//
// Each datagram is the server id, "|", the line as given (UTF-8, with the log's line
// terminator) and a zero byte, sent with one send call on a socket that was connected once,
// at construction. A collector that could not be reached then (the name did not resolve, no
// socket could be made, every connect failed) is never tried again: that object only answers
// false. Lines travel in clear text; a log sends them only when its configuration asks for it.
//
// Owned by its log (QrvLogConfig), built on the thread that reads the configuration and then
// used only by the log service's writer thread: no lock of its own. Reports nothing.
#pragma once

#include "util/core/ArFdHolder.h"
#include "util/core/ArString.h"
#include "util/core/ArStringA.h"

class QrvLogServer {
public:
    // Stores the texts as UTF-8, then resolves `host` by name (SockAddrStore, flags 0) for
    // `port` and connects a socket of `socketType` (SOCK_DGRAM, 2, from the configuration
    // reader) to the first of its addresses that takes one.
    QrvLogServer(const ArString& serverId, const ArString& host, int port, int socketType);
    // Closes the socket when there is one.
    virtual ~QrvLogServer();
    QrvLogServer(const QrvLogServer&) = delete;
    QrvLogServer& operator=(const QrvLogServer&) = delete;

    // Sends one datagram for `line`. True when every byte, the closing zero included, went out;
    // false without a socket, for a short send and for a failed one (the line is lost).
    bool send(const ArStringA& line);

    bool isConnected() const { return m_socket.get() >= 0; }
    const ArStringA& serverId() const { return m_serverId; }
    const ArStringA& host() const { return m_host; }
    int port() const { return m_port; }
    int socketType() const { return m_socketType; }

private:
    void connect();

    ArStringA m_serverId;
    ArStringA m_host;
    int m_port;
    int m_socketType;
    ArFdHolder m_socket;
};
