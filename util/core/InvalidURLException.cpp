#include "util/core/InvalidURLException.h"

namespace wdx::util {

InvalidURLException::InvalidURLException(const ArString& url) : ArException(ArString()), m_url(url) {}

InvalidURLException::InvalidURLException(const InvalidURLException& other)
    : ArException(other), m_url(other.m_url)
{
}

InvalidURLException::~InvalidURLException() = default;

} // namespace wdx::util
