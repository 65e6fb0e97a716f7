// QrvLogFields: the vocabulary of the event-record logs (access and authorisation events).
//
// The 59 W3C-style field names, the 46 event names with their categories, the name-to-index
// maps, the default field list and event set of a new log, and the small text rules the record
// builders share (status mark, "#Fields:" line, Delimiter setting, neutralising a text so it
// cannot forge records or shift columns).
//
// The tables are filled once, on first use, and never change; any thread may read them
// without a lock.
#pragma once

#include "util/core/ArString.h"

class IQrvLogRecord;

#include <cstdint>
#include <set>
#include <vector>

class QrvLogFields {
public:
    static constexpr int kFieldCount = 59;
    static constexpr int kEventCount = 46;

    // Field indexes the builders fill themselves or that have a fixed role.
    enum Field : int {
        kXEvent = 0,
        kXCategory = 1,
        kDate = 2,
        kTime = 3,
        kTz = 4,
        kXCtx = 5,
        kXPid = 7,
        kXVhost = 11,
        kXStatus = 15,
        kXComment = 43,
    };
    // Events with a role in the header rules.
    enum Event : int {
        kSeekClient = 13,
        kSeek = 15,
        kServerStart = 19,
        kVhostStart = 21,
        kAppStart = 27,
    };

    // Names by index; the empty text for an index outside the table.
    static const ArString& fieldName(int index);
    static const ArString& eventName(int index);
    static const ArString& eventCategory(int index);

    // Exact, case-sensitive lookups; -1 when the name is not in the table. The later index wins
    // ("seek" gives 15, the empty name 31).
    static int fieldIndex(const ArString& name);
    static int eventIndex(const ArString& name);

    // A new log's field list and event set.
    static std::vector<int> defaultFields();
    static std::set<int> defaultEvents();
    // The fixed list of the diagnostic and application logs: date, time, x-pid, x-status, x-ctx,
    // x-comment.
    static std::vector<int> diagnosticFields();

    // The Fields setting: names split at ";" (empty pieces skipped, blanks trimmed). "*" gives all
    // 59 fields and ends the walk; known names append their index (repeats kept), unknown ones are
    // dropped. Without "*", x-comment is appended unless `disableExtraComment`. A non-empty result
    // replaces `list` (true); otherwise `list` stays and the result is false.
    static bool parseFields(const ArString& text, bool disableExtraComment, std::vector<int>& list);

    // The Events setting: as Fields; "*" enables all 46, "seek" enables 13 and 15. A non-empty
    // result replaces `events` (true); otherwise they stay (false).
    static bool parseEvents(const ArString& text, std::set<int>& events);

    // The Delimiter setting. A value longer than two characters enclosed in "'" is unwrapped; its
    // first character becomes the delimiter when it is printable ASCII, neither a letter nor a digit
    // nor one of " ' - . : and backslash. Returns whether `delimiter` changed.
    static bool pickDelimiter(const ArString& value, ArString& delimiter);

    // "(i)", "(w)", "(e)", "(d)", "(s)" for levels 1..5, "(_)" otherwise, then the category as
    // "%03d" and the id as a signed 32-bit "%04d": "(e)258-1073740545".
    static ArString statusMark(int level, int category, uint32_t id);

    // "#Fields: " + the names of `fields` joined by `delimiter` + `terminator`.
    static ArString fieldsHeader(const std::vector<int>& fields, const ArString& delimiter,
                                 const ArString& terminator);

    // The quoting rule: inner double quotes get a backslash (always); when the field needs quotes
    // (`force`, or a blank or `delimiter` in a field not already enclosed; never when empty) and
    // `quoteOn`, it is enclosed in double quotes and the result is true. Otherwise false.
    static bool quote(ArString& field, bool force, bool quoteOn, const ArString& delimiter);
    // The escaping rule: when `escapeOn`, the field is %-escaped (ArString::urlEncode) and the
    // result is the encoder's; otherwise the field stays and the result is false.
    static bool escape(ArString& field, bool escapeOn);

    // The body of an event record (no terminator): for each index of `fields`, delimiter-joined,
    // x-event and x-category from the tables, `date`, `time`, `tz` as given, any other field from
    // `record` (getAuthField when `auth`, else getAccessField), "-" when it has none. CR and LF in
    // every supplied value become a blank, the delimiter too unless the value is quoted.
    static ArString recordBody(const std::vector<int>& fields, int event, const ArString& date,
                               const ArString& time, const ArString& tz, IQrvLogRecord& record, bool auth,
                               int value, int64_t a1, int64_t a2, int64_t a3, const ArString& delimiter);

    // The diagnostic line (no terminator): date, time, pid, status mark, the text with CR, LF and
    // the delimiter blanked, and "-", joined by `delimiter`.
    static ArString diagnosticBody(const ArString& date, const ArString& time, int pid, int level,
                                   int category, uint32_t id, const ArString& text,
                                   const ArString& delimiter);

    // A diagnostic text: CR, LF and the delimiter become a blank, so a text can neither start a
    // record of its own nor shift the columns.
    static void neutraliseText(ArString& text, const ArString& delimiter);
    // A record field: CR and LF always become a blank; the delimiter too, unless the field is
    // enclosed in double quotes (quoting already keeps it in its column).
    static void neutraliseField(ArString& field, const ArString& delimiter);
};
