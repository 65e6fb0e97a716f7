// ArTimestamp: a tick count with its own tick rate, the message codec's time value.
//
// Two timestamps of different rates compare and combine after the other one is converted to
// this one's rate: value × rate ÷ other rate, computed in 128 bits and saturated to 64, so
// no product overflows. A rate of 0 cannot be divided by: such a conversion reports a failed
// check and uses the value unchanged. Sums and differences saturate as well.
//
// Markers: a normal timestamp has neither; "unset" (the default state) means no time is set,
// "infinite" a time beyond every other. The markers take no part in arithmetic or comparison.
#pragma once

#include <cstdint>

class ArTimestamp {
public:
    // The default state: value -1, rate 1000, unset.
    ArTimestamp() { initDefault(); }
    // A normal timestamp.
    ArTimestamp(int64_t value, uint32_t rate) : m_value(value), m_rate(rate), m_infinite(0), m_unset(0) {}

    // Value -1, rate 1000, not infinite, unset.
    void initDefault();
    // Value -1, infinite, not unset; the rate stays.
    void setInfinite();
    // Value -1, not infinite, unset; the rate stays.
    void setUnset();
    // Stores `value` and clears both markers; the rate stays.
    void reset(int64_t value);

    int64_t value() const { return m_value; }
    // The low 32 bits of the value (the codec's 24-bit-plus-8-bit wire form).
    uint32_t low32() const { return static_cast<uint32_t>(m_value); }
    uint32_t rate() const { return m_rate; }
    bool isInfinite() const { return m_infinite != 0; }
    bool isUnset() const { return m_unset != 0; }
    bool isNormal() const { return m_infinite == 0 && m_unset == 0; }

    // Converts the value from the current rate to `newRate`, leaving the rate field as it is
    // (callers set the matching rate themselves). Nothing happens when the rates are equal; a
    // current rate of 0 reports a failed check and changes nothing.
    void rescale(uint32_t newRate);

    // `other`'s value converted to this timestamp's rate (see the banner).
    int64_t converted(const ArTimestamp& other) const;

    // The value changes by the other's converted value.
    ArTimestamp& operator+=(const ArTimestamp& other);
    ArTimestamp& operator-=(const ArTimestamp& other);
    // A copy of this timestamp (value, rate and markers) with the converted value added or
    // taken off.
    ArTimestamp operator+(const ArTimestamp& other) const;
    ArTimestamp operator-(const ArTimestamp& other) const;

    // This value against the other's converted value.
    bool operator==(const ArTimestamp& other) const { return m_value == converted(other); }
    bool operator!=(const ArTimestamp& other) const { return m_value != converted(other); }
    bool operator<(const ArTimestamp& other) const { return m_value < converted(other); }
    bool operator<=(const ArTimestamp& other) const { return m_value <= converted(other); }
    bool operator>(const ArTimestamp& other) const { return m_value > converted(other); }
    bool operator>=(const ArTimestamp& other) const { return m_value >= converted(other); }

private:
    int64_t m_value;
    uint32_t m_rate;
    uint8_t m_infinite;
    uint8_t m_unset;
};
