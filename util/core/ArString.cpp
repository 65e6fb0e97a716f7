/*
 * Holds UTF-16 text as one pointer, m_text, into storage run by ArStringPool, and builds editing,
 * comparison, searching and conversion on it. A change either goes through a pool call that takes
 * the old pointer and returns the one to keep, or calls makePrivate and then writes in place; in
 * both cases the returned pointer must be stored in m_text before the text is used again. UTF-8
 * input passes through withDecoded on its way to the pool, and readEncoded goes the other way for
 * numbers and narrow text.
 */
#include "util/core/ArString.h"

#include "util/core/ArCharBuffer.h"
#include "util/core/ArLocale.h"
#include "util/core/ArNumberRead.h"
#include "util/core/ArReport.h"
#include "util/core/ArStringOps.h"
#include "util/core/ArFormatter.h"
#include "util/core/ArUrlChars.h"
#include "util/core/ArUtf8.h"
#include "util/core/TypeConvertor.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <memory>
#include <string_view>
#include <wctype.h>

namespace {

using View = std::u16string_view;
namespace ops = arstringops;

constexpr int kStackUnits = 1024;
constexpr int kStackBytes = 1024;

// Decodes `count` UTF-8 bytes and hands the units to `sink(units, n)`. Short texts decode on
// the stack. False (with the UTF-8 error report) when the bytes do not decode.
template <class Sink>
bool withDecoded(const char* utf8, int64_t count, Sink sink, bool report = true)
{
    char16_t stack[kStackUnits];
    std::unique_ptr<char16_t[]> heap;
    char16_t* out = stack;
    // UTF-8 never decodes to more UTF-16 units than it has bytes, so count + 1 units hold the text
    // and its terminator. Up to 1023 bytes stay on the stack.
    if (count + 1 > kStackUnits) {
        heap.reset(new char16_t[static_cast<size_t>(count) + 1]);
        out = heap.get();
    }
    const int written = ArUtf8::decode(utf8, count, out, count + 1);
    if (written == 0) {
        if (report)
            ArUtf8::reportError(utf8, count);
        return false;
    }
    // The count from decode includes the terminator, which the sink must not see as text. The
    // units live in this call's buffer, so the sink has to copy them before it returns.
    sink(out, written - 1);
    return true;
}

// Byte counts of the UTF-8 constructors: outside 0 to kMaxCount they count as 0.
int64_t safeByteCount(int64_t count)
{
    if (count >= 0 && count <= ArUtf8::kMaxCount)
        return count;
    if (arreport::verboseLevel() == 4)
        arreport::trace(u"ERROR:  Possible loss of data, value of argument:iLength is not in safe limits,!!!");
    return 0;
}

// Runs `reader` on the UTF-8 form of `text` (length units); `fallback` when it cannot be
// encoded. The form is built on the stack when length * 6 + 1 bytes fit there.
template <class T, class Reader>
T readEncoded(const char16_t* text, int length, T fallback, Reader reader)
{
    // A UTF-16 unit needs at most three UTF-8 bytes, so six per unit is ample. 170 units give 1021
    // and use the stack; 171 give 1027 and go to the heap.
    const int64_t size = static_cast<int64_t>(length) * 6 + 1;
    char stack[kStackBytes];
    std::unique_ptr<char[]> heap;
    char* out = stack;
    if (size >= kStackBytes) {
        heap.reset(new char[static_cast<size_t>(size)]);
        out = heap.get();
    }
    if (ArUtf8::encode(text, out, static_cast<int>(size)) == 0)
        return fallback;
    // The bytes vanish when this function returns, so a reader must return a value that does not
    // point into them.
    return reader(out);
}

bool isSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDFFF; }

char16_t foldLower(char16_t u)
{
    // Half of a surrogate pair is no character by itself, so it has no case mapping and stays as
    // it is.
    if (isSurrogate(u))
        return u;
    const wint_t m = towlower_l(u, ArLocale::cUtf8());
    // A mapping that does not fit one unit is dropped in favour of the original, which keeps
    // folding one unit to one unit.
    return m <= 0xFFFF ? static_cast<char16_t>(m) : u;
}

