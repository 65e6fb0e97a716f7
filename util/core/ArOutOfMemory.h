// ArOutOfMemory: a buffer of the message codec cannot be made or grown.
//
// It lives with the core exceptions because the socket engine, below the message layer,
// reports it when an owner's callback throws it.
//
// Thrown by the data parser's writer when its buffer cannot grow (no memory, or more than
// 4 GiB asked for) and by the writers of texts too long for their length prefix, so that a
// caller that rewinds on failure drops the value whole. The message is empty when thrown.
#pragma once

#include "util/core/ArException.h"

class ArOutOfMemory : public ArException {
public:
    // An empty message.
    ArOutOfMemory();
    explicit ArOutOfMemory(const ArString& message);
    ArOutOfMemory(const ArOutOfMemory& other) = default;
    ArOutOfMemory& operator=(const ArOutOfMemory& other) = default;
    ~ArOutOfMemory() override;
};
