// SSLCommBridge: the comm bridge of TLS endpoints and connectors.
//
// A stream bridge whose connection factories make SSLConnection objects on the TLS context
// they are given (a server context for accepted clients, the client context for outgoing
// connections) and whose isSecure answers true. Listening, accepting and connecting are the
// stream bridge's own; the handshake is left to whoever takes the connection.
#pragma once

#include "util/net/ArCommBridge.h"

class SSLCommBridge : public ArCommBridge {
public:
    SSLCommBridge();
    ~SSLCommBridge() override;

    // A new SSLCommBridge; the factory ArSecureBridgeFactory takes.
    static ArCommBridge* create();

    bool isSecure() const override { return true; }
    // `context` is the server SSL_CTX: a new server SSLConnection. Null: a failed check and null.
    ArConnection* newAcceptedConnection(void* context) override;
    // `context` is the client SSL_CTX: a new client SSLConnection to host:port. Null: a failed
    // check and null.
    ArConnection* newOutgoingConnection(void* context, const ArString& host, uint16_t port) override;
};
