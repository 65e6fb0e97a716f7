// ArMessageLocks: the 250 locks that single messages share.
//
// Every single message is given one of these at construction, in turn, so that a message
// could be locked without a mutex of its own. The table is made on first use and never
// destroyed (messages may outlive static destruction). Thread-safe.
#pragma once

#include "util/thread/IMutex.h"

#include <cstdint>

class ArMessageLocks {
public:
    static constexpr uint32_t kCount = 250;

    // The next lock in turn (a relaxed counter modulo kCount; two messages made at the same
    // moment may get the same lock, which does no harm).
    static IMutex* next();
    // Lock number `index` modulo kCount.
    static IMutex* at(uint32_t index);
};
