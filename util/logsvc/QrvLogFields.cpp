/*
 * Turns the field and event names of the log settings into index numbers, and builds the text of
 * log lines from those numbers. Two constant tables tie each index to its name. Lookup maps built
 * from them are filled once and only read afterwards, so no lock is taken here. The parsers run on
 * settings text and replace the caller's value only when they succeed. The line builders then walk
 * a field list, join the values with the delimiter and blank out characters that would break a
 * line or column.
 */
#include "util/logsvc/QrvLogFields.h"

#include "util/core/ArStrUtil.h"
#include "util/log/IQrvLogRecord.h"
#include "util/log/LogFieldQuote.h"

#include <map>

namespace {

// The position in this table is the field's index, the number held in field lists and passed to
// records. A name inserted in the middle would shift the later ones and change the meaning of the
// numbers in defaultFields. A row too few would still compile and leave a null pointer at the end.
const char16_t* const kFieldNames[QrvLogFields::kFieldCount] = {
    u"x-event",
    u"x-category",
    u"date",
    u"time",
    u"tz",
    u"x-ctx",
    u"s-ip",
    u"x-pid",
    u"x-cpu-load",
    u"x-mem-load",
    u"x-adaptor",
    u"x-vhost",
    u"x-app",
    u"x-appinst",
    u"x-duration",
    u"x-status",
    u"c-ip",
    u"c-proto",
    u"c-proto-ver",
    u"s-uri",
    u"cs-uri-stem",
    u"cs-uri-query",
    u"c-referrer",
    u"c-user-agent",
    u"c-client-id",
    u"cs-bytes",
    u"sc-bytes",
    u"c-connect-type",
    u"x-sname",
    u"x-sname-query",
    u"x-suri-query",
    u"x-suri-stem",
    u"x-suri",
    u"x-file-name",
    u"x-file-ext",
    u"x-file-size",
    u"x-file-length",
    u"x-spos",
    u"c-spos",
    u"cs-stream-bytes",
    u"sc-stream-bytes",
    u"x-service-name",
    u"x-sc-qos-bytes",
    u"x-comment",
    u"x-eid",
    u"x-sid",
    u"x-trans-sname",
    u"x-trans-sname-query",
    u"x-trans-file-ext",
    u"x-trans-mode",
    u"x-soffset",
    u"x-codec-type",
    u"x-codec",
    u"x-plugin",
    u"x-page-url",
    u"x-smax-rec-size",
    u"x-smax-rec-duration",
    u"x-forwarded-for",
    u"x-sprotection-ver",
};

struct EventEntry {
    const char16_t* name;
    const char16_t* category;
};

// Indexed by event number, so the order is fixed here too, and the rows with empty names hold
// places 30 and 31. The name "seek" stands at 13 and at 15; both still give their name by index,
// but a lookup by name can yield only 15.
const EventEntry kEvents[QrvLogFields::kEventCount] = {
    {u"connect-pending", u"session"},
    {u"connect", u"session"},
    {u"disconnect", u"session"},
    {u"connect-continue", u"session"},
    {u"publish", u"stream"},
    {u"unpublish", u"stream"},
    {u"publish-continue", u"stream"},
    {u"play", u"stream"},
    {u"play-continue", u"stream"},
    {u"pause", u"stream"},
    {u"unpause", u"stream"},
    {u"client-pause", u"stream"},
    {u"client-unpause", u"stream"},
    {u"seek", u"stream"},
    {u"client-seek", u"stream"},
    {u"seek", u"stream"},
    {u"stop", u"stream"},
    {u"record", u"stream"},
    {u"recordstop", u"stream"},
    {u"server-start", u"server"},
    {u"server-stop", u"server"},
    {u"vhost-start", u"vhost"},
    {u"vhost-stop", u"vhost"},
    {u"registry-start", u"registry"},
    {u"registry-stop", u"registry"},
    {u"service-start", u"registry"},
    {u"service-stop", u"registry"},
    {u"app-start", u"application"},
    {u"app-stop", u"application"},
    {u"service-request", u"registry"},
    {u"", u""},
    {u"", u""},
    {u"filenametransform", u"authorization"},
    {u"loadsegment", u"stream"},
    {u"action", u"authorization"},
    {u"codecchange", u"stream"},
    {u"auth-connect", u"authorization"},
    {u"auth-play", u"authorization"},
    {u"auth-publish", u"authorization"},
    {u"auth-seek", u"authorization"},
    {u"auth-record", u"authorization"},
    {u"start-transmit", u"stream"},
    {u"stop-transmit", u"stream"},
    {u"swf-verify", u"session"},
    {u"swf-verify-complete", u"session"},
    {u"app-whitelist", u""},
};

// Ordered by unit values, so lookups never depend on the locale.
struct NameLess {
    bool operator()(const ArString& a, const ArString& b) const { return a.compare(b.c_str()) < 0; }
};

// Owns the strings that the accessors return by reference. They stay valid while the program runs
// because the single instance is a function static that is never modified.
struct Tables {
    ArString fields[QrvLogFields::kFieldCount];
    ArString events[QrvLogFields::kEventCount];
    ArString categories[QrvLogFields::kEventCount];
    std::map<ArString, int, NameLess> fieldMap, eventMap;

