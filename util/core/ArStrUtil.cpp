#include "util/core/ArStrUtil.h"

#include "util/core/ArFormatter.h"
#include "util/core/ArLocale.h"
#include "util/core/ArReport.h"
#include "util/core/ArUtf8.h"

#include <atomic>
#include <cctype>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

namespace {

std::atomic<bool> g_consoleOutput{false};

// ---- tokenizer rules -------------------------------------------------------------------------

enum CharClass : unsigned { kSpace = 1, kComma = 2, kSemicolon = 4, kEquals = 8 };

enum class Groups { None, Token, LeadingKept };

struct TokenRules {
    unsigned separators;
    unsigned endings;
    Groups groups;
};

constexpr TokenRules kTokenRules{kSpace | kComma | kSemicolon | kEquals,
                                 kSpace | kComma | kSemicolon | kEquals, Groups::Token};
constexpr TokenRules kItemRules{kComma | kSemicolon, kComma | kSemicolon, Groups::Token};
constexpr TokenRules kParamRules{kSemicolon, kSemicolon, Groups::Token};
constexpr TokenRules kWordRules{kSpace, kSpace, Groups::None};
constexpr TokenRules kListRules{kSpace | kComma, kComma, Groups::LeadingKept};

inline bool inClass(char c, unsigned set, locale_t cLocale)
{
    switch (c) {
    case ',':
        return set & kComma;
    case ';':
        return set & kSemicolon;
    case '=':
        return set & kEquals;
    default:
        return (set & kSpace) && isspace_l(static_cast<unsigned char>(c), cLocale);
    }
}

inline char groupClose(char open)
{
    return open == '"' ? '"' : open == '<' ? '>' : open == '(' ? ')' : 0;
}

// Returns the first unescaped `close` at or after `p`, or the terminator. A backslash escapes
// the byte after it unless that byte is the terminator.
char* findClose(char* p, char close)
{
    while (*p && *p != close)
        p += (*p == '\\' && p[1]) ? 2 : 1;
    return p;
}

// Ends the token at `end`: a character becomes 0 and the cursor moves past it; at the
// terminator the cursor stays on it.
char* finishToken(char** cursor, char* start, char* end)
{
    if (*end) {
        *end = 0;
        *cursor = end + 1;
    } else {
        *cursor = end;
    }
    return start;
}

char* nextOf(char** cursor, const TokenRules& rules)
{
    if (!cursor || !*cursor)
        return nullptr;
    const locale_t cLocale = ArLocale::c();
    char* p = *cursor;
    for (;;) {
        while (*p && inClass(*p, rules.separators, cLocale))
            ++p;
        if (!*p) {
            *cursor = p;
            return nullptr;
        }
        if (rules.groups != Groups::Token || *p != '(')
            break;
        p = findClose(p + 1, ')');
        if (*p)
            ++p;
    }
    if (rules.groups == Groups::LeadingKept) {
        char* const start = p;
        while (const char close = groupClose(*p)) {
            p = findClose(p + 1, close);
            if (*p)
                ++p;
        }
        while (*p && !inClass(*p, rules.endings, cLocale))
            ++p;
        return finishToken(cursor, start, p);
    }
    if (rules.groups == Groups::Token && (*p == '"' || *p == '<'))
        return finishToken(cursor, p + 1, findClose(p + 1, groupClose(*p)));
    char* const start = p;
    while (*p && !inClass(*p, rules.endings, cLocale))
        ++p;
    return finishToken(cursor, start, p);
}

// ---- splitting ---------------------------------------------------------------------------------

template <class Out>
void splitInto(const char16_t* text, size_t length, Out& out, char16_t separator, bool keepEmpty)
{
    size_t i = 0;
    for (;;) {
        if (keepEmpty) {
            if (i < length && text[i] == separator)
                ++i;
        } else {
            while (i < length && text[i] == separator)
                ++i;
        }
        if (i >= length)
            break;
        const size_t start = i;
        while (i < length && text[i] != separator)
            ++i;
        if (i - start >= static_cast<size_t>(INT32_MAX)) {
            AR_CHECK_FAILED();
            continue;
        }
        out.emplace_back(text + start, static_cast<int64_t>(i - start));
    }
}

size_t wideLength(const char16_t* text)
{
    size_t n = 0;
    if (text)
        while (text[n])
            ++n;
    return n;
}

int countOf(size_t n)
{
    return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

} // namespace

int ArStrUtil::vsnwprintf(char16_t* buf, int cap, const char16_t* fmt, ArFormatArgs args)
{
    return ArFormatter::format(buf, cap, fmt, args);
}

char16_t* ArStrUtil::swapFormat(char16_t* fmt, int length)
{
    if (!fmt)
        return fmt;
    const auto inside = [fmt, length](int i) { return length < 0 ? fmt[i] != 0 : i < length; };
    for (int i = 0; inside(i); ++i) {
        if (fmt[i] != u'%' || !inside(i + 1))
            continue;
        // Step onto the unit behind the "%"; the loop then continues behind it.
        char16_t& c = fmt[++i];
        if (c == u's')
            c = u'S';
        else if (c == u'S')
            c = u's';
        else if (c == u'c')
            c = u'C';
        else if (c == u'C')
            c = u'c';
    }
    return fmt;
}

// ---- console and stream output -------------------------------------------------------------------

int ArStrUtil::vfwprintf(FILE* stream, const char16_t* fmt, ArFormatArgs args)
{
    if (!stream)
        return -1;
    constexpr int kStackUnits = 1024;
    char16_t stackText[kStackUnits];
    int full = 0;
    int n = ArFormatter::format(stackText, kStackUnits, fmt, args, &full);
    if (full < 0)
        return -1; // refused and reported by the formatter
    const char16_t* text = stackText;
    std::unique_ptr<char16_t[]> heapText;
    if (n < 0) {
        if (!AR_CHECK(full < INT_MAX))
            return -1;
        heapText.reset(new (std::nothrow) char16_t[static_cast<size_t>(full) + 1]);
        if (!heapText)
            return -1;
        n = ArFormatter::format(heapText.get(), full + 1, fmt, args);
        if (n < 0)
            return -1;
        text = heapText.get();
    }

    // Encode in chunks; the stream lock keeps the chunks of one call together.
    char bytes[4096];
    size_t used = 0;
    bool ok = true;
    flockfile(stream);
    for (int i = 0; i < n && ok; ++i) {
        used += ArUtf8::encodeUnit(text[i], bytes + used);
        if (used > sizeof bytes - 3 || i + 1 == n) {
            ok = fwrite(bytes, 1, used, stream) == used;
            used = 0;
        }
    }
    funlockfile(stream);
    return ok ? n : -1;
}

int ArStrUtil::vwprintf(const char16_t* fmt, ArFormatArgs args)
{
    if (!consoleOutput())
        return 0;
    return vfwprintf(stdout, fmt, args);
}

void ArStrUtil::setConsoleOutput(bool on)
{
    g_consoleOutput.store(on, std::memory_order_relaxed);
}

bool ArStrUtil::consoleOutput()
{
    return g_consoleOutput.load(std::memory_order_relaxed);
}

// ---- narrow formatting -------------------------------------------------------------------------

int ArStrUtil::vsnprintf(char* buf, size_t size, const char* fmt, va_list args)
{
    int r;
    {
        const ArScopedCLocale cLocale;
        r = ::vsnprintf(size ? buf : nullptr, size, fmt, args);
    }
    if (r < 0) {
        if (size)
            buf[0] = 0;
        AR_CHECK_FAILED();
        return -1;
    }
    const size_t length = static_cast<size_t>(r);
    if (length < size)
        return r;
    if (size == 0) {
        if (length == 0)
            return 0;
        AR_CHECK_FAILED(); // truncated: there was text and no room at all
        return -1;
    }
    buf[size - 1] = 0;
    AR_CHECK_FAILED(); // truncated
    return length == size ? r : -1;
}

int ArStrUtil::snprintf(char* buf, size_t size, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int r = vsnprintf(buf, size, fmt, args);
    va_end(args);
    return r;
}

// ---- bounded C-string copy -----------------------------------------------------------------------

size_t ArStrUtil::strlcpy(char* dst, const char* src, size_t size)
{
    if (!src)
        src = "";
    const size_t length = strlen(src);
    if (dst && size > 0) {
        const size_t n = length < size ? length : size - 1;
        memcpy(dst, src, n);
        dst[n] = 0;
    }
    return length;
}

size_t ArStrUtil::strlcat(char* dst, const char* src, size_t size)
{
    if (!src)
        src = "";
    if (!dst)
        size = 0;
    const size_t length = strlen(src);
    const size_t start = size ? strnlen(dst, size) : 0;
    if (start == size)
        return size + length;
    const size_t room = size - start - 1;
    const size_t n = length < room ? length : room;
    memcpy(dst + start, src, n);
    dst[start + n] = 0;
    return start + length;
}

// ---- tokenizers -----------------------------------------------------------------------------------

char* ArStrUtil::nextToken(char** cursor)
{
    return nextOf(cursor, kTokenRules);
}

char* ArStrUtil::nextItem(char** cursor)
{
    return nextOf(cursor, kItemRules);
}

char* ArStrUtil::nextParam(char** cursor)
{
    return nextOf(cursor, kParamRules);
}

char* ArStrUtil::nextWord(char** cursor)
{
    return nextOf(cursor, kWordRules);
}

char* ArStrUtil::nextListElement(char** cursor)
{
    return nextOf(cursor, kListRules);
}

// ---- splitting ------------------------------------------------------------------------------------

int ArStrUtil::split(const char16_t* text, std::list<ArString>& out, char16_t separator, bool keepEmpty)
{
    splitInto(text, wideLength(text), out, separator, keepEmpty);
    return countOf(out.size());
}

int ArStrUtil::split(const ArString& text, std::list<ArString>& out, char16_t separator, bool keepEmpty)
{
    splitInto(text.c_str(), static_cast<size_t>(text.length()), out, separator, keepEmpty);
    return countOf(out.size());
}

int ArStrUtil::split(const char16_t* text, std::vector<ArString>& out, char16_t separator, bool keepEmpty)
{
    out.clear();
    splitInto(text, wideLength(text), out, separator, keepEmpty);
    return countOf(out.size());
}

int ArStrUtil::split(const ArString& text, std::vector<ArString>& out, char16_t separator, bool keepEmpty)
{
    out.clear();
    splitInto(text.c_str(), static_cast<size_t>(text.length()), out, separator, keepEmpty);
    return countOf(out.size());
}

// ---- conversions ----------------------------------------------------------------------------------

ArString ArStrUtil::hexDump(const void* bytes, int count, bool forceHex)
{
    constexpr int kMaxBytes = 1024;
    if (!bytes || count <= 0)
        return ArString();
    const int n = count < kMaxBytes ? count : kMaxBytes;
    static constexpr char16_t kHex[] = u"0123456789ABCDEF";
    char16_t text[kMaxBytes * 3];
    int pos = 0;
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (int i = 0; i < n; ++i) {
        const unsigned char b = p[i];
        if (forceHex || b < 32 || b > 126) {
            text[pos++] = kHex[b >> 4];
            text[pos++] = kHex[b & 0x0F];
        } else {
            text[pos++] = b;
        }
        text[pos++] = u' ';
    }
    return ArString(text, pos);
}

uint32_t ArStrUtil::hexToInt(const char16_t* text)
{
    uint32_t value = 0;
    for (const char16_t* p = text; p && *p; ++p) {
        const unsigned c = *p & 0xFF;
        const uint32_t digit = c >= '0' && c <= '9'   ? c - '0'
                               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                               : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                      : 0;
        value = value * 16 + digit;
    }
    return value;
}

ArString ArStrUtil::padDigitRuns(const char16_t* text)
{
    ArString out;
    if (!text)
        return out;
    const auto isDigit = [](char16_t u) { return u >= u'0' && u <= u'9'; };
    const char16_t* p = text;
    while (*p) {
        const char16_t* const start = p;
        if (!isDigit(*p)) {
            while (*p && !isDigit(*p))
                ++p;
            out.append(start, static_cast<int>(p - start));
            continue;
        }
        // Read as strtol would, saturating at the int32 range, so runs of any length are fine.
        int64_t value = 0;
        for (; isDigit(*p); ++p)
            if (value <= INT_MAX)
                value = value * 10 + (*p - u'0');
        char16_t digits[16];
        const int n = snwprintf(digits, 16, u"%05d", static_cast<int>(value > INT_MAX ? INT_MAX : value));
        out.append(digits, n);
    }
    return out;
}

uint32_t hashString(const char* text)
{
    uint32_t h = 0;
    for (const char* p = text; p && *p; ++p)
        h = (h * 16777619u) ^ static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    return h;
}
