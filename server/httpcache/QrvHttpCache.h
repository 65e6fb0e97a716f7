// QrvHttpCache: the service root of the HTTP cache process.
//
// For now the process root with the HTTP cache's identity: process type 6 and the type name
// "HttpCache", under which Server.xml settings may be given per process type
// (Server/ResourceLimits/HttpCache/<key>). Everything else is the root's.
#pragma once

#include "server/common/QrvRoot.h"

class QrvHttpCache : public QrvRoot {
public:
    static constexpr int kProcessType = 6;

    QrvHttpCache();
    ~QrvHttpCache() override;

    // The process-wide root (qrvRoot) as the HTTP cache's root; null before main publishes
    // it, and null when the published root is not an HTTP cache.
    static QrvHttpCache* instance();

    // The HTTP cache posts no started, running and stopped events.
    bool reportsRunState() override { return false; }

    // 401 raises the stop counter and wakes the run loop (the running counter stays, so APCs
    // are still taken until shutdown); 402 ends the process at once (exitNow, exit code
    // 100) on the reader thread; any other type is the root's.
    void onIpcMessage(int sender, unsigned type, int value, const void* data, unsigned length) override;
};
