// FailedException: the exception of the network utilities, thrown where an operation on the
// machine's network configuration cannot go on (the interface list cannot be read).
#pragma once

#include "util/core/ArException.h"

class FailedException : public ArException {
public:
    explicit FailedException(const ArString& message) : ArException(message) {}
    // The operating system's text for an errno value (Boost.System's system category), so
    // the message reads the same whatever the process locale.
    explicit FailedException(int errorCode);
};
