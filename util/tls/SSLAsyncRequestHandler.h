// SSLAsyncRequestHandler: one TLS step on the companion's pool.
//
// Kinds: 0 read step on a ready socket, 1 write step, 2 removal of a closed connection by id,
// 3 the first handshake step of a new connection. Kinds 0 and 1 run the handshake step first
// while the handshake is not done. The handler holds the connection's handle (counted) when
// it has one, so the connection outlives the step. Each run ends by clearing the thread's
// TLS error queue.
#pragma once

#include "util/net/ArIOHandle.h"
#include "util/thread/ArThreadPoolHandler.h"

class SSLAsyncIO;
class SSLConnection;

class SSLAsyncRequestHandler : public ArThreadPoolHandler {
public:
    enum Kind { kRead = 0, kWrite = 1, kRemove = 2, kHandshake = 3 };

    SSLAsyncRequestHandler(int kind, SSLConnection* connection, SSLAsyncIO& owner, unsigned id = 0);
    void run() override;

private:
    const int m_kind;
    SSLConnection* m_connection;
    SSLAsyncIO& m_owner;
    const unsigned m_id;
    ArIOHandlePtr m_handle;
};