char16_t foldUpper(char16_t u)
{
    if (isSurrogate(u))
        return u;
    const wint_t m = towupper_l(u, ArLocale::cUtf8());
    return m <= 0xFFFF ? static_cast<char16_t>(m) : u;
}

// Compares unit by unit in lower case and returns the difference at the first mismatch; null
// counts as empty. "Abc" against "abD" gives 'c' - 'd' = -1. A shorter text sorts first because
// its terminator, 0, meets a larger unit.
int compareFolded(const char16_t* a, const char16_t* b)
{
    const char16_t empty = 0;
    if (!a)
        a = &empty;
    if (!b)
        b = &empty;
    for (;; ++a, ++b) {
        const int ca = foldLower(*a), cb = foldLower(*b);
        if (ca != cb || ca == 0)
            return ca - cb;
    }
}

bool isSpace(char16_t u) { return !isSurrogate(u) && iswspace_l(u, ArLocale::cUtf8()); }

} // namespace

// --- construction and assignment -----------------------------------------------------------

ArString::ArString(const char16_t* text, int64_t length) : ArString()
{
    // The range is checked while the length still has 64 bits; narrowed first, an oversized value
    // could pass for a small one. Negative values within the range go on to the pool.
    if (length < INT32_MIN || length > INT32_MAX) {
        typeconvertor::reportOverflow(length < 0 ? typeconvertor::kNegativeOverflow
                                                 : typeconvertor::kPositiveOverflow);
        return;
    }
    m_text = ArStringPool::intern(text, length);
}

ArString::ArString(const char* utf8) : ArString()
{
    // The delegated constructor has already run, so m_text is valid for assign to replace, and a
    // text that does not decode leaves the string as that constructor made it.
    if (utf8)
        withDecoded(utf8, safeByteCount(static_cast<int64_t>(std::strlen(utf8))),
                    [this](const char16_t* u, int n) { m_text = ArStringPool::assign(m_text, u, n); });
}

ArString::ArString(const char* utf8, int64_t length) : ArString()
{
    if (utf8)
        withDecoded(utf8, safeByteCount(length),
                    [this](const char16_t* u, int n) { m_text = ArStringPool::assign(m_text, u, n); });
}

ArString::ArString(const std::string& utf8) : ArString(utf8.data(), static_cast<int64_t>(utf8.size())) {}

ArString& ArString::operator=(const ArString& other)
{
    m_text = ArStringPool::assign(m_text, other.m_text, other.length());
    return *this;
}

ArString& ArString::operator=(ArString&& other) noexcept
{
    // On self-assignment, release would drop the very text that is about to be taken over.
    if (this != &other) {
        ArStringPool::release(m_text);
        m_text = other.m_text;
        // The source must give up the pointer, or both strings would release the same text; the
        // empty text leaves it usable.
        other.m_text = arstringbuffer::emptyText<char16_t>();
    }
    return *this;
}

ArString& ArString::operator=(const char16_t* text)
{
    m_text = ArStringPool::assign(m_text, text, -1);
    return *this;
}

ArString& ArString::operator=(char16_t unit)
{
    m_text = ArStringPool::assign(m_text, &unit, 1);
    return *this;
}

ArString& ArString::operator=(char byte)
{
    // The byte becomes the unit of the same value and is not decoded as UTF-8: 0xE9 gives U+00E9.
    // Without the unsigned cast a signed char would widen it to 0xFFE9.
    const char16_t unit = static_cast<unsigned char>(byte);
    m_text = ArStringPool::assign(m_text, &unit, 1);
    return *this;
}

ArString& ArString::assignUTF8(const char* utf8)
{
    // The clamp keeps a huge size from turning negative in the cast, which the other overload
    // would take as empty.
    return assignUTF8(utf8, utf8 ? static_cast<int>(std::min<size_t>(std::strlen(utf8), INT_MAX)) : 0);
}

