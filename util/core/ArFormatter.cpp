/*
 * Turns a UTF-16 printf format and its typed arguments into bounded UTF-16 output, checking each
 * argument before its value is read. Control runs from ArFormatter::format into an Engine, which
 * copies literal text and parses each directive, then hands the value to a print helper. The
 * helpers write to one shared Sink, which stores what fits and keeps counting past the end.
 * Numbers take a detour: the directive is rebuilt as a narrow format, printed by snprintf under
 * the C locale and widened unit by unit. A false result from any step travels back to format,
 * which then ends the call with Sink::refuse instead of Sink::finish.
 */
#include "util/core/ArFormatter.h"

#include "util/core/ArLocale.h"
#include "util/core/ArReport.h"
#include "util/core/ArUtf8.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/types.h>

namespace {

enum class Length : uint8_t { None, Hh, H, L, Ll, J, Z, T, BigL };

// One directive after "%": flags, width, precision, length modifier and conversion letter.
struct Directive {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alt = false;
    bool zero = false;
    bool hasWidth = false;
    bool hasPrec = false;
    int width = 0;
    int prec = 0;
    Length length = Length::None;
    char16_t conv = 0;
};

// The output: writes what fits before the terminator and counts everything, so the caller
// learns both the cut text and the full length.
class Sink {
public:
    // The limit leaves one unit for the terminator, so a cap of 4 gives a limit of 3. A null
    // buffer or a cap of 0 or less gives a limit of 0, which keeps the writing methods away from
    // the pointer. The limit is computed from m_live, so m_live must stay declared before m_limit.
    Sink(char16_t* buf, int cap, bool wantTotal)
        : m_buf(buf), m_live(buf != nullptr && cap > 0), m_wantTotal(wantTotal), m_limit(m_live ? cap - 1 : 0)
    {
    }

    // False once the output can no longer change the result, so a directive needs checking only.
    bool needOutput() const { return m_wantTotal || (m_live && m_total <= m_limit); }

    void put(char16_t u)
    {
        // The count moves on even when the unit is dropped; finish relies on that to detect a cut.
        if (m_total < m_limit)
            m_buf[m_total] = u;
        ++m_total;
    }

    void putUnits(const char16_t* s, int64_t n)
    {
        // With no room left k is 0 and the copy is skipped, so no address is formed from a null
        // buffer or from a count beyond its end.
        const int64_t k = std::min(n, room());
        if (k > 0)
            std::memcpy(m_buf + m_total, s, static_cast<size_t>(k) * sizeof(char16_t));
        m_total += n;
    }

    void fill(char16_t u, int64_t n)
    {
        const int64_t k = std::min(n, room());
        for (int64_t i = 0; i < k; ++i)
            m_buf[m_total + i] = u;
        if (n > 0)
            m_total += n;
    }

    // Widens the first `avail` bytes of a piece of `n` bytes (ASCII); the rest only counts.
    void putNarrow(const char* s, int64_t avail, int64_t n)
    {
        // Three bounds apply: the bytes really present in s, the length of the piece and the room
        // left. The count still grows by the whole n, so a 2000-byte piece of which 511 bytes are
        // at hand counts as 2000.
        const int64_t k = std::min({avail, n, room()});
        for (int64_t i = 0; i < k; ++i)
            m_buf[m_total + i] = static_cast<unsigned char>(s[i]);
        m_total += n;
    }

    // The total may run past the limit, so the difference is held at 0 rather than going negative.
    int64_t room() const { return m_total < m_limit ? m_limit - m_total : 0; }

    int finish(int* fullLength)
    {
        // Set before the buffer is looked at, so a caller with a null buffer still learns the
        // length.
        if (fullLength)
            *fullLength = static_cast<int>(std::min<int64_t>(m_total, INT32_MAX));
        if (!m_live)
            return -1;
        // With a cap of 4, "abc" has a total of 3, gets its terminator at index 3 and returns 3.
        // "abcd" has a total of 4, keeps "abc" and returns -1.
        if (m_total <= m_limit) {
            m_buf[m_total] = 0;
            return static_cast<int>(m_total);
        }
        m_buf[m_limit] = 0;
        return -1;
    }

