/*
 * Builds a direction's parse state and clears its framing facts between header blocks; buffered
 * lines, pair and state stay.
 */
#include "server/httpcache/ArDataContext.h"

ArDataContext::ArDataContext() : m_lines(kLineLimit) {}

void ArDataContext::resetBlockFacts()
{
    m_contentLength = -1;
    m_contentLengthAt = 0;
    m_contentLengthSize = 0;
    m_transferCoding = kNoCoding;
}