ArString& ArString::assignUTF8(const char* utf8, int length)
{
    if (!utf8 || length <= 0) {
        clear();
        return *this;
    }
    // Bytes that do not decode empty the string, so the old text is never mistaken for the new
    // one. Appending UTF-8 differs: there a failure keeps what the string held.
    if (!withDecoded(utf8, length,
                     [this](const char16_t* u, int n) { m_text = ArStringPool::assign(m_text, u, n); }))
        clear();
    return *this;
}

ArString& ArString::assign(const char16_t* text, int length)
{
    m_text = ArStringPool::assign(m_text, text, length);
    return *this;
}

void ArString::clear()
{
    ArStringPool::release(m_text);
    m_text = arstringbuffer::emptyText<char16_t>();
}

// --- appending -----------------------------------------------------------------------------

ArString& ArString::operator+=(const ArString& other)
{
    m_text = ArStringPool::append(m_text, other.m_text, other.length());
    return *this;
}

ArString& ArString::operator+=(const char16_t* text)
{
    if (text)
        m_text = ArStringPool::append(m_text, text, -1);
    return *this;
}

ArString& ArString::append(const char16_t* text, int length)
{
    m_text = ArStringPool::append(m_text, text, length);
    return *this;
}

ArString& ArString::operator+=(char16_t unit)
{
    m_text = ArStringPool::append(m_text, &unit, 1);
    return *this;
}

ArString& ArString::operator+=(char byte)
{
    const char16_t unit = static_cast<unsigned char>(byte);
    m_text = ArStringPool::append(m_text, &unit, 1);
    return *this;
}

ArString& ArString::operator+=(const char* utf8)
{
    if (utf8)
        withDecoded(utf8, static_cast<int64_t>(std::strlen(utf8)),
                    [this](const char16_t* u, int n) { m_text = ArStringPool::append(m_text, u, n); });
    return *this;
}

ArString& ArString::assignConcat(const char16_t* first, int firstLength, const char16_t* second, int secondLength)
{
    // A null part gets length 0, so the -1 that the operators pass for terminated text never
    // reaches the pool with a null pointer. The operators call this on a fresh string, so neither
    // part lies in the text that this first step replaces.
    m_text = ArStringPool::assign(m_text, first, first ? firstLength : 0);
    m_text = ArStringPool::append(m_text, second, second ? secondLength : 0);
    return *this;
}

ArString operator+(const ArString& a, const ArString& b)
{
    ArString r;
    r.assignConcat(a.c_str(), a.length(), b.c_str(), b.length());
    return r;
}

ArString operator+(const ArString& a, const char16_t* b)
{
    ArString r;
    r.assignConcat(a.c_str(), a.length(), b, -1);
    return r;
}

ArString operator+(const char16_t* a, const ArString& b)
{
    ArString r;
    r.assignConcat(a, -1, b.c_str(), b.length());
    return r;
}

ArString operator+(const ArString& a, char16_t b)
{
    ArString r;
    r.assignConcat(a.c_str(), a.length(), &b, 1);
    return r;
}

ArString operator+(char16_t a, const ArString& b)
{
    ArString r;
    r.assignConcat(&a, 1, b.c_str(), b.length());
    return r;
}

// --- comparison ----------------------------------------------------------------------------

bool ArString::equals(const ArString& other) const
{
    if (m_text == other.m_text)
        return true;
    // This shortcut rests on the pool holding one copy of each text: two pooled texts at different
    // addresses must differ. If either is not pooled, the units have to be compared.
    if (ArStringPool::flag(m_text) == arstringbuffer::kPooled &&
        ArStringPool::flag(other.m_text) == arstringbuffer::kPooled)
        return false;
    return View(m_text, length()) == View(other.m_text, other.length());
}

int ArString::compare(const char16_t* text) const { return ops::compare(m_text, text); }

bool ArString::equalsIgnoreCase(const ArString& other) const
{
    return m_text == other.m_text || compareFolded(m_text, other.m_text) == 0;
}

bool ArString::equalsIgnoreCase(const char16_t* text) const
{
    return m_text == text || compareFolded(m_text, text) == 0;
}

int ArString::compareIgnoreCase(const char16_t* text) const { return compareFolded(m_text, text); }

// --- searching -----------------------------------------------------------------------------

int ArString::find(char16_t unit, int from) const { return ops::find(m_text, length(), unit, from); }

