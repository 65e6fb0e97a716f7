#include "util/thread/ArCronEntry.h"

#include "util/core/ArNumberRead.h"

#include <cmath>
#include <ctime>
#include <string>

namespace {

constexpr int kFieldCount = 5; // the fields compared; a sixth token is kept unused
constexpr int kMaxTokens = 6;
constexpr int kMinute = 0;
constexpr int kHour = 1;
constexpr int kDay = 2;
constexpr int kMonth = 3;
constexpr int kWeekday = 4;

// ArTime::add units and ArTime::setField fields.
constexpr int kAddDay = 0;
constexpr int kAddHour = 1;
constexpr int kAddMinute = 2;
constexpr int kSetMinute = 2;
constexpr int kSetSecond = 3;
constexpr int kSetHour = 4;

constexpr int kLow[kFieldCount] = {0, 0, 1, 1, 0};
constexpr int kHigh[kFieldCount] = {59, 23, 31, 12, 6};
constexpr int kDaysInMonth[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Ten years with their leap days: far enough for a 29 February schedule across 2100.
constexpr double kSearchLimitSeconds = 3653.0 * 86400.0;

// The text's white space and digits are ASCII, whatever the locale.
bool isSpace(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

bool isDigit(char16_t c)
{
    return c >= u'0' && c <= u'9';
}

// The local calendar values a time is compared with.
struct Calendar {
    bool ok;
    int values[kFieldCount]; // minute, hour, day of month, month 1-12, weekday
    int year;

    bool sameDate(const Calendar& o) const
    {
        return values[kDay] == o.values[kDay] && values[kMonth] == o.values[kMonth] && year == o.year;
    }
    bool sameHour(const Calendar& o) const { return values[kHour] == o.values[kHour] && sameDate(o); }
    bool sameMinute(const Calendar& o) const { return values[kMinute] == o.values[kMinute] && sameHour(o); }
};

Calendar calendarOf(const ArTime& t)
{
    Calendar c{};
    tm fields{};
    c.ok = t.localFields(fields);
    if (c.ok) {
        c.values[kMinute] = fields.tm_min;
        c.values[kHour] = fields.tm_hour;
        c.values[kDay] = fields.tm_mday;
        c.values[kMonth] = fields.tm_mon + 1;
        c.values[kWeekday] = fields.tm_wday;
        c.year = fields.tm_year + 1900;
    }
    return c;
}

// The time being moved by a search, with its calendar values kept current and the bound of
// the search checked on every step.
class Cursor {
public:
    explicit Cursor(const ArTime& from) : m_from(from), m_time(from), m_calendar(calendarOf(from)) {}

    const ArTime& time() const { return m_time; }
    const Calendar& calendar() const { return m_calendar; }
    int value(int field) const { return m_calendar.values[field]; }

    // False once the time has no calendar fields or lies beyond the search bound.
    bool usable() const
    {
        const double distance = std::fabs(m_time.seconds() - m_from.seconds());
        return m_calendar.ok && distance <= kSearchLimitSeconds;
    }

    void add(int unit, int amount)
    {
        m_time.add(unit, amount);
        m_calendar = calendarOf(m_time);
    }
    void set(int field, int value)
    {
        m_time.setField(field, value);
        m_calendar = calendarOf(m_time);
    }
    void startOfDay()
    {
        set(kSetHour, 0);
        set(kSetMinute, 0);
        set(kSetSecond, 0);
    }

private:
    ArTime m_from;
    ArTime m_time;
    Calendar m_calendar;
};

} // namespace

ArCronEntry::ArCronEntry(const ArString& text) : m_text(text), m_valid(false)
{
    parse();
}

ArCronEntry::ArCronEntry(const ArCronEntry& other) : m_text(other.m_text), m_valid(false)
{
    parse();
}

ArCronEntry& ArCronEntry::operator=(const ArCronEntry& other)
{
    if (this != &other) {
        m_text = other.m_text;
        m_fields.clear();
        m_valid = false;
        parse();
    }
    return *this;
}

ArCronEntry::~ArCronEntry() = default;

bool ArCronEntry::isValid() const
{
    return m_valid;
}

const ArString& ArCronEntry::getText() const
{
    return m_text;
}

const std::vector<int16_t>* ArCronEntry::getField(int index) const
{
    if (index < 0 || index >= static_cast<int>(m_fields.size()))
        return nullptr;
    return m_fields[index].get();
}

void ArCronEntry::parse()
{
    const char16_t* p = m_text.c_str();
    const char16_t* const end = p + m_text.length();
    while (static_cast<int>(m_fields.size()) < kMaxTokens) {
        while (p < end && isSpace(*p))
            ++p;
        if (p == end)
            break;
        const char16_t* token = p;
        while (p < end && !isSpace(*p))
            ++p;
        m_fields.emplace_back();
        parseField(static_cast<int>(m_fields.size()) - 1, token, p);
    }
    m_valid =
        m_fields.size() >= static_cast<size_t>(kFieldCount) && !(restricted(kDay) && restricted(kWeekday));
}

void ArCronEntry::parseField(int index, const char16_t* begin, const char16_t* end)
{
    if (end - begin == 1 && *begin == u'*')
        return;
    // Fields 0-4 are clamped into their range; the sixth keeps what it reads.
    const bool ranged = index < kFieldCount;
    const int low = ranged ? kLow[index] : INT16_MIN;
    const int high = ranged ? kHigh[index] : INT16_MAX;
    auto values = std::make_unique<Values>();
    auto append = [&](int v) {
        values->push_back(static_cast<int16_t>(v < low ? low : v > high ? high : v));
    };

    bool numberPosition = true;
    bool rangePending = false;
    std::string digits;
    const char16_t* p = begin;
    while (p < end) {
        while (p < end && isSpace(*p))
            ++p;
        if (p == end)
            break;
        const bool isNumber = isDigit(*p);
        const char16_t single = *p;
        digits.clear();
        if (isNumber) {
            while (p < end && isDigit(*p))
                digits.push_back(static_cast<char>(*p++));
        } else {
            ++p;
        }
        if (numberPosition) {
            // Read as a 32-bit number and kept as 16 bits, as the lists have always held them.
            const int number = static_cast<int16_t>(isNumber ? arAtoi(digits.c_str()) : 0);
            if (rangePending && !values->empty()) {
                // The values between the last one and this number. Clamped, the part below or
                // above the field's range repeats one bound, so one copy of it stands for all.
                const int first = values->back() + 1;
                const int last = number - 1;
                if (first <= last) {
                    if (first < low)
                        append(low);
                    for (int v = first < low ? low : first; v <= last && v <= high; ++v)
                        append(v);
                    if (last > high)
                        append(high);
                }
            }
            append(number);
            rangePending = false;
        } else {
            rangePending = !isNumber && single == u'-';
        }
        numberPosition = !numberPosition;
    }
    m_fields.back() = std::move(values);
}

bool ArCronEntry::restricted(int index) const
{
    return index < static_cast<int>(m_fields.size()) && m_fields[index] != nullptr;
}

bool ArCronEntry::fieldMatches(int index, int value) const
{
    if (!restricted(index))
        return true;
    for (int16_t v : *m_fields[index])
        if (v == value)
            return true;
    return false;
}

bool ArCronEntry::neverMatches() const
{
    if (!restricted(kDay) || !restricted(kMonth))
        return false;
    for (int16_t month : *m_fields[kMonth])
        for (int16_t day : *m_fields[kDay])
            if (day <= kDaysInMonth[month - 1])
                return false;
    return true;
}

bool ArCronEntry::matches(const ArTime& t) const
{
    const Calendar c = calendarOf(t);
    if (!c.ok)
        return false;
    for (int i = 0; i < kFieldCount; ++i)
        if (!fieldMatches(i, c.values[i]))
            return false;
    return true;
}

bool ArCronEntry::nextTime(const ArTime& from, ArTime& next) const
{
    return search(from, next, true);
}

bool ArCronEntry::previousTime(const ArTime& from, ArTime& prev) const
{
    return search(from, prev, false);
}

bool ArCronEntry::search(const ArTime& from, ArTime& found, bool forward) const
{
    if (!m_valid || neverMatches())
        return false;
    Cursor n(from);
    const Calendar start = n.calendar();
    if (!start.ok)
        return false;
    const int step = forward ? 1 : -1;
    // Moving forward a field's unit resets the smaller fields to their first value; moving
    // back leaves them, and a field that is any value goes to its last one instead.
    const int resetMinute = forward ? 0 : 59;
    // Moves `n` a unit at a time until `field` matches; false past the bound.
    auto stepUntil = [&](int field, int unit) {
        while (!fieldMatches(field, n.value(field))) {
            n.add(unit, step);
            if (!n.usable())
                return false;
        }
        return true;
    };
    for (;;) {
        while (!matches(n.time())) {
            if (!n.usable())
                return false;
            bool moved = false;
            for (int field : {kMonth, kWeekday, kDay}) {
                moved = moved || !fieldMatches(field, n.value(field));
                if (!stepUntil(field, kAddDay))
                    return false;
            }
            if (forward && moved)
                n.startOfDay();
            if (restricted(kHour)) {
                if (!fieldMatches(kHour, n.value(kHour))) {
                    if (!stepUntil(kHour, kAddHour))
                        return false;
                    if (forward) {
                        n.set(kSetMinute, 0);
                        n.set(kSetSecond, 0);
                    }
                }
            } else if (!n.calendar().sameDate(start)) {
                n.set(kSetHour, forward ? 0 : 23);
            }
            if (restricted(kMinute)) {
                if (!stepUntil(kMinute, kAddMinute))
                    return false;
                if (!n.calendar().sameMinute(start))
                    n.set(kSetSecond, 0);
            } else if (!n.calendar().sameHour(start)) {
                n.set(kSetMinute, resetMinute);
                n.set(kSetSecond, resetMinute);
            }
        }
        if (!n.usable())
            return false;
        if (n.time() != from) {
            found = n.time();
            return true;
        }
        // `from` itself matches: move past it and search again.
        if (!restricted(kMinute)) {
            n.add(kAddMinute, step);
        } else if (restricted(kHour)) {
            n.add(kAddDay, step);
            if (forward)
                n.startOfDay();
        } else if (!forward) {
            n.add(kAddHour, -1);
        } else {
            bool laterMinute = false;
            for (int16_t v : *m_fields[kMinute])
                laterMinute = laterMinute || v > n.value(kMinute);
            if (laterMinute) {
                n.add(kAddMinute, 1);
                n.set(kSetSecond, 0);
            }
            if (n.time() == from) {
                n.add(kAddHour, 1);
                n.set(kSetMinute, 0);
                n.set(kSetSecond, 0);
            }
        }
    }
}

namespace {

ArTime timeOf(const wdx::util::ArTimeValue& v)
{
    return ArTime(static_cast<double>(v.value()) / 10.0 / 1000.0 / 1000.0);
}

wdx::util::ArTimeValue valueOf(const ArTime& t)
{
    return wdx::util::ArTimeValue(static_cast<int64_t>(t.seconds() * 1000.0 * 1000.0 * 10.0));
}

} // namespace

bool ArCronEntry::matches(const wdx::util::ArTimeValue& t) const
{
    return matches(timeOf(t));
}

bool ArCronEntry::nextTime(const wdx::util::ArTimeValue& from, wdx::util::ArTimeValue& next) const
{
    ArTime found;
    if (!nextTime(timeOf(from), found))
        return false;
    next = valueOf(found);
    return true;
}

bool ArCronEntry::previousTime(const wdx::util::ArTimeValue& from, wdx::util::ArTimeValue& prev) const
{
    ArTime found;
    if (!previousTime(timeOf(from), found))
        return false;
    prev = valueOf(found);
    return true;
}
