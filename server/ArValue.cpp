// ArValue: payload ownership, conversions, comparison and printing.
#include "server/ArValue.h"

#include "server/ArDataArray.h"
#include "util/core/ArMemory.h"
#include "util/core/ArNumberRead.h"
#include "util/core/ArReport.h"
#include "util/core/ArString.h"
#include "util/core/ArStringPool.h"
#include "util/core/TypeConvertor.h"

#include <cmath>
#include <cstring>
#include <utility>

namespace {

// Truncation toward zero without undefined behaviour: NaN and out-of-range give the minimum.
int32_t truncateToInt32(double d)
{
    // The lower bound lies one below INT32_MIN because the cast drops the fraction first:
    // -2147483648.9 still becomes -2147483648. A NaN fails both comparisons and falls through to
    // the minimum.
    if (d > -2147483649.0 && d < 2147483648.0)
        return static_cast<int32_t>(d);
    return INT32_MIN;
}

int64_t truncateToInt64(double d)
{
    // Doubles this large are more than one apart, so the lower bound is -2^63 itself, included,
    // and 2^63 is the first value that no longer fits.
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0)
        return static_cast<int64_t>(d);
    return INT64_MIN;
}

// Reduces a result to -1, 0 or 1. compare needs this for strcmp, which may return any magnitude,
// because 2 is reserved there for values that cannot be ordered.
int sign(int64_t v)
{
    return v < 0 ? -1 : v > 0 ? 1 : 0;
}

// Kinds without a text form (null, undefined, date, blob) give the empty string, so a null member
// prints as "{a: , b: true}".
std::string textOf(const ArValue& v)
{
    switch (v.type()) {
    case ArValue::kNumber:
    case ArValue::kInt64: {
        const double d = v.type() == ArValue::kNumber ? v.toDouble() : static_cast<double>(v.toInt64());
        const ArStringA text = ArString::fromDoubleExact(d).toUTF8();
        return std::string(text.c_str(), static_cast<size_t>(text.length()));
    }
    case ArValue::kBoolean:
        return v.toBool() ? "true" : "false";
    case ArValue::kString:
    case ArValue::kXml:
        return v.textPtr();
    default:
        if (ArValue::isObjectKind(v.type())) {
            const ArStringA text = ArStringA::fromPointer(v.getArray());
            return text.c_str();
        }
        return std::string();
    }
}

// Prints into one bounded text, tracking the containers on the current path.
class Printer {
public:
    explicit Printer(std::string& out) : m_out(out) {}

    void value(const ArValue& v)
    {
        if (full())
            return;
        if (!ArValue::isObjectKind(v.type())) {
            put(textOf(v));
            return;
        }
        const ArDataArray* array = v.getArray();
        if (!array) {
            put("{}");
            return;
        }
        // m_path holds only the containers still open, so one container reached twice through
        // siblings prints in full both times, and only a real cycle is cut. 256 nested containers
        // print; the next one becomes "{...}".
        if (m_path.size() >= static_cast<size_t>(ArValue::kPrintDepth) || onPath(array)) {
            put("{...}");
            return;
        }
        m_path.push_back(array);
        put("{");
        const int n = array->count();
        // The limit is tested for each member, so a huge container stops being walked once the
        // text is full. The closing brace is then dropped by put as well.
        for (int i = 0; i < n && !full(); ++i) {
            if (i > 0)
                put(", ");
            put(array->nameAt(static_cast<unsigned>(i)).c_str());
            put(": ");
            value(array->valueAt(static_cast<unsigned>(i)));
        }
        put("}");
        m_path.pop_back();
    }

private:
    // The size includes whatever the caller's text held before printing began, so the limit bounds
    // the whole text and not just the part appended here.
    bool full() const { return m_out.size() >= ArValue::kPrintLimit; }
    bool onPath(const ArDataArray* array) const
    {
        for (const ArDataArray* p : m_path)
            if (p == array)
                return true;
        return false;
    }
    void put(const std::string& text)
    {
        if (full())
            return;
        m_out.append(text, 0, std::min(text.size(), ArValue::kPrintLimit - m_out.size()));
    }

    std::string& m_out;
    std::vector<const ArDataArray*> m_path;
};

} // namespace

// Moves ownership without touching a reference count. The move constructor relies on this: it
// swaps with a fresh value and leaves the source undefined.
void ArValue::swap(ArValue& other) noexcept
{
    std::swap(m_type, other.m_type);
    std::swap(m_amf3Type, other.m_amf3Type);
    std::swap(m_payload, other.m_payload);
    std::swap(m_extra1, other.m_extra1);
    std::swap(m_extra2, other.m_extra2);
}

// Changes the tags only and leaves the payload bits in place. On a value that still owns
// something, the reference would be lost, so clear calls this after releasing.
void ArValue::setUndefined()
{
    m_type = kUndefined;
    m_amf3Type = kUndefined;
}

