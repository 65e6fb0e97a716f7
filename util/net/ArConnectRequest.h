// ArConnectRequest: the pool work item of one connect.
//
// Carries the connector and one target to a connect-pool thread; run hands the target to the
// connector, and the pool deletes the item afterwards. An item deleted without having run (a
// pool that stopped with items still queued) answers its target with id 0, so that no request
// goes without an outcome.
#pragma once

#include "util/net/ArConnectTarget.h"
#include "util/thread/ArThreadPoolHandler.h"

class ArServerConnector;

class ArConnectRequest : public ArThreadPoolHandler {
public:
    ArConnectRequest(ArServerConnector* connector, ArConnectTarget target);
    // The id-0 outcome when neither run nor releaseTarget happened.
    ~ArConnectRequest() override;

    // The connector's run with the target: exactly one outcome for it.
    void run() override;

    ArConnectTarget& target() { return m_target; }
    // Takes the target back (the pool refused the item); the caller answers it.
    ArConnectTarget releaseTarget();

private:
    ArServerConnector* m_connector;
    ArConnectTarget m_target;
    bool m_done = false;
};
