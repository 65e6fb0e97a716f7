/*
 * Hands the message to the ArException base and keeps the code beside it.
 */
#include "shared_arserver/ArBreakConnection.h"

ArBreakConnection::ArBreakConnection(uint32_t code) : ArException(ArString()), m_code(code) {}

ArBreakConnection::ArBreakConnection(uint32_t code, const ArString& message)
    : ArException(message), m_code(code)
{
}

ArBreakConnection::~ArBreakConnection() = default;