// The kind byte alone decides how the payload is released, so it has to match what the union
// holds. A second call does nothing, since the kind is undefined by then.
void ArValue::clear()
{
    if (isStringKind(m_type)) {
        ArStringPool::releaseA(m_payload.text);
    } else if (isObjectKind(m_type)) {
        if (m_payload.array)
            m_payload.array->release();
    } else if (m_type == kBlob) {
        if (m_payload.block)
            m_payload.block->release();
    }
    m_payload.integer = 0;
    m_extra1 = 0;
    m_extra2 = 0;
    setUndefined();
}

// Overwrites the payload without releasing it, so it may only run on a value that owns nothing.
// The copy constructor is such a case; assignment gets here through its by-value parameter.
void ArValue::assign(const ArValue& other)
{
    m_payload.integer = 0;
    if (isStringKind(other.m_type)) {
        m_payload.text =
            ArStringPool::internA(other.m_payload.text, ArStringPool::lengthA(other.m_payload.text));
    } else if (isObjectKind(other.m_type)) {
        m_payload.array = other.m_payload.array;
        if (m_payload.array)
            m_payload.array->addRef();
    } else if (other.m_type == kBlob) {
        m_payload.block = other.m_payload.block;
        if (m_payload.block)
            m_payload.block->addRef();
    } else {
        m_payload = other.m_payload;
    }
    m_extra1 = other.m_extra1;
    m_extra2 = other.m_extra2;
    m_type = other.m_type;
    m_amf3Type = other.m_amf3Type;
}

void ArValue::setNumber(double v)
{
    clear();
    m_type = kNumber;
    m_payload.number = v;
}

void ArValue::setBool(bool v)
{
    // clear also resets the AMF3 type and both extra words, which is why the setters write only
    // the fields their kind uses.
    clear();
    m_type = kBoolean;
    m_payload.flag = v ? 1 : 0;
}

void ArValue::setInt64(int64_t v)
{
    clear();
    m_type = kInt64;
    m_payload.integer = v;
}

void ArValue::setText(const char* text, int kind)
{
    // Intern before releasing: `text` may be this value's own buffer.
    char* buffer =
        ArStringPool::internA(text ? text : "", text ? static_cast<int64_t>(std::strlen(text)) : 0);
    clear();
    // A kind other than 2 or 15 is stored as a plain string, so clear will still hand the buffer
    // back to the pool.
    m_type = static_cast<uint8_t>(isStringKind(kind) ? kind : kString);
    m_payload.text = buffer;
}

void ArValue::setString(const char* text)
{
    setText(text, kString);
}

void ArValue::setString(const char16_t* text)
{
    const ArStringA utf8 = text ? ArString(text).toUTF8() : ArStringA();
    setText(utf8.c_str(), kString);
}

void ArValue::setArray(ArDataArray* array, int kind)
{
    // The new reference comes first because `array` may be the container already held here, and
    // clear could otherwise drop its last reference.
    if (array)
        array->addRef();
    clear();
    m_type = static_cast<uint8_t>(kind);
    m_payload.array = array;
    if (!isObjectKind(kind)) {
        // Only object kinds own a container; anything else would leak or misread it.
        AR_CHECK_FAILED();
        // The reference was already taken above, so the kind must end up as an object kind for
        // clear to release it.
        m_type = kObject;
    }
}

void ArValue::setBlob(const ArBuffer& view)
{
    ArMemory* block = view.memory().get();
    if (block)
        block->addRef();
    // The offsets are read and the reference is taken before clear, since the view may look at the
    // block this value is about to release. Without a block both offsets are 0.
    const uint32_t begin = block ? view.begin() : 0;
    const uint32_t end = block ? view.end() : 0;
    clear();
    m_type = kBlob;
    m_payload.block = block;
    m_extra1 = begin;
    m_extra2 = end;
}

void ArValue::setDate(double milliseconds, uint32_t zone)
{
    clear();
    m_type = kDate;
    m_payload.number = milliseconds;
    m_extra1 = zone;
}

void ArValue::setNull()
{
    clear();
    m_type = kNull;
}

// setText copies the characters into the pool, so the heap text can be freed straight afterwards.
// It must come from new[] and must not be used by the caller again.
void ArValue::adoptString(char* text)
{
    setText(text, kString);
    delete[] text;
}

// There is no conversion from other kinds: the number 1 and the string "true" both give false.
bool ArValue::toBool() const
{
    return m_type == kBoolean && m_payload.flag != 0;
}

int ArValue::toInt() const
{
    switch (m_type) {
    case kNumber:
        return truncateToInt32(m_payload.number);
    case kBoolean:
        return m_payload.flag ? 1 : 0;
    case kString:
        return arAtoi(m_payload.text);
    case kInt64:
        return typeconvertor::toInt32(m_payload.integer);
    default:
        return 0;
    }
}