    // Text may already have been written when a later directive is refused; the 0 at the start
    // makes the buffer read as empty.
    int refuse(int* fullLength)
    {
        AR_CHECK_FAILED();
        if (m_live)
            m_buf[0] = 0;
        if (fullLength)
            *fullLength = -1;
        return -1;
    }

private:
    char16_t* m_buf;
    bool m_live;
    bool m_wantTotal;
    // 0 when there is no usable buffer.
    int64_t m_limit; // units that may be written before the terminator
    // Units produced so far, written or not; it is 64 bits wide because it keeps counting beyond
    // an int-sized buffer.
    int64_t m_total = 0;
};

// Accepts the null that Engine::next returns for a missing argument, so callers need no check of
// their own. A narrower integer passes: a 1-byte bool suits a limit of 4, an 8-byte value does
// not.
bool isInteger(const ArFormatArg* a, int maxSize)
{
    return a && (a->type == ArFormatArg::Type::Signed || a->type == ArFormatArg::Type::Unsigned) &&
           a->size <= maxSize;
}

// Largest argument, in bytes, that a modifier accepts. The default covers l, ll, j, z and t, which
// are all 8 bytes under LP64; convert turns L away before asking.
int modifierSize(Length l)
{
    switch (l) {
    case Length::Hh:
        return 1;
    case Length::H:
        return 2;
    case Length::None:
        return 4;
    default:
        return 8;
    }
}

const char* modifierText(Length l)
{
    switch (l) {
    case Length::Hh:
        return "hh";
    case Length::H:
        return "h";
    case Length::L:
        return "l";
    case Length::Ll:
        return "ll";
    case Length::J:
        return "j";
    case Length::Z:
        return "z";
    case Length::T:
        return "t";
    case Length::BigL:
        return "L";
    default:
        return "";
    }
}

// Rebuilds the directive as a narrow piece; width and precision travel as "*" arguments.
void buildPiece(const Directive& s, char (&piece)[16])
{
    // The longest result is "%", five flags, "*", ".*", a two-letter modifier, the conversion and
    // the terminator: 13 characters, within the 16. Repeated flags in the source format cannot
    // lengthen it, because each is kept as one bool.
    char* q = piece;
    *q++ = '%';
    if (s.left)
        *q++ = '-';
    if (s.plus)
        *q++ = '+';
    if (s.space)
        *q++ = ' ';
    if (s.alt)
        *q++ = '#';
    if (s.zero)
        *q++ = '0';
    if (s.hasWidth)
        *q++ = '*';
    if (s.hasPrec) {
        *q++ = '.';
        *q++ = '*';
    }
    // "%lf" means "%f"; the double travels as a double.
    if (s.length != Length::L || !std::strchr("fFeEgGaA", static_cast<char>(s.conv)))
        for (const char* m = modifierText(s.length); *m; ++m)
            *q++ = *m;
    *q++ = static_cast<char>(s.conv);
    *q = 0;
}

// Every "*" that buildPiece wrote takes one int ahead of the value, width first. The four calls
// must therefore mirror its hasWidth and hasPrec tests exactly, or snprintf would read the wrong
// arguments. V must be the type that the piece's modifier and conversion name.
template <class V> int callSnprintf(char* out, size_t size, const char* piece, const Directive& s, V v)
{
    if (s.hasWidth && s.hasPrec)
        return std::snprintf(out, size, piece, s.width, s.prec, v);
    if (s.hasWidth)
        return std::snprintf(out, size, piece, s.width, v);
    if (s.hasPrec)
        return std::snprintf(out, size, piece, s.prec, v);
    return std::snprintf(out, size, piece, v);
}

// Prints one value through snprintf into a stack buffer; a longer piece that still reaches
// the output gets a heap buffer no larger than the room left. False when the C library fails.
template <class V> bool printNumber(Sink& sink, const Directive& s, V v)
{
    char piece[16];
    buildPiece(s, piece);
    char stack[512];
    // The result is the full length even when the stack buffer cuts the text, so one call is
    // enough to count a long piece.
    const int n = callSnprintf(stack, sizeof stack, piece, s, v);
    if (n < 0)
        return false;
    // The stack buffer holds up to 511 characters. That is enough if the piece is no longer, or if
    // the output has room for at most 511 units anyway.
    if (n < static_cast<int>(sizeof stack) || sink.room() < static_cast<int64_t>(sizeof stack)) {
        sink.putNarrow(stack, std::min<int64_t>(n, sizeof stack - 1), n);
        return true;
    }
    // For a piece of 600 characters and room for 550 this allocates 551 bytes: the 550 that can be
    // shown and the terminator snprintf adds.
    const size_t size = static_cast<size_t>(std::min<int64_t>(n, sink.room())) + 1;
    std::unique_ptr<char[]> big(new char[size]);
    if (callSnprintf(big.get(), size, piece, s, v) < 0)
        return false;
    sink.putNarrow(big.get(), static_cast<int64_t>(size) - 1, n);
    return true;
}

// Casts the 64-bit value to the type snprintf will read for the modifier. Narrow types are cut
// first and then passed as int, as C promotes them: an unsigned 8-bit 200 under "%hhd" becomes
// -56.
bool printSigned(Sink& sink, const Directive& s, int64_t v)
{
    switch (s.length) {
    case Length::Hh:
        return printNumber(sink, s, static_cast<int>(static_cast<signed char>(v)));
    case Length::H:
        return printNumber(sink, s, static_cast<int>(static_cast<short>(v)));
    case Length::None:
        return printNumber(sink, s, static_cast<int>(v));
    case Length::L:
        return printNumber(sink, s, static_cast<long>(v));
    case Length::Ll:
        return printNumber(sink, s, static_cast<long long>(v));
    case Length::J:
        return printNumber(sink, s, static_cast<intmax_t>(v));
    case Length::Z:
        return printNumber(sink, s, static_cast<ssize_t>(v));
    default:
        return printNumber(sink, s, static_cast<ptrdiff_t>(v));
    }
}

// Signed arguments arrive sign-extended to 64 bits and are cut here. An int of -1 gives 4294967295
// under "%u" and 18446744073709551615 under "%lu".
bool printUnsigned(Sink& sink, const Directive& s, uint64_t v)
{
    switch (s.length) {
    case Length::Hh:
        return printNumber(sink, s, static_cast<unsigned>(static_cast<unsigned char>(v)));
    case Length::H:
        return printNumber(sink, s, static_cast<unsigned>(static_cast<unsigned short>(v)));
    case Length::None:
        return printNumber(sink, s, static_cast<unsigned>(v));
    case Length::L:
        return printNumber(sink, s, static_cast<unsigned long>(v));
    case Length::Ll:
        return printNumber(sink, s, static_cast<unsigned long long>(v));
    case Length::J:
        return printNumber(sink, s, static_cast<uintmax_t>(v));
    case Length::Z:
        return printNumber(sink, s, static_cast<size_t>(v));
    default:
        return printNumber(sink, s, static_cast<std::make_unsigned_t<ptrdiff_t>>(v));
    }
}

// Space padding around a text piece of `units` units (text ignores the "0" flag, as C does).
int64_t padding(const Directive& s, int64_t units)
{
    return s.hasWidth && s.width > units ? s.width - units : 0;
}

void printWide(Sink& sink, const Directive& s, const char16_t* w)
{
    // Like C: a null text shows as "(null)" unless the precision is too small to hold it.
    if (!w)
        w = s.hasPrec && s.prec < 6 ? u"" : u"(null)";
    // The precision is tested before the unit is read, so a text with no terminator within its
    // precision is not read past it.
    int64_t n = 0;
    while ((!s.hasPrec || n < s.prec) && w[n])
        ++n;
    const int64_t pad = padding(s, n);
    if (!s.left)
        sink.fill(u' ', pad);
    sink.putUnits(w, n);
    if (s.left)
        sink.fill(u' ', pad);
}

// Lenient UTF-8 of `count` bytes: a byte that starts no valid sequence stands for itself.
// Writes to `sink` when given, else only counts; returns the units.
int64_t lenientUnits(const unsigned char* p, int64_t count, Sink* sink)
{
    // Both the counting pass and the writing pass of printNarrow go through this loop, so the
    // padding always matches the text. A lone byte 0xFF, which starts no UTF-8 sequence, counts as
    // one unit and is written as 0x00FF.
    int64_t units = 0;
    for (int64_t i = 0; i < count;) {
        // ASCII runs, the common case, go through in one piece.
        int64_t j = i;
        while (j < count && p[j] < 0x80)
            ++j;
        if (j > i) {
            if (sink)
                sink->putNarrow(reinterpret_cast<const char*>(p + i), j - i, j - i);
            units += j - i;
            i = j;
            continue;
        }
        char16_t u;
        // The remaining byte count is passed along so that decoding can stop at the end given by
        // the precision. A length of 0 means no sequence starts here; taking one byte then keeps
        // the loop advancing.
        int len = ArUtf8::decodeSequence(p + i, count - i, &u);
        if (len == 0) {
            u = p[i];
            len = 1;
        }
        if (sink)
            sink->put(u);
        ++units;
        i += len;
    }
    return units;
}

void printNarrow(Sink& sink, const Directive& s, const char* text)
{
    if (!text)
        text = s.hasPrec && s.prec < 6 ? "" : "(null)";
    // The precision counts bytes of the input, as in C; a sequence it cuts shows byte by byte.
    const int64_t bytes =
        s.hasPrec ? static_cast<int64_t>(strnlen(text, static_cast<size_t>(s.prec))) : std::strlen(text);
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    // Padding on the left has to be known before the text is written, which costs an extra
    // counting pass. Left-justified text gets its unit count from the writing pass itself.
    if (s.hasWidth && !s.left)
        sink.fill(u' ', padding(s, lenientUnits(p, bytes, nullptr)));
    const int64_t units = lenientUnits(p, bytes, &sink);
    if (s.left)
        sink.fill(u' ', padding(s, units));
}

void printUnit(Sink& sink, const Directive& s, char16_t u)
{
    const int64_t pad = padding(s, 1);
    if (!s.left)
        sink.fill(u' ', pad);
    sink.put(u);
    if (s.left)
        sink.fill(u' ', pad);
}

// Reads a decimal field; false when it exceeds kMaxField.
bool readNumber(const char16_t*& p, int& out)
{
    // Without digits the result is 0 and true, which makes "%.f" a precision of 0. Once the limit
    // is passed the value is held at kMaxField, so a long run of digits cannot overflow, and the
    // remaining digits are still consumed.
    int64_t v = 0;
    bool ok = true;
    for (; *p >= u'0' && *p <= u'9'; ++p) {
        v = v * 10 + (*p - u'0');
        if (v > ArFormatter::kMaxField) {
            ok = false;
            v = ArFormatter::kMaxField;
        }
    }
    out = static_cast<int>(v);
    return ok;
}

// Walks one format and consumes the arguments in order. It also owns the thread's locale switch:
// the destructor undoes it on every way out, and copying is disabled because a copy would restore
// the locale too.
class Engine {
public:
    Engine(Sink& sink, ArFormatArgs args) : m_sink(sink), m_args(args) {}
    ~Engine()
    {
        if (m_cLocale)
            uselocale(m_previousLocale);
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Runs the whole format; false when it is refused.
    bool run(const char16_t* p)
    {
        for (;;) {
            const char16_t* run = p;
            while (*p && *p != u'%')
                ++p;
            if (p != run)
                m_sink.putUnits(run, p - run);
            if (!*p)
                return true;
            ++p;
            // Only an immediate second "%" is handled here. Something like "%5%" goes to convert,
            // where "%" is not a known conversion.
            if (*p == u'%') {
                m_sink.put(u'%');
                ++p;
                continue;
            }
            if (!convert(p))
                return false;
        }
    }

private:
    // Gives null once the arguments are used up, without moving the index.
    const ArFormatArg* next() { return m_next < m_args.count ? &m_args.args[m_next++] : nullptr; }

    // A width or precision taken from an int argument.
    bool starValue(int& out)
    {
        // Called in format order, so "%*.*f" takes width, precision and value in turn. Up to 4
        // bytes of either signedness are accepted; an unsigned 4294967295 is read as -1.
        const ArFormatArg* a = next();
        if (!isInteger(a, 4))
            return false;
        out = static_cast<int>(a->i);
        return true;
    }

    bool parse(const char16_t*& p, Directive& s)
    {
        // Zeros are taken as flags here, so "%010d" gives the zero flag and a width of 10. The
        // width test further down can therefore start at 1.
        for (;; ++p) {
            if (*p == u'-')
                s.left = true;
            else if (*p == u'+')
                s.plus = true;
            else if (*p == u' ')
                s.space = true;
            else if (*p == u'#')
                s.alt = true;
            else if (*p == u'0')
                s.zero = true;
            else
                break;
        }
        if (*p == u'*') {
            ++p;
            // Negated in 64 bits because the smallest int has no positive counterpart in an int;
            // it becomes 2147483648 and fails the limit check.
            int w;
            if (!starValue(w))
                return false;
            // A negative "*" width means left-justified.
            int64_t abs = w;
            if (abs < 0) {
                s.left = true;
                abs = -abs;
            }
            if (abs > ArFormatter::kMaxField)
                return false;
            s.hasWidth = true;
            s.width = static_cast<int>(abs);
        } else if (*p >= u'1' && *p <= u'9') {
            s.hasWidth = true;
            if (!readNumber(p, s.width))
                return false;
        }
        if (*p == u'.') {
            ++p;
            s.hasPrec = true;
            if (*p == u'*') {
                ++p;
                if (!starValue(s.prec))
                    return false;
                // A negative "*" precision counts as none.
                if (s.prec < 0)
                    s.hasPrec = false;
                else if (s.prec > ArFormatter::kMaxField)
                    return false;
            } else if (!readNumber(p, s.prec)) {
                return false;
            }
        }
        switch (*p) {
        case u'h':
            // Looking at p[1] is fine because *p is not the terminator; at worst p[1] is.
            s.length = p[1] == u'h' ? Length::Hh : Length::H;
            p += p[1] == u'h' ? 2 : 1;
            break;
        case u'l':
            s.length = p[1] == u'l' ? Length::Ll : Length::L;
            p += p[1] == u'l' ? 2 : 1;
            break;
        case u'j':
            s.length = Length::J;
            ++p;
            break;
        case u'z':
            s.length = Length::Z;
            ++p;
            break;
        case u't':
            s.length = Length::T;
            ++p;
            break;
        case u'L':
            s.length = Length::BigL;
            ++p;
            break;
        default:
            break;
        }
        // At the end of the format conv is 0 and p stays on the terminator. convert then finds no
        // matching case and refuses the directive.
        s.conv = *p;
        if (s.conv)
            ++p;
        return true;
    }

    // snprintf follows the thread's locale (the decimal point); switched once per call, and
    // only when a number is printed.
    void numbersInCLocale()
    {
        // The previous locale is saved on the first switch only; a second save would store the C
        // locale and lose the caller's.
        if (!m_cLocale) {
            m_previousLocale = uselocale(ArLocale::c());
            m_cLocale = true;
        }
    }

    // One directive, `p` just behind its "%".
    bool convert(const char16_t*& p)
    {
        Directive s;
        if (!parse(p, s))
            return false;
        switch (s.conv) {
        case u'd':
        case u'i':
        case u'u':
        case u'o':
        case u'x':
        case u'X': {
            if (s.length == Length::BigL)
                return false;
            const ArFormatArg* a = next();
            if (!isInteger(a, modifierSize(s.length)))
                return false;
            // Leaving early comes after the argument checks, so a mismatch behind a full buffer is
            // still refused. The skipped piece goes uncounted, which is harmless: the result is
            // already -1 and no full length was asked for.
            if (!m_sink.needOutput())
                return true;
            numbersInCLocale();
            return s.conv == u'd' || s.conv == u'i' ? printSigned(m_sink, s, a->i)
                                                    : printUnsigned(m_sink, s, a->u);
        }
        case u'f':
        case u'F':
        case u'e':
        case u'E':
        case u'g':
        case u'G':
        case u'a':
        case u'A': {
            if (s.length != Length::None && s.length != Length::L && s.length != Length::BigL)
                return false;
            const ArFormatArg* a = next();
            if (!a || a->type != ArFormatArg::Type::Double)
                return false;
            if (!m_sink.needOutput())
                return true;
            numbersInCLocale();
            // The rebuilt piece keeps its "L", so snprintf will read a long double and the
            // captured double must be widened to match.
            if (s.length == Length::BigL)
                return printNumber(m_sink, s, static_cast<long double>(a->d));
            return printNumber(m_sink, s, a->d);
        }
        case u'p': {
            if (s.length != Length::None)
                return false;
            const ArFormatArg* a = next();
            // Text arguments are pointers too; printing where a text lives is legitimate.
            if (!a || (a->type != ArFormatArg::Type::Pointer && a->type != ArFormatArg::Type::NarrowText &&
                       a->type != ArFormatArg::Type::WideText))
                return false;
            if (!m_sink.needOutput())
                return true;
            numbersInCLocale();
            // The pointer members of the union share their storage, so p also gives the address of
            // a text argument.
            return printNumber(m_sink, s, a->p);
        }
        case u'c':
        case u'C': {
            if (s.length != Length::None && s.length != Length::L)
                return false;
            const ArFormatArg* a = next();
            if (!isInteger(a, 4))
                return false;
            if (m_sink.needOutput()) {
                // The wide forms keep the low 16 bits and plain "%c" the low 8: 0x141 prints as
                // 0x0141 with "%C" and as 0x41, "A", with "%c".
                const bool wide = s.conv == u'C' || s.length == Length::L;
                printUnit(m_sink, s, wide ? static_cast<char16_t>(a->u) : static_cast<unsigned char>(a->u));
            }
            return true;
        }
        case u's':
        case u'S': {
            if (s.length != Length::None && s.length != Length::L)
                return false;
            const bool wide = s.conv == u'S' || s.length == Length::L;
            const ArFormatArg* a = next();
            // Narrow and wide text are not converted into each other; a char16_t text under "%s"
            // is refused, as is a char text under "%S".
            if (!a || a->type != (wide ? ArFormatArg::Type::WideText : ArFormatArg::Type::NarrowText))
                return false;
            if (m_sink.needOutput()) {
                if (wide)
                    printWide(m_sink, s, a->w);
                else
                    printNarrow(m_sink, s, a->s);
            }
            return true;
        }
        default:
            // "%n" among them: the formatter never writes through an argument.
            return false;
        }
    }

    Sink& m_sink;
    ArFormatArgs m_args;
    // Index of the next unread argument, shared by values and "*" fields.
    int m_next = 0;
    bool m_cLocale = false;
    locale_t m_previousLocale = static_cast<locale_t>(0);
};

} // namespace

int ArFormatter::format(char16_t* buf, int cap, const char16_t* fmt, ArFormatArgs args, int* fullLength)
{
    // Asking for the full length keeps needOutput true to the end, so every piece is formatted and
    // counted even after the buffer is full.
    Sink sink(buf, cap, fullLength != nullptr);
    if (!fmt)
        return sink.refuse(fullLength);
    bool ok;
    {
        // The engine's locale guard ends here, before a failed check is reported.
        Engine engine(sink, args);
        ok = engine.run(fmt);
    }
    return ok ? sink.finish(fullLength) : sink.refuse(fullLength);
}
