// NullAsyncIO: an IAsyncIO that answers every operation as for an id that names no live
// connection (false, 0, -1 from readSync, empty values, null) and ignores every callback
// (onConnectionReady and the queue callbacks answer true). Test fakes derive from it and
// override only the operations they record or drive.
#pragma once

#include "util/core/ArBuffer.h"
#include "util/net/IAsyncIO.h"

namespace netfakes {

class NullAsyncIO : public IAsyncIO {
public:
    // ---- the owner's callbacks: nothing to do ----
    void onConnect(ArObjectPtr&, unsigned, ArObjectPtr&, bool, ArMessagePtr&) override {}
    bool onConnectionReady(ArObjectPtr&) override { return true; }
    void onDisconnect(ArObjectPtr&) override {}
    bool queueRead(ArObjectPtr&) override { return true; }
    bool queueWrite(ArObjectPtr&) override { return true; }
    void onReadComplete(ArObjectPtr&, ArBuffer&, unsigned) override {}
    void onWriteComplete(ArObjectPtr&, unsigned) override {}

    // ---- operations by id: no live connection ----
    bool readAsync(unsigned) override { return false; }
    int readSync(unsigned, ArBuffer&) override { return -1; }
    bool writeAsyncTo(unsigned, ArGatherBuffer&, const SockAddrStore&) override { return false; }
    bool writeAsync(unsigned, ArGatherBuffer&) override { return false; }
    bool writeAsyncTo(unsigned, ArBuffer&, const SockAddrStore&) override { return false; }
    bool writeAsync(unsigned, ArBuffer&) override { return false; }
    int writeSyncTo(unsigned, ArGatherBuffer&, const SockAddrStore&) override { return 0; }
    int writeSync(unsigned, ArGatherBuffer&, bool) override { return 0; }
    int writeSyncTo(unsigned, ArBuffer&, const SockAddrStore&) override { return 0; }
    int writeSync(unsigned, ArBuffer&, bool) override { return 0; }
    int writeSyncTo(unsigned, const char*, unsigned, const SockAddrStore&) override { return 0; }
    int writeSync(unsigned, const char*, unsigned, bool) override { return 0; }
    bool close(unsigned, bool) override { return false; }
    bool isSecure(unsigned) override { return false; }
    ArString getPeerAddress(unsigned) override { return ArString(); }
    ArStringA getPeerAddressA(unsigned) override { return ArStringA(); }
    const SockAddrStore* getPeerAddressRecord(unsigned) override { return nullptr; }
    uint16_t getPeerPort(unsigned) override { return 0; }
    int64_t getStartTime(unsigned) override { return 0; }
    int64_t getLastReadTime(unsigned) override { return 0; }
    int64_t getLastWriteTime(unsigned) override { return 0; }
    int64_t getLastActivityTime(unsigned) override { return 0; }

    // ---- owner answers and hand-offs: none ----
    ArTransportPtr createTransport() override { return ArTransportPtr(); }
    bool isIdle(ArObjectPtr&, int64_t, int) override { return false; }
    bool duplicateSocket(unsigned, uint32_t, ArBuffer&) override { return false; }
    bool adoptSocket(ArBuffer&, ArObjectPtr&, ArBuffer&, ArMessagePtr&) override { return false; }
    bool prepareConnection(ArConnection*) override { return true; }
    bool onClosePending(ArIOHandlePtr&) override { return false; }
};

} // namespace netfakes