int ArString::find(const char16_t* pattern, int from) const { return ops::find(m_text, length(), pattern, from); }

int ArString::findLast(char16_t unit) const { return ops::findLast(m_text, length(), unit); }

int ArString::findLast(const char16_t* pattern) const { return ops::findLast(m_text, length(), pattern); }

// --- substrings and edits ------------------------------------------------------------------

ArString ArString::mid(int start, int count) const
{
    int take = 0;
    // midRange checks the range and sets `take` to the units to copy; when it refuses, the result
    // is empty.
    return ops::midRange(length(), start, count, &take) ? ArString(m_text + start, int64_t{take}) : ArString();
}

ArString ArString::left(int n) const
{
    const int len = length();
    const int take = ops::leftCount(len, n);
    return take == len ? *this : ArString(m_text, int64_t{take});
}

void ArString::trim()
{
    const int n = length();
    int start = 0;
    const int kept = ops::trimRange(m_text, n, isSpace, &start);
    // The source lies inside the text being replaced, so assign must copy the units before it lets
    // the old text go.
    if (kept != n)
        m_text = ArStringPool::assign(m_text, m_text + start, kept);
}

void ArString::trimTrailingSlashes()
{
    const int n = length();
    int kept = n;
    // "a/b//" becomes "a/b", and a text of slashes alone becomes empty.
    while (kept > 0 && m_text[kept - 1] == u'/')
        --kept;
    if (kept != n)
        m_text = ArStringPool::assign(m_text, m_text, kept);
}

void ArString::remove(int pos, int count)
{
    const int n = length();
    // A negative position would address units before the text: leave it unchanged.
    if (pos < 0 || pos >= n || count <= 0)
        return;
    // With 10 units, position 7 and count 5, the count drops to 3: nothing is left to move and the
    // new length is 7. Comparing with n - pos also avoids the overflow that pos + count could
    // cause.
    if (count > n - pos)
        count = n - pos;
    // The text may be shared with other strings, so it needs a private copy before units are
    // written. The pointer can change here, so addresses taken earlier must not be used.
    m_text = ArStringPool::makePrivate(m_text);
    // Source and target can overlap, which memmove allows. Only text units move, not the
    // terminator, so the new end is left to setLength.
    std::memmove(m_text + pos, m_text + pos + count, sizeof(char16_t) * static_cast<size_t>(n - pos - count));
    ArStringPool::setLength(m_text, n - count);
}

bool ArString::removeFirst(const char16_t* pattern)
{
    // An empty pattern is "found" everywhere; removing it would never end removeAll.
    const View p = ops::viewOf(pattern);
    if (p.empty())
        return false;
    const int at = find(pattern, 0);
    if (at < 0)
        return false;
    remove(at, static_cast<int>(p.size()));
    return true;
}

bool ArString::removeAll(const char16_t* pattern)
{
    // Each search starts again at the front, so a match formed by closing a gap goes too: removing
    // "ab" from "aabb" leaves "ab" and then nothing. Every round shortens the text, which ends the
    // loop.
    while (removeFirst(pattern)) {
    }
    return false;
}

void ArString::replaceChar(const char16_t* from, const char16_t* to)
{
    // A 0 target unit would end the text behind its stored length.
    if (!from || !to || from[0] == 0 || to[0] == 0)
        return;
    // Only the first unit of `from` and of `to` counts. One unit replaces one unit, so the stored
    // length stays right.
    m_text = ArStringPool::makePrivate(m_text);
    const int n = length();
    for (int i = 0; i < n; ++i)
        if (m_text[i] == from[0])
            m_text[i] = to[0];
}

void ArString::toUpper()
{
    m_text = ArStringPool::makePrivate(m_text);
    const int n = length();
    // Mapping unit by unit keeps the length, so a letter whose upper-case form needs several units
    // is not expanded.
    for (int i = 0; i < n; ++i)
        m_text[i] = foldUpper(m_text[i]);
}

void ArString::toLower()
{
    m_text = ArStringPool::makePrivate(m_text);
    const int n = length();
    for (int i = 0; i < n; ++i)
        m_text[i] = foldLower(m_text[i]);
}

