#include "util/core/ArTimestamp.h"

#include "util/core/ArReport.h"

#include <limits>

namespace {

int64_t saturate(__int128 v)
{
    if (v > std::numeric_limits<int64_t>::max())
        return std::numeric_limits<int64_t>::max();
    if (v < std::numeric_limits<int64_t>::min())
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

// value × toRate ÷ fromRate; a zero divisor is a failed check and leaves the value as it is.
int64_t rescaled(int64_t value, uint32_t fromRate, uint32_t toRate)
{
    if (fromRate == toRate)
        return value;
    if (!AR_CHECK(fromRate != 0))
        return value;
    return saturate(static_cast<__int128>(value) * toRate / fromRate);
}

} // namespace

void ArTimestamp::initDefault()
{
    m_value = -1;
    m_rate = 1000;
    m_infinite = 0;
    m_unset = 1;
}

void ArTimestamp::setInfinite()
{
    m_value = -1;
    m_infinite = 1;
    m_unset = 0;
}

void ArTimestamp::setUnset()
{
    m_value = -1;
    m_infinite = 0;
    m_unset = 1;
}

void ArTimestamp::reset(int64_t value)
{
    m_value = value;
    m_infinite = 0;
    m_unset = 0;
}

void ArTimestamp::rescale(uint32_t newRate)
{
    m_value = rescaled(m_value, m_rate, newRate);
}

int64_t ArTimestamp::converted(const ArTimestamp& other) const
{
    return rescaled(other.m_value, other.m_rate, m_rate);
}

ArTimestamp& ArTimestamp::operator+=(const ArTimestamp& other)
{
    m_value = saturate(static_cast<__int128>(m_value) + converted(other));
    return *this;
}

ArTimestamp& ArTimestamp::operator-=(const ArTimestamp& other)
{
    m_value = saturate(static_cast<__int128>(m_value) - converted(other));
    return *this;
}

ArTimestamp ArTimestamp::operator+(const ArTimestamp& other) const
{
    ArTimestamp sum(*this);
    sum += other;
    return sum;
}

ArTimestamp ArTimestamp::operator-(const ArTimestamp& other) const
{
    ArTimestamp difference(*this);
    difference -= other;
    return difference;
}
