/*
 * Keeps a time as a double of seconds since 1970 and converts it to and from calendar fields, text
 * and HTTP dates. Reading a field floors the value to a whole second and asks the C library for
 * local or UTC fields. parseHttpDate picks one of several grammars from the first characters; its
 * calendar forms all end in one range check and a UTC conversion, with 0 as the failure value.
 * parseDate and the field constructor work in local time instead, so the two groups give different
 * results for the same clock text.
 */
#include "util/core/ArTime.h"

#include "util/core/ArClampCast.h"
#include "util/core/ArLocale.h"
#include "util/core/ArNumberRead.h"
#include "util/core/ArUtf8.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

namespace {

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char16_t* const kWideMonths[12] = {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                         u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};

// The dates parseHttpDate accepts: years 1970 to 9999.
constexpr long kFirstYear = 1970;
constexpr long kLastYear = 9999;

// The whole second at or below `seconds`, when time_t holds it.
bool wholeSecond(double seconds, time_t& out)
{
    // floor, not a cast, so that times before 1970 land in the right second: -0.5 belongs to
    // second -1, while a cast would give 0.
    const double whole = std::floor(seconds);
    if (!arFitsCast<int64_t>(whole))
        return false;
    out = static_cast<time_t>(whole);
    return true;
}

bool fieldsOf(double seconds, bool utc, tm& out)
{
    time_t t;
    if (!wholeSecond(seconds, t))
        return false;
    // Filled locally first, so `out` keeps its old contents when the conversion fails.
    tm fields;
    if ((utc ? gmtime_r(&t, &fields) : localtime_r(&t, &fields)) == nullptr)
        return false;
    out = fields;
    return true;
}

// mktime, telling failure apart from the valid result -1 (one second before 1970): glibc
// fills in the weekday only on success.
bool localSeconds(tm& fields, time_t& out)
{
    // mktime ignores the weekday it is given, so this marker cannot change the result.
    fields.tm_wday = -1;
    out = mktime(&fields);
    return !(out == static_cast<time_t>(-1) && fields.tm_wday == -1);
}

bool isLetter(char c)
{
    // The cast matters: isalpha_l is undefined for negative values, which plain char can hold for
    // bytes above 127.
    return isalpha_l(static_cast<unsigned char>(c), ArLocale::c()) != 0;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Reads a decimal number like strtol in the "C" locale and moves `p` past it. False when the
// text ends before the number: a date cut short is not a date.
bool readNumber(const char*& p, long& out)
{
    while (isspace_l(static_cast<unsigned char>(*p), ArLocale::c()))
        ++p;
    if (*p == 0)
        return false;
    char* end = nullptr;
    // Without digits strtol gives 0 and leaves `p` in place, and that still counts as read; the
    // range check in secondsOf judges the value later. It also accepts a sign, so "-1994" would be
    // read as a negative year.
    out = strtol_l(p, &end, 10, ArLocale::c());
    p = end;
    return true;
}

// Steps over the one separator after a number; false at the terminator.
bool stepOver(const char*& p)
{
    if (*p == 0)
        return false;
    ++p;
    return true;
}

// findMonth, also telling whether the text ended before three characters were there.
int scanMonth(const char* text, const char** out, bool* cut)
{
    const char* p = text;
    while (*p && !isLetter(*p))
        ++p;
    // strnlen keeps the comparison below inside the text: with fewer than three characters left,
    // `cut` is set and nothing is compared.
    const size_t room = strnlen(p, 3);
    *out = p + room;
    *cut = room < 3;
    if (*cut)
        return 0;
    for (int i = 0; i < 12; ++i) {
        if (std::memcmp(p, kMonths[i], 3) == 0)
            return i;
    }
    // Three characters that match no name also give 0, the index of January. The comparison is
    // case-sensitive, unlike monthIndex.
    return 0;
}

// The parts of an HTTP date, as read; nothing is checked yet.
struct DateParts {
    long year = 0;
    long month = 0;
    long day = 0;
    long hour = 0;
    long minute = 0;
    long second = 0;
};

// The range test, on the numbers as read (so that a huge number cannot wrap into range), then
// the fields as UTC.
double secondsOf(const DateParts& d)
{
    // Months run from 0 to 11 here. The day is tested against 31 for every month, and timegm
    // carries the excess on, so 31 April becomes 1 May.
    const bool inRange = d.second >= 0 && d.second <= 59 && d.minute >= 0 && d.minute <= 59 && d.hour >= 0 &&
                         d.hour <= 23 && d.day >= 1 && d.day <= 31 && d.month >= 0 && d.month <= 11 &&
                         d.year >= kFirstYear && d.year <= kLastYear;
    if (!inRange)
        return 0;
    tm fields{};
    fields.tm_year = static_cast<int>(d.year - 1900);
    fields.tm_mon = static_cast<int>(d.month);
    fields.tm_mday = static_cast<int>(d.day);
    fields.tm_hour = static_cast<int>(d.hour);
    fields.tm_min = static_cast<int>(d.minute);
    fields.tm_sec = static_cast<int>(d.second);
    fields.tm_isdst = -1;
    // timegm reads the fields as UTC whatever the local zone is: 6 November 1994 08:49:37 gives
    // 784111777.
    return static_cast<double>(timegm(&fields));
}

// hour, ":" minute, ":" second: each read one character after the previous number ended.
bool readClock(const char*& p, DateParts& d)
{
    // The order of the && chain is the order of reading. stepOver takes whatever single character
    // stands there, so the first one passes the blank after the year and the next two the colons.
    return stepOver(p) && readNumber(p, d.hour) && stepOver(p) && readNumber(p, d.minute) && stepOver(p) &&
           readNumber(p, d.second);
}

// "06 Nov 1994 08:49:37 GMT" or "06-Nov-1994 08:49:37 GMT": what follows the weekday's comma.
double parseAfterComma(const char* r)
{
    const bool dashed = std::strchr(r, '-') != nullptr;
    // "06 Nov 1994 08:49:37" is 20 characters, so the spaced form must at least reach its seconds.
    if (std::strlen(r) < (dashed ? 18u : 20u))
        return 0;
    DateParts d;
    const char* p = r;
    bool cut = false;
    if (!readNumber(p, d.day))
        return 0;
    d.month = scanMonth(p, &p, &cut);
    // The dash before the year has to be stepped over, or readNumber would take it as a minus
    // sign. In the spaced form readNumber skips the blank itself.
    if (cut || (dashed && !stepOver(p)) || !readNumber(p, d.year) || !readClock(p, d))
        return 0;
    return secondsOf(d);
}

// "Nov  6 08:49:37 1994 GMT": month, day, hour:minute:second, year.
double parseMonthFirst(const char* text)
{
    const char* p = text;
    while (isBlank(*p))
        ++p;
    // 24 is the length of the sample above, from the month through the zone name.
    if (std::strlen(p) < 24)
        return 0;
    DateParts d;
    bool cut = false;
    d.month = scanMonth(p, &p, &cut);
    // Only the colons need stepOver; the blanks before day, hour and year are skipped by
    // readNumber.
    if (cut || !readNumber(p, d.day) || !readNumber(p, d.hour) || !stepOver(p) || !readNumber(p, d.minute) ||
        !stepOver(p) || !readNumber(p, d.second) || !readNumber(p, d.year))
        return 0;
    return secondsOf(d);
}

bool allDigits(const std::string& s)
{
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// A zone offset "hh", "hhmm" or "hh:mm" in seconds; -1 for anything else.
long zoneSeconds(const std::string& zone)
{
    std::string digits = zone;
    if (digits.size() == 5 && digits[2] == ':')
        digits.erase(2, 1);
    // Checking for digits first means std::stol below cannot throw. "05:30" becomes "0530" and
    // gives 5 * 3600 + 30 * 60 = 19800.
    if ((digits.size() != 2 && digits.size() != 4) || !allDigits(digits))
        return -1;
    const long hours = std::stol(digits.substr(0, 2));
    const long minutes = digits.size() == 4 ? std::stol(digits.substr(2)) : 0;
    if (hours > 23 || minutes > 59)
        return -1;
    return hours * 3600 + minutes * 60;
}

// An ISO 8601 date and time ("19941106T084937Z", "1994-11-06T09:49:37+01:00"), by Boost's
// grammar; the zone offset is taken off, so the result is UTC.
double parseIso8601(const char* text)
{
    // The caller guarantees a "T". The zone is cut off before Boost sees the time and applied
    // afterwards: "1994-11-06T09:49:37+01:00" is parsed as 09:49:37, loses 3600 seconds and
    // becomes 08:49:37 UTC.
    const std::string all(text);
    const size_t t = all.find('T');
    const std::string datePart = all.substr(0, t);
    std::string timePart = all.substr(t + 1);

    int sign = 0;
    std::string zone;
    const size_t minus = timePart.find('-');
    const size_t plus = timePart.find('+');
    const size_t z = timePart.find('Z');
    if (minus != std::string::npos || plus != std::string::npos) {
        // One sign, no second one of either kind, no "Z" beside it.
        if ((minus != std::string::npos && plus != std::string::npos) || z != std::string::npos ||
            timePart.find_first_of("+-", std::min(minus, plus) + 1) != std::string::npos)
            return 0;
        // npos is the largest size_t, so min picks the sign that was found.
        const size_t at = std::min(minus, plus);
        sign = minus != std::string::npos ? -1 : 1;
        zone = timePart.substr(at + 1);
        timePart.erase(at);
    } else if (z != std::string::npos) {
        // "Z" has to be the last character; text behind it makes the date invalid.
        if (z + 1 != timePart.size())
            return 0;
        timePart.erase(z);
    }
    long offset = 0;
    if (sign != 0) {
        offset = zoneSeconds(zone);
        if (offset < 0)
            return 0;
    }

    namespace pt = boost::posix_time;
    try {
        const bool extended = datePart.find('-') != std::string::npos;
        // A date that ends at "T" means midnight, written in the style of the date part.
        if (timePart.empty())
            timePart = extended ? "00:00:00" : "000000";
        const std::string joined = datePart + "T" + timePart;
        pt::ptime when = extended ? pt::from_iso_extended_string(joined) : pt::from_iso_string(joined);
        if (when.is_special())
            return 0;
        // Local = UTC + offset, so UTC = local - offset.
        if (sign > 0)
            when -= pt::seconds(offset);
        else if (sign < 0)
            when += pt::seconds(offset);
        const tm fields = pt::to_tm(when);
        // Going through secondsOf applies the year limits after the zone shift:
        // "1970-01-01T00:30:00+01:00" falls into 1969 and gives 0.
        DateParts d;
        d.year = fields.tm_year + 1900L;
        d.month = fields.tm_mon;
        d.day = fields.tm_mday;
        d.hour = fields.tm_hour;
        d.minute = fields.tm_min;
        d.second = fields.tm_sec;
        return secondsOf(d);
    } catch (const std::exception&) {
        // Boost refused the text (every Boost exception derives from std::exception).
        return 0;
    }
}

} // namespace

// Takes local time with months counted from 0, so 10 is November. The daylight-saving flag of -1
// lets mktime decide whether it applies on that date.
ArTime::ArTime(short year, short month, short day, short hour, short minute, short second)
{
    tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    fields.tm_isdst = -1;
    m_seconds = static_cast<double>(mktime(&fields));
}

ArTime ArTime::now()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ArTime(static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9);
}

ArTime& ArTime::operator+=(const ArTimeSpan& span)
{
    m_seconds += span.seconds();
    return *this;
}

ArTime& ArTime::operator-=(const ArTimeSpan& span)
{
    m_seconds -= span.seconds();
    return *this;
}

// Units are 0 day, 1 hour, 2 minute and 3 second; others are ignored. A day is a fixed 86400
// seconds, so the local hour can shift across a daylight-saving change. The product is 64-bit
// because 100,000 days already exceed an int.
void ArTime::add(int unit, int amount)
{
    static const int64_t kUnitSeconds[4] = {86400, 3600, 60, 1};
    if (unit < 0 || unit > 3)
        return;
    m_seconds += static_cast<double>(kUnitSeconds[unit] * static_cast<int64_t>(amount));
}

// The field codes differ from those of add: 0 day, 2 minute, 3 second, 4 hour. mktime normalises
// what it gets, so minute 75 moves into the next hour at 15. The result is a whole second, and the
// fraction held before is lost. When the time has no local fields, 0 is returned and the value
// stays.
double ArTime::setField(int field, int value)
{
    tm fields;
    if (!localFields(fields))
        return 0;
    switch (field) {
    case 0:
        fields.tm_mday = value;
        break;
    case 2:
        fields.tm_min = value;
        break;
    case 3:
        fields.tm_sec = value;
        break;
    case 4:
        fields.tm_hour = value;
        break;
    default:
        break;
    }
    m_seconds = static_cast<double>(mktime(&fields));
    return m_seconds;
}

namespace {

// One local field, 0xFFFF when the time has none.
uint16_t localField(double seconds, int tm::*field)
{
    tm fields;
    return fieldsOf(seconds, false, fields) ? static_cast<uint16_t>(fields.*field) : uint16_t(0xFFFF);
}

} // namespace

uint16_t ArTime::getDayOfMonth() const
{
    return localField(m_seconds, &tm::tm_mday);
}

uint16_t ArTime::getDayOfWeek() const
{
    return localField(m_seconds, &tm::tm_wday);
}

uint16_t ArTime::getHour() const
{
    return localField(m_seconds, &tm::tm_hour);
}

uint16_t ArTime::getMinute() const
{
    return localField(m_seconds, &tm::tm_min);
}

uint16_t ArTime::getMonth() const
{
    return localField(m_seconds, &tm::tm_mon);
}

uint16_t ArTime::getSecond() const
{
    return localField(m_seconds, &tm::tm_sec);
}

int ArTime::getYear() const
{
    tm fields;
    // 1899 lies one below the year of tm_year 0 and marks a time without fields.
    return fieldsOf(m_seconds, false, fields) ? fields.tm_year + 1900 : 1899;
}

int16_t ArTime::getMillisecond() const
{
    if (!std::isfinite(m_seconds))
        return 0;
    // Scaled to milliseconds before the remainder is taken: 12.25 becomes 12250 and gives 250.
    // Infinite and NaN values have already left above.
    return static_cast<int16_t>(arClampCast<int64_t>(m_seconds * 1000.0) % 1000);
}

bool ArTime::localFields(tm& out) const
{
    return fieldsOf(m_seconds, false, out);
}

bool ArTime::utcFields(tm& out) const
{
    return fieldsOf(m_seconds, true, out);
}

// A null `record` gets the one shared tm, which the next such call overwrites. When the time has
// no fields, the target keeps what it held.
tm* ArTime::getFields(tm* record) const
{
    static tm shared;
    tm* target = record ? record : &shared;
    localFields(*target);
    return target;
}

ArString ArTime::format(const char16_t* format, bool utc) const
{
    tm fields;
    if (!fieldsOf(m_seconds, utc, fields))
        return ArString();
    return formatFields(fields, format);
}

ArString ArTime::formatFields(const tm& fields, const char16_t* format)
{
    const std::string narrowFormat = ArUtf8::toStd(format ? format : u"%c");
    char buffer[512];
    // The "C" locale keeps month and day names English whatever the process locale is. strftime_l
    // returns 0 when the text does not fit the 512 bytes, and the result is then empty.
    const size_t n = strftime_l(buffer, sizeof buffer, narrowFormat.c_str(), &fields, ArLocale::c());
    if (n == 0)
        return ArString();
    return ArString(buffer, static_cast<int64_t>(n));
}

double ArTime::parseHttpDate(const char* text, bool relative)
{
    if (text == nullptr)
        return 0;
    // A comma is looked for first, so any weekday in front of it is skipped unread. Next, a
    // leading digit means ISO 8601 when a "T" follows and a plain number of seconds otherwise; the
    // rest is tried as month first.
    if (const char* comma = std::strchr(text, ',')) {
        const char* r = comma + 1;
        while (isBlank(*r))
            ++r;
        return parseAfterComma(r);
    }
    if (text[0] >= '0' && text[0] <= '9') {
        if (std::strchr(text, 'T') != nullptr)
            return parseIso8601(text);
        double seconds = arAtoi(text);
        // `relative` matters for plain numbers only: "120" then means two minutes from now,
        // otherwise second 120 of 1970.
        if (relative)
            seconds += static_cast<double>(time(nullptr));
        return seconds;
    }
    return parseMonthFirst(text);
}

// Reads "Sun, 06-Nov-1994 08:49:37 GMT" by cutting at the comma, the blank, the dashes and the
// colons. Both dashes and one colon are required. The zone name is not evaluated: the fields count
// as local time.
ArTime ArTime::parseDate(const char16_t* text)
{
    if (text == nullptr)
        return ArTime(0);
    ArString s(text);
    const int comma = s.find(u',');
    if (comma >= 0) {
        s = s.mid(comma + 1);
        s.trim();
    }
    const int blank = s.find(u' ');
    if (blank < 0)
        return ArTime(0);
    const ArString datePart = s.left(blank);
    ArString timePart = s.mid(blank + 1);
    timePart.trim();

    const int dash1 = datePart.find(u'-');
    const int dash2 = dash1 < 0 ? -1 : datePart.find(u'-', dash1 + 1);
    if (dash2 < 0)
        return ArTime(0);
    ArString dayText = datePart.left(dash1);
    dayText.trim();
    tm fields{};
    fields.tm_mday = dayText.toInt();
    fields.tm_mon = monthIndex(datePart.mid(dash1 + 1, dash2 - dash1 - 1).c_str());
    const int year = datePart.mid(dash2 + 1).toInt();
    // Earlier years are raised to 1970, and so is a two-digit year such as 94.
    fields.tm_year = (year < 1970 ? 1970 : year) - 1900;

    const int colon1 = timePart.find(u':');
    if (colon1 < 0)
        return ArTime(0);
    fields.tm_hour = timePart.left(colon1).toInt();
    const int colon2 = timePart.find(u':', colon1 + 1);
    if (colon2 >= 0) {
        fields.tm_min = timePart.mid(colon1 + 1, colon2 - colon1 - 1).toInt();
        fields.tm_sec = timePart.mid(colon2 + 1).toInt();
    } else if (timePart.find(u' ') >= 0) {
        fields.tm_min = timePart.mid(colon1 + 1).toInt();
    } else {
        return ArTime(0);
    }
    fields.tm_isdst = -1;
    time_t result;
    if (!localSeconds(fields, result))
        return ArTime(0);
    return ArTime(static_cast<double>(result));
}

int ArTime::monthIndex(const char16_t* text)
{
    if (text == nullptr)
        return 0;
    const ArString s(text);
    for (int i = 0; i < 12; ++i) {
        if (s.equalsIgnoreCase(kWideMonths[i]))
            return i;
    }
    return 0;
}

// `out` may be null; otherwise it receives the position after the characters examined, whether or
// not they name a month.
int ArTime::findMonth(const char* text, const char** out)
{
    if (text == nullptr) {
        if (out)
            *out = nullptr;
        return 0;
    }
    const char* end = nullptr;
    bool cut = false;
    const int month = scanMonth(text, &end, &cut);
    if (out)
        *out = end;
    return month;
}

// The monotonic clock does not jump when the wall clock is set, so its values serve for measuring
// spans, not for dates.
int64_t arGetTickMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

double arLocalUtcOffset()
{
    const time_t now = time(nullptr);
    tm utc;
    tm local;
    if (gmtime_r(&now, &utc) == nullptr || localtime_r(&now, &local) == nullptr)
        return 0;
    // Reads the UTC fields as if they were local, so zones east of Greenwich come out negative: at
    // UTC+1 the result is -3600. gmtime_r clears the daylight-saving flag, so this yields the
    // standard offset, and the hour is taken off separately below: -7200 in summer.
    double offset = difftime(mktime(&utc), now);
    if (local.tm_isdst > 0)
        offset -= 3600;
    return offset;
}
