/*
 * Supplies the factories by which a stream bridge makes TLS connections: a null context is refused
 * before the unchecked cast, and the result is a new heap object on which no handshake step has
 * run yet.
 */
#include "util/tls/SSLCommBridge.h"

#include "util/core/ArReport.h"
#include "util/tls/SSLConnection.h"

SSLCommBridge::SSLCommBridge() : ArCommBridge(ArCommBridge::kStream) {}

SSLCommBridge::~SSLCommBridge() = default;

ArCommBridge* SSLCommBridge::create()
{
    return new SSLCommBridge();
}

ArConnection* SSLCommBridge::newAcceptedConnection(void* context)
{
    if (!AR_CHECK(context != nullptr))
        return nullptr;
    return new SSLConnection(static_cast<ssl_ctx_st*>(context));
}

ArConnection* SSLCommBridge::newOutgoingConnection(void* context, const ArString& host, uint16_t port)
{
    if (!AR_CHECK(context != nullptr))
        return nullptr;
    return new SSLConnection(static_cast<ssl_ctx_st*>(context), host, port);
}
