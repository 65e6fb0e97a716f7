// ArCronEntry: one schedule written as cron text, and the times that match it.
//
// The text holds five fields separated by white space: minute, hour, day of month, month
// (1-12) and day of week (0-6, 0 = Sunday), each "*" (any value) or a list of numbers and
// ascending ranges ("1,3-5,9"). The fields are compared with the local calendar fields of a
// time (the process's TZ). Parsing never fails: values outside a field's range are clamped
// into it, a sixth token is read and not used, anything after it is ignored, and a text with
// fewer than five fields, or with both the day of month and the day of week restricted, gives
// an invalid entry.
//
// Parsing is forgiving in the old way of this system: in a field, any character that is not a
// digit, where a number belongs, counts as 0 ("*/5" is the list 0, 5), a range that does not
// ascend gives its two ends ("5-3" is 5, 3), and a range left open gives its start ("7-" is 7).
//
// Immutable after construction; any number of threads may read one entry at once.
#pragma once

#include "util/core/ArString.h"
#include "util/core/ArTime.h"
#include "util/core/ArTimeValue.h"

#include <cstdint>
#include <memory>
#include <vector>

class ArCronEntry {
public:
    // Stores the text and parses it.
    explicit ArCronEntry(const ArString& text);
    // Parses the other entry's text again.
    ArCronEntry(const ArCronEntry& other);
    ArCronEntry& operator=(const ArCronEntry& other);
    virtual ~ArCronEntry();

    bool isValid() const;
    const ArString& getText() const;

    // The values of field `index` (0-5) in the order written, clamped into the field's range;
    // a range that runs beyond the range adds the bound once. Null for "*" and for a field the
    // text does not have.
    const std::vector<int16_t>* getField(int index) const;

    // True when each of the five fields is "*" or holds the local calendar value of `t`.
    bool matches(const ArTime& t) const;

    // The first matching time after `from`, searched minute by minute from `from`'s own
    // second: with every field "*" it is `from` + 60 s exactly; a restricted field puts the
    // seconds to 0. When minute and hour are both restricted and `from` itself matches, the
    // search goes on from the next day. False, `next` unchanged, for an invalid entry, a
    // schedule that can never match (day 31 only in February), or when the time found would
    // lie more than ten years away.
    bool nextTime(const ArTime& from, ArTime& next) const;

    // The search of nextTime run backwards, under the same bound.
    bool previousTime(const ArTime& from, ArTime& prev) const;

    // The same on 100-ns time values: the value is read as seconds with their fraction, and
    // the result turned back into units (truncated).
    bool matches(const wdx::util::ArTimeValue& t) const;
    bool nextTime(const wdx::util::ArTimeValue& from, wdx::util::ArTimeValue& next) const;
    bool previousTime(const wdx::util::ArTimeValue& from, wdx::util::ArTimeValue& prev) const;

private:
    using Values = std::vector<int16_t>;

    void parse();
    void parseField(int index, const char16_t* begin, const char16_t* end);
    bool fieldMatches(int index, int value) const;
    bool restricted(int index) const;
    bool neverMatches() const;
    bool search(const ArTime& from, ArTime& found, bool forward) const;

    ArString m_text;
    std::vector<std::unique_ptr<Values>> m_fields; // one per token read; null for "*"
    bool m_valid;
};
