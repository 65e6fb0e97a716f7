/*
 * Empties a finished request's data while keeping its handle reference, peer address and pending
 * bytes.
 */
#include "util/net/ArIORequest.h"

ArIORequest::ArIORequest(Kind kind) : m_kind(kind) {}

ArIORequest::~ArIORequest() = default;

void ArIORequest::clearData()
{
    m_buffer.reset();
    m_gather.reset();
    m_range.clear();
    m_single.iov_base = nullptr;
    m_single.iov_len = 0;
}
