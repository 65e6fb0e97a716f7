// ArTransport: the reference-counted base of every transport, with the default answers.
//
// Held through ArTransportPtr; the last release deletes it. The defaults: no spare feature,
// not the placeholder, not secure, no file sends, not connected, close does nothing (false), nothing to do
// when the connection is ready, spare value -1, and an idle connection may be collected.
// setConnectionId, onDisconnect, detach, the read and write callbacks, writeGather,
// writeBuffer and onSpareEvent are left to the subclasses.
#pragma once

#include "util/core/ArObject.h"
#include "util/core/ArPtr.h"
#include "util/net/ITransport.h"

class ArTransport : public ArObject, public ITransport {
public:
    ArTransport() = default;
    ~ArTransport() override;

    // false
    bool isSpareA() override;
    bool isSpareB() override;
    bool isNull() override;
    bool isSecure() override;
    bool canSendFile() override;
    bool isConnected() override;
    bool close() override;
    // Does nothing.
    void onConnectionReady() override;
    // -1
    int getSpareValue() override;
    // true: a transport that does not object may be collected.
    bool isIdle(int64_t idleSeconds, int timeoutSeconds) override;
};

AR_DECLARE_PTR(ArTransport);