// Going through 64 bits makes values wrap instead of saturating: -1.0 gives 4294967295 and
// 4294967296.0 gives 0. A NaN becomes INT64_MIN, whose low 32 bits are 0.
unsigned ArValue::toUInt() const
{
    switch (m_type) {
    case kNumber:
        return static_cast<unsigned>(static_cast<uint64_t>(truncateToInt64(m_payload.number)));
    case kBoolean:
        return m_payload.flag ? 1u : 0u;
    case kString:
        return static_cast<unsigned>(arAtoi(m_payload.text));
    case kInt64:
        if (m_payload.integer < 0)
            typeconvertor::reportOverflow(typeconvertor::kNegativeOverflow);
        else if (m_payload.integer > static_cast<int64_t>(UINT32_MAX))
            typeconvertor::reportOverflow(typeconvertor::kPositiveOverflow);
        return static_cast<unsigned>(static_cast<uint64_t>(m_payload.integer));
    default:
        return 0;
    }
}

int64_t ArValue::toInt64() const
{
    switch (m_type) {
    case kNumber:
        return truncateToInt64(m_payload.number);
    case kBoolean:
        return m_payload.flag ? 1 : 0;
    case kString:
        return truncateToInt64(arAtof(m_payload.text));
    case kInt64:
        return m_payload.integer;
    default:
        return 0;
    }
}

double ArValue::toDouble() const
{
    switch (m_type) {
    case kNumber:
        return m_payload.number;
    case kBoolean:
        return m_payload.flag ? 1.0 : 0.0;
    case kString:
        return arAtof(m_payload.text);
    case kDate:
        // Dates are stored in milliseconds, so 1500 reads back as 1.5. The integer conversions
        // have no date case and give 0.
        return m_payload.number / 1000.0;
    case kInt64:
        return static_cast<double>(m_payload.integer);
    default:
        return 0.0;
    }
}

ArStringA ArValue::toString() const
{
    if (!isStringKind(m_type))
        return ArStringA();
    return ArStringA(m_payload.text, ArStringPool::lengthA(m_payload.text));
}

// The pointer is borrowed from this value and is good only until the value is cleared, reassigned
// or destroyed.
const char* ArValue::textPtr() const
{
    return isStringKind(m_type) ? m_payload.text : "";
}

int ArValue::stringLength() const
{
    return m_type == kString ? ArStringPool::lengthA(m_payload.text) : -1;
}

// No reference is added for the caller, who must take one to keep the container beyond this
// value's lifetime.
ArDataArray* ArValue::getArray() const
{
    return isObjectKind(m_type) ? m_payload.array : nullptr;
}

ArBuffer ArValue::getBlob() const
{
    if (!AR_CHECK(m_type == kBlob))
        return ArBuffer();
    return ArBuffer(m_payload.block, m_payload.block ? m_extra1 : 0, m_payload.block ? m_extra2 : 0);
}

void ArValue::toText(ArValue& out) const
{
    // The text is complete before `out` changes, so a value may be converted into itself.
    const std::string text = textOf(*this);
    out.setString(text.c_str());
}

int ArValue::compare(const ArValue& other) const
{
    // Kinds are never converted for a comparison: the number 5 and the 64-bit integer 5 give 2,
    // and so do a string and an XML value with the same text.
    if (m_type != other.m_type)
        return 2;
    switch (m_type) {
    case kBoolean:
        return sign(int64_t{m_payload.flag} - int64_t{other.m_payload.flag});
    case kString:
    case kXml:
        return sign(std::strcmp(m_payload.text, other.m_payload.text));
    case kNull:
    case kUndefined:
        return 0;
    case kDate:
        if (m_extra1 != other.m_extra1)
            return 2;
        [[fallthrough]];
    case kNumber:
        if (m_payload.number < other.m_payload.number)
            return -1;
        // With a NaN on either side both tests fail and the result is 1 in both directions, so a
        // NaN does not even equal itself.
        return m_payload.number == other.m_payload.number ? 0 : 1;
    case kInt64:
        // Compared rather than subtracted, because the difference of two 64-bit integers can
        // overflow.
        return m_payload.integer < other.m_payload.integer    ? -1
               : m_payload.integer == other.m_payload.integer ? 0
                                                              : 1;
    default:
        if (isObjectKind(m_type)) {
            // The order of addresses is arbitrary and can differ between runs; only the result 0,
            // the same container, carries meaning.
            const auto a = reinterpret_cast<uintptr_t>(m_payload.array);
            const auto b = reinterpret_cast<uintptr_t>(other.m_payload.array);
            return a < b ? -1 : a == b ? 0 : 1;
        }
        return 2;
    }
}

void ArValue::print(std::string& out, const ArValue& value)
{
    Printer printer(out);
    printer.value(value);
}

ArStringA ArValue::describe() const
{
    std::string text;
    print(text, *this);
    return ArStringA(text.c_str(), static_cast<int64_t>(text.size()));
}
