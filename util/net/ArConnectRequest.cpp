/*
 * Settles one target: run and releaseTarget raise m_done before the target moves on, so the
 * destructor reports failure just for a target that neither took.
 */
#include "util/net/ArConnectRequest.h"

#include "util/net/ArServerConnector.h"

#include <utility>

ArConnectRequest::ArConnectRequest(ArServerConnector* connector, ArConnectTarget target)
    : m_connector(connector), m_target(std::move(target))
{
}

ArConnectRequest::~ArConnectRequest()
{
    if (!m_done)
        m_connector->answerFailed(m_target);
}

void ArConnectRequest::run()
{
    m_done = true;
    m_connector->run(m_target);
}

ArConnectTarget ArConnectRequest::releaseTarget()
{
    m_done = true;
    return std::move(m_target);
}
