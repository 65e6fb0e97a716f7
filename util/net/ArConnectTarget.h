// ArConnectTarget: one outgoing connection an owner asked its connector for.
//
// A plain record that travels from the connector's queue to a pool thread: where to connect,
// the owner's object that onConnect receives (a counted reference held until the request
// ends), the TLS client context (null for a plain connection) and the local interface to bind
// to (empty for none).
#pragma once

#include "util/core/ArObject.h"
#include "util/core/ArPtr.h"
#include "util/core/ArStringA.h"

struct ArConnectTarget {
    ArStringA host; // UTF-8
    int port = 0;
    ArObjectPtr context;
    void* tlsContext = nullptr;
    ArStringA interfaceName;

    bool isSecure() const { return tlsContext != nullptr; }
};