    Tables()
    {
        // Filled in index order with the later index winning.
        for (int i = 0; i < QrvLogFields::kFieldCount; ++i) {
            fields[i] = kFieldNames[i];
            fieldMap[fields[i]] = i;
        }
        for (int i = 0; i < QrvLogFields::kEventCount; ++i) {
            events[i] = kEvents[i].name;
            categories[i] = kEvents[i].category;
            eventMap[events[i]] = i;
        }
    }
};

const Tables& tables()
{
    static const Tables t;
    return t;
}

// Touch the tables during start-up so no later first use races with anything.
[[maybe_unused]] const Tables& g_filledAtLoad = tables();

// Gives the by-reference accessors something lasting to return for an index out of range.
const ArString& emptyText()
{
    static const ArString empty;
    return empty;
}

// Splits a settings value at semicolons and trims each piece, so "date; time" matches the same
// names as "date;time".
std::vector<ArString> names(const ArString& text)
{
    std::vector<ArString> pieces;
    ArStrUtil::split(text, pieces, u';', false);
    for (ArString& piece : pieces)
        piece.trim();
    return pieces;
}

} // namespace

const ArString& QrvLogFields::fieldName(int index)
{
    return index >= 0 && index < kFieldCount ? tables().fields[index] : emptyText();
}

const ArString& QrvLogFields::eventName(int index)
{
    return index >= 0 && index < kEventCount ? tables().events[index] : emptyText();
}

const ArString& QrvLogFields::eventCategory(int index)
{
    return index >= 0 && index < kEventCount ? tables().categories[index] : emptyText();
}

// Returns -1 for an unknown name, which parseFields uses to skip it.
int QrvLogFields::fieldIndex(const ArString& name)
{
    const auto& map = tables().fieldMap;
    const auto it = map.find(name);
    return it == map.end() ? -1 : it->second;
}

int QrvLogFields::eventIndex(const ArString& name)
{
    const auto& map = tables().eventMap;
    const auto it = map.find(name);
    return it == map.end() ? -1 : it->second;
}

std::vector<int> QrvLogFields::defaultFields()
{
    // The order here is the column order: category comes before event (1, 0), then date and time
    // (2, 3), status (15) and client address (16).
    return {1, 0, 2, 3, 15, 16, 25, 26, 27, 28, 35, 36, 39, 40, 41};
}

std::set<int> QrvLogFields::defaultEvents()
{
    return {0, 1, 2, 4, 5, 7, 9, 10, 16, 17, 18, 25, 26, 32, 33, 34, 35, 40};
}

std::vector<int> QrvLogFields::diagnosticFields()
{
    // Must stay in step with diagnosticBody, which writes its six columns in this same order
    // without consulting the list.
    return {kDate, kTime, kXPid, kXStatus, kXCtx, kXComment};
}

