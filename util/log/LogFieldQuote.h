// LogFieldQuote: the quoting rule of a log line's field, kept beside the process logger so that
// the network layer can quote the names it prints (a listener's display name) without the log
// service; QrvLogFields::quote applies the same rule.
#pragma once

#include "util/core/ArString.h"

struct LogFieldQuote {
    // Inner double quotes get a backslash (always); when the field needs quotes (`force`, or a
    // blank or `delimiter` in a field not already enclosed; never when empty) and `quoteOn`, it
    // is enclosed in double quotes and the result is true. Otherwise false.
    static bool quote(ArString& field, bool force, bool quoteOn, const ArString& delimiter);
};
