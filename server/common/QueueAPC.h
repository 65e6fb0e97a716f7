// QueueAPC: one asynchronous procedure call for the root's APC pool.
//
// Holds a reference to its object from creation until it is destroyed, so the object lives at
// least until the call has run. The pool deletes the item after run, or unrun when it stops;
// an item the pool refuses is the poster's to delete.
#pragma once

#include "server/common/IRoot.h"
#include "util/thread/ArThreadPoolHandler.h"

class QueueAPC : public ArThreadPoolHandler {
public:
    QueueAPC(ArApcFunction function, const ArObjectPtr& object, void* argument);
    // Releases the object.
    ~QueueAPC() override;

    // Calls the function with the object and the argument (nothing without a function).
    void run() override;

private:
    ArApcFunction m_function;
    ArObjectPtr m_object;
    void* m_argument;
};