// Builds the list aside and moves it over at the end, so a false return leaves the caller's list
// as it was. Unknown names are dropped silently, and the order and repeats of the text are kept.
// Unless disableExtraComment is set, the comment column is appended, so the result is then never
// empty, even for text holding no known name.
bool QrvLogFields::parseFields(const ArString& text, bool disableExtraComment, std::vector<int>& list)
{
    std::vector<int> result;
    bool all = false;
    for (const ArString& name : names(text)) {
        if (name.compare(u"*") == 0) {
            // A star replaces whatever was gathered before it and ends the parse: "time;*;date"
            // gives all fields in index order, each once. The comment column is among them, hence
            // the flag that stops it from being appended again.
            result.clear();
            for (int i = 0; i < kFieldCount; ++i)
                result.push_back(i);
            all = true;
            break;
        }
        const int index = fieldIndex(name);
        if (index >= 0)
            result.push_back(index);
    }
    if (!all && !disableExtraComment)
        result.push_back(kXComment);
    if (result.empty())
        return false;
    list = std::move(result);
    return true;
}

// Works like parseFields, but into a set, so order and repeats do not matter. When no name is
// recognised the caller's set stays untouched.
bool QrvLogFields::parseEvents(const ArString& text, std::set<int>& events)
{
    std::set<int> result;
    for (const ArString& name : names(text)) {
        if (name.compare(u"*") == 0) {
            for (int i = 0; i < kEventCount; ++i)
                result.insert(i);
            break;
        }
        const int index = eventIndex(name);
        if (index < 0)
            continue;
        result.insert(index);
        // One name in the settings can give only one index, so the companion event number is
        // switched on together with kSeek.
        if (index == kSeek)
            result.insert(kSeekClient);
    }
    if (result.empty())
        return false;
    events = std::move(result);
    return true;
}

// Accepts one ASCII punctuation character or a blank, and leaves the delimiter alone when it
// returns false. Letters, digits and characters that occur inside values, such as the '-' and ':'
// of dates and times, would make columns ambiguous. Only the first character counts: "||" gives
// '|'.
bool QrvLogFields::pickDelimiter(const ArString& value, ArString& delimiter)
{
    if (value.isEmpty())
        return false;
    ArString text = value;
    const int n = text.length();
    // Strips one pair of single quotes, so "';'" gives ';'. The length test keeps "''" from
    // becoming an empty text; its first character is then refused below.
    if (n > 2 && text.charAt(0) == u'\'' && text.charAt(n - 1) == u'\'')
        text = text.mid(1, n - 2);
    // The first byte of the UTF-8 form: anything outside ASCII starts with a byte above 0x7F.
    const char16_t c = text.charAt(0);
    const bool printable = c >= 0x20 && c < 0x7F;
    const bool alnum = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
    const bool refused = c == u'"' || c == u'\'' || c == u'-' || c == u'.' || c == u':' || c == u'\\';
    if (!printable || alnum || refused)
        return false;
    delimiter = ArString(c);
    return true;
}

// Level 2, category 258 and id 12 give "(w)2580012". Levels outside 1 to 5 get '_'. The widths are
// minimums, so a larger category or id makes the mark longer instead of being cut.
ArString QrvLogFields::statusMark(int level, int category, uint32_t id)
{
    static const char16_t kMarks[] = u"_iweds";
    const char16_t mark = level >= 1 && level <= 5 ? kMarks[level] : kMarks[0];
    return ArString(arFormatted, u"(%C)%03d%04d", mark, category, static_cast<int32_t>(id));
}

// The delimiter goes between names only, so an empty list gives just the prefix and the
// terminator. Passing the delimiter used for the records keeps names and values in matching
// columns.
ArString QrvLogFields::fieldsHeader(const std::vector<int>& fields, const ArString& delimiter,
                                    const ArString& terminator)
{
    ArString line(u"#Fields: ");
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0)
            line += delimiter;
        line += fieldName(fields[i]);
    }
    line += terminator;
    return line;
}

