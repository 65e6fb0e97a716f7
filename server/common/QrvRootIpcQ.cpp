/*
 * Connects the inter-process queue to the root by passing each received message on to
 * onIpcMessage. The root is held by plain pointer and must outlive the queue.
 */
#include "server/common/QrvRoot.h"

QrvRoot::IpcQ::IpcQ(QrvRoot* root, const ArString& queueName, unsigned segmentBytes, int durableLimit,
                    int processType, const ArString& processName, int conditionPoolSize, const void* initData,
                    int initDataLength, int processAttribute)
    : ArIpcQueue(queueName, segmentBytes, durableLimit, processType, processName, conditionPoolSize, initData,
                 initDataLength, processAttribute),
      m_root(root)
{
}

QrvRoot::IpcQ::~IpcQ()
{
    // Closed here rather than left to the base destructor, by which time the onMessage override
    // and m_root are gone.
    close();
}

void QrvRoot::IpcQ::onMessage(int sender, int number, int value, const void* payload, int length)
{
    m_root->onIpcMessage(sender, static_cast<unsigned>(number), value, payload,
                         static_cast<unsigned>(length));
}