void ArString::urlDecode()
{
    if (isEmpty())
        return;
    // Decoding writes into the text itself, so other holders of it must be split off first.
    m_text = ArStringPool::makePrivate(m_text);
    if (ops::urlDecode(m_text, length()))
        ArStringPool::recomputeLength(m_text); // a decoded 0 ends the text
}

bool ArString::urlEncode()
{
    static constexpr char16_t kDigits[] = u"0123456789abcdef";
    const int n = length();
    int i = 0;
    // Finds the first unit that needs escaping; a text without one is left alone and no second
    // string is built.
    while (i < n && ArUrlChars::isCharInClass(m_text[i], ArUrlChars::kUrlKeep))
        ++i;
    if (i == n)
        return true;
    ArString out(m_text, static_cast<int64_t>(i));
    for (; i < n; ++i) {
        const char16_t u = m_text[i];
        if (ArUrlChars::isCharInClass(u, ArUrlChars::kUrlKeep)) {
            out += u;
            continue;
        }
        // "%" and at least two lower-case hex digits: a unit above 0xFF takes more.
        char16_t escaped[5] = {u'%'};
        const int digits = u > 0xFFF ? 4 : u > 0xFF ? 3 : 2;
        // Fills the digits from the right, lowest four bits first. 0x1F4 takes three digits: '4'
        // goes to index 3, 'f' to 2 and '1' to 1, giving "%1f4"; a space gives "%20".
        for (int d = 0; d < digits; ++d)
            escaped[digits - d] = kDigits[(u >> (4 * d)) & 0x0F];
        out.append(escaped, digits + 1);
    }
    *this = std::move(out);
    return true;
}

// Puts a backslash before each quote that has none, sparing the pair that encloses the whole text:
// "a"b" with its outer quotes becomes "a\"b". The result is true when `incoming` is, or when a
// text that is not enclosed holds an unescaped unit from `specials`. If the text or `specials` is
// empty, it returns false and changes nothing.
bool ArString::escapeQuotes(const ArString& specials, bool incoming)
{
    const int n = length();
    if (n == 0 || specials.isEmpty())
        return false;
    const bool enclosed = m_text[0] == u'"' && m_text[n - 1] == u'"';
    // Escapes are decided on the original text: the backslashes go in front of the quotes, so
    // a walk from the end never sees one it inserted.
    const auto isEscaped = [this](int i) { return i > 0 && m_text[i - 1] == u'\\'; };
    const auto needsEscape = [&](int i) {
        return m_text[i] == u'"' && !isEscaped(i) && !(enclosed && (i == 0 || i == n - 1));
    };
    bool result = incoming;
    int quotes = 0;
    // Counting first spares a rebuild when no quote needs a backslash. The search in `specials`
    // stops once the result is true, since nothing sets it back.
    for (int i = 0; i < n; ++i) {
        if (needsEscape(i))
            ++quotes;
        if (!result && !enclosed && !isEscaped(i) && specials.find(m_text[i]) >= 0)
            result = true;
    }
    if (quotes == 0)
        return result;
    // The new text grows in a separate string because needsEscape keeps reading m_text and its
    // original indexes until the loop ends.
    ArString out;
    for (int i = 0; i < n; ++i) {
        if (needsEscape(i))
            out += u'\\';
        out += m_text[i];
    }
    *this = std::move(out);
    return result;
}

// --- conversions ---------------------------------------------------------------------------

int ArString::toInt() const { return readEncoded<int>(m_text, length(), 0, arAtoi); }

// As with the other number readers, a text that cannot be encoded as UTF-8 gives 0, the same value
// as the text "0".
int64_t ArString::toInt64() const { return readEncoded<int64_t>(m_text, length(), 0, arAtoi64); }

double ArString::toDouble() const { return readEncoded<double>(m_text, length(), 0.0, arAtof); }

ArStringA ArString::toUTF8() const
{
    return readEncoded<ArStringA>(m_text, length(), ArStringA(), [](const char* s) { return ArStringA(s); });
}