namespace {

// Replaces each offending character with one blank, so the length does not change. A delimiter
// that is not exactly one character long is ignored, and then only CR and LF are replaced. The
// first pass only looks, which spares the usual text a copy and a rebuild.
void blankOut(ArString& text, const ArString& delimiter, bool withDelimiter)
{
    const char16_t d = delimiter.length() == 1 ? delimiter.charAt(0) : char16_t(0);
    bool found = false;
    for (int i = 0; i < text.length() && !found; ++i) {
        const char16_t c = text.charAt(i);
        found = c == u'\r' || c == u'\n' || (withDelimiter && d != 0 && c == d);
    }
    if (!found)
        return;
    std::u16string units(text.c_str(), static_cast<size_t>(text.length()));
    for (char16_t& c : units) {
        if (c == u'\r' || c == u'\n' || (withDelimiter && d != 0 && c == d))
            c = u' ';
    }
    text = ArString(units.data(), static_cast<int64_t>(units.size()));
}

} // namespace

void QrvLogFields::neutraliseText(ArString& text, const ArString& delimiter)
{
    blankOut(text, delimiter, true);
}

// A value in double quotes may keep the delimiter, since the quotes already hold the column
// together: with ',' the value "a,b" stays whole when quoted and becomes a b when not. CR and LF
// are blanked either way, because a record must remain one line. A lone quote character does not
// count as quoted.
void QrvLogFields::neutraliseField(ArString& field, const ArString& delimiter)
{
    const int n = field.length();
    const bool quoted = n >= 2 && field.charAt(0) == u'"' && field.charAt(n - 1) == u'"';
    blankOut(field, delimiter, !quoted);
}

bool QrvLogFields::quote(ArString& field, bool force, bool quoteOn, const ArString& delimiter)
{
    return LogFieldQuote::quote(field, force, quoteOn, delimiter);
}

// With escaping off the field is left as it is and the result is false.
bool QrvLogFields::escape(ArString& field, bool escapeOn)
{
    return escapeOn ? field.urlEncode() : false;
}

// Fills the columns in list order. Event, category, date, time and zone come from the arguments
// and the tables; every other field is asked from the record, through getAuthField or
// getAccessField as `auth` says. No terminator is added, so that is left to the caller.
ArString QrvLogFields::recordBody(const std::vector<int>& fields, int event, const ArString& date,
                                  const ArString& time, const ArString& tz, IQrvLogRecord& record, bool auth,
                                  int value, int64_t a1, int64_t a2, int64_t a3, const ArString& delimiter)
{
    ArString line;
    ArString answer;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0)
            line += delimiter;
        const int index = fields[i];
        switch (index) {
        case kXEvent:
            line += eventName(event);
            break;
        case kXCategory:
            line += eventCategory(event);
            break;
        case kDate:
            line += date;
            break;
        case kTime:
            line += time;
            break;
        case kTz:
            // Copied because neutraliseField edits in place and tz is const.
            answer = tz;
            neutraliseField(answer, delimiter);
            line += answer;
            break;
        default:
            // The buffer is shared by all columns, so it is emptied first to keep one field's text
            // from reaching the next.
            answer.clear();
            if (auth ? record.getAuthField(event, index, answer, value, a1, a2, a3)
                     : record.getAccessField(event, index, answer, value)) {
                neutraliseField(answer, delimiter);
                line += answer;
            } else {
                // A field the record does not supply still takes its column, so the later values
                // stay under their names in the header.
                line += u'-';
            }
        }
    }
    return line;
}

// Here the delimiter is blanked even in quoted text, since the message is free text and must fill
// exactly one column. The closing '-' stands in the comment column, and the terminator is not
// included.
ArString QrvLogFields::diagnosticBody(const ArString& date, const ArString& time, int pid, int level,
                                      int category, uint32_t id, const ArString& text,
                                      const ArString& delimiter)
{
    ArString safe = text;
    neutraliseText(safe, delimiter);
    ArString line = date;
    line += delimiter;
    line += time;
    line += delimiter;
    line += ArString::fromInt(pid);
    line += delimiter;
    line += statusMark(level, category, id);
    line += delimiter;
    line += safe;
    line += delimiter;
    line += u'-';
    return line;
}
