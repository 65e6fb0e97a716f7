/*
 * Runs one unit of TLS work on a pool thread, chosen by the kind given at construction. A read or
 * write first passes through the owner's handshake step, then does its TLS step under the
 * connection's SSL lock and reports the result after the lock is released. Removal works from the
 * id alone, so it needs no connection pointer.
 */
#include "util/tls/SSLAsyncRequestHandler.h"

#include "util/core/ArReport.h"
#include "util/net/ArAsyncIO.h"
#include "util/thread/ScopedMutexLock.h"
#include "util/tls/SSLAsyncIO.h"
#include "util/tls/SSLConnection.h"

#include <openssl/err.h>

SSLAsyncRequestHandler::SSLAsyncRequestHandler(int kind, SSLConnection* connection, SSLAsyncIO& owner, unsigned id)
    : m_kind(kind), m_connection(connection), m_owner(owner), m_id(id)
{
    if (connection)
        m_handle = ArIOHandlePtr(connection->readRequest().m_handle);
}

void SSLAsyncRequestHandler::run()
{
    switch (m_kind) {
    case kRemove:
        m_owner.engine().removeConnection(m_id);
        break;
    case kHandshake:
        m_owner.handshakeStep(m_connection);
        break;
    case kRead:
    case kWrite: {
        if (!m_owner.handshakeStep(m_connection))
            break;
        const bool write = m_kind == kWrite;
        int n = 0;
        {
            ScopedMutexLock lock(&m_connection->sslLock());
            n = write ? m_owner.writeStep(m_connection) : m_owner.readStep(m_connection);
        }
        ArIORequest& request = write ? m_connection->writeRequest() : m_connection->readRequest();
        // A negative count falls through both branches, so neither a completion nor a close is
        // reported from here.
        if (n > 0) {
            if (write)
                m_owner.writeCompletion(m_handle, request, n);
            else
                m_owner.readCompletion(m_handle, request, n);
        } else if (n == 0) {
            m_owner.engine().closeRequest(m_handle, write);
        }
        break;
    }
    default:
        AR_CHECK_FAILED();
        break;
    }
    // The pool thread's TLS error queue is not left to the next item.
    ERR_clear_error();
}