ArCharBuffer ArString::toOEM() const
{
    return readEncoded<ArCharBuffer>(m_text, length(), ArCharBuffer(), [](const char* s) { return ArCharBuffer(s); });
}

ArString ArString::fromOEM(const ArCharBuffer& text)
{
    ArString out;
    const char* bytes = text.c_str();
    // The last argument turns the UTF-8 error report off: bytes that do not decode quietly give an
    // empty string.
    withDecoded(bytes, static_cast<int64_t>(std::strlen(bytes)),
                [&out](const char16_t* u, int n) { out.m_text = ArStringPool::assign(out.m_text, u, n); }, false);
    return out;
}

ArString ArString::fromShort(short v) { return ArString(arFormatted, u"%hd", v); }
ArString ArString::fromInt(int v) { return ArString(arFormatted, u"%d", v); }
ArString ArString::fromUInt(unsigned v) { return ArString(arFormatted, u"%u", v); }
// int64_t is plain long on some platforms, so the cast makes the argument match "%lld".
ArString ArString::fromInt64(int64_t v) { return ArString(arFormatted, u"%lld", static_cast<long long>(v)); }
ArString ArString::fromUInt64(uint64_t v)
{
    return ArString(arFormatted, u"%llu", static_cast<unsigned long long>(v));
}
// "%f" keeps six decimals, so 0.0000001 comes out as "0.000000"; fromDoubleExact keeps the full
// value.
ArString ArString::fromDouble(double v) { return ArString(arFormatted, u"%f", v); }
ArString ArString::fromPointer(const void* v) { return ArString(arFormatted, u"%p", v); }

ArString ArString::fromDoubleExact(double v)
{
    char buf[64];
    int n;
    {
        // The C locale guarantees "." as the decimal point, and the block ends its use before the
        // string is built. Seventeen significant digits are enough to read the same double back:
        // 0.1 gives "0.10000000000000001".
        const ArScopedCLocale c;
        n = std::snprintf(buf, sizeof buf, "%.17g", v);
    }
    if (n <= 0 || n >= static_cast<int>(sizeof buf))
        return ArString();
    return ArString(buf, static_cast<int64_t>(n));
}

ArString ArString::fromHex(const void* bytes, int count)
{
    static constexpr char16_t kDigits[] = u"0123456789abcdef";
    ArString out;
    if (!bytes || count <= 0)
        return out;
    const auto* p = static_cast<const unsigned char*>(bytes);
    char16_t pair[2];
    for (int i = 0; i < count; ++i) {
        // High half first, so the byte 0xA3 gives "a3", and `count` bytes give twice as many
        // units.
        pair[0] = kDigits[p[i] >> 4];
        pair[1] = kDigits[p[i] & 0x0F];
        out.append(pair, 2);
    }
    return out;
}

void ArString::vformat(const char16_t* format, ArFormatArgs args)
{
    // 2048 units on the stack first. A longer text is formatted once more into a heap buffer of
    // its measured size, which gives the same result as growing the buffer step by step up to
    // 65,536 units; longer texts and refused formats give the empty text.
    constexpr int kStack = 2048;
    constexpr int kLongest = 65535;
    char16_t stack[kStack];
    int full = -1;
    // `full` receives the measured length when the text does not fit. It starts at -1, so a format
    // refused without a measurement fails the range test below and is not tried again.
    int n = ArFormatter::format(stack, kStack, format, args, &full);
    char16_t* fresh = nullptr;
    if (n >= 0) {
        fresh = ArStringPool::intern(stack, n);
    } else if (full >= kStack && full <= kLongest) {
        // A text of 3000 units fails on the stack with `full` at 3000 and is formatted again into
        // 3001 units, the last one for the terminator.
        std::unique_ptr<char16_t[]> heap(new char16_t[static_cast<size_t>(full) + 1]);
        n = ArFormatter::format(heap.get(), full + 1, format, args);
        if (n >= 0)
            fresh = ArStringPool::intern(heap.get(), n);
    }
    if (!fresh) {
        clear();
        return;
    }
    // Released only now: an argument may have been this string's own text.
    ArStringPool::release(m_text);
    m_text = fresh;
}
