// ArBreakConnection: the message codec gives up on a connection's data.
//
// Thrown by a data parser with the throw flag set when it meets data it cannot read; the
// connection that delivered the data is closed by whoever catches it. The code says why
// (the codec always uses msgid::kConnectionBroken); the message is empty as the codec throws it.
#pragma once

#include "util/core/ArException.h"

#include <cstdint>

class ArBreakConnection : public ArException {
public:
    // An empty message and `code`.
    explicit ArBreakConnection(uint32_t code);
    ArBreakConnection(uint32_t code, const ArString& message);
    ArBreakConnection(const ArBreakConnection& other) = default;
    ArBreakConnection& operator=(const ArBreakConnection& other) = default;
    ~ArBreakConnection() override;

    uint32_t code() const { return m_code; }

private:
    uint32_t m_code;
};
