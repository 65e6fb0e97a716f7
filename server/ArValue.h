// ArValue: one value of the AMF codec, a small tagged value that owns its payload.
//
// The kind byte follows the AMF0 markers plus two kinds of our own (32 blob, 34 64-bit
// integer). A value owns one reference on what it points at: the pooled narrow text of a
// string or XML value, the container of an object kind, the memory block of a blob. Copies
// take a further reference (texts are re-interned through the string pool), so containers are
// shared, never copied deeply. The second type byte tells the AMF3 writer how to write the
// value back (7/11 XML, 12 byte array, 13-16 vectors, 17 dictionary, 5 "write as double");
// it is 6 otherwise.
//
// Conversions never invoke undefined behaviour: a double that is NaN or outside the target's
// range converts to INT32_MIN (32-bit results) or INT64_MIN (64-bit results).
//
// Not synchronised: a value belongs to one thread.
#pragma once

#include "util/core/ArBuffer.h"
#include "util/core/ArStringA.h"

#include <cstdint>
#include <string>

class ArDataArray;
class ArMemory;

class ArValue {
public:
    enum Kind : uint8_t {
        kNumber = 0,
        kBoolean = 1,
        kString = 2,
        kObject = 3,
        kNull = 5,
        kUndefined = 6,
        kEcmaArray = 8,
        kStrictArray = 10,
        kDate = 11,
        kXml = 15,
        kTypedObject = 16,
        kAmf3Object = 17,
        kBlob = 32,
        kInt64 = 34,
    };

    ArValue() = default;
    explicit ArValue(double v) { setNumber(v); }
    explicit ArValue(int v) { setNumber(v); }
    explicit ArValue(unsigned v) { setNumber(v); }
    explicit ArValue(bool v) { setBool(v); }
    explicit ArValue(const char* text) { setString(text); }
    explicit ArValue(const ArStringA& text) { setString(text); }
    // Takes a reference on `array` (null is stored as a null container of that kind).
    ArValue(ArDataArray* array, int kind) { setArray(array, kind); }
    // Copies by kind and takes new references; both type bytes are copied.
    ArValue(const ArValue& other) { assign(other); }
    ArValue(ArValue&& other) noexcept { swap(other); }
    ~ArValue() { clear(); }

    // Copy-and-swap: the argument is a copy; the old payload leaves with it.
    ArValue& operator=(ArValue other) noexcept
    {
        swap(other);
        return *this;
    }
    void swap(ArValue& other) noexcept;

    // Releases the payload; the value is undefined with both type bytes 6.
    void clear();
    // Both type bytes 6, nothing released (for values whose payload is already gone).
    void setUndefined();

    // Each setter releases the old payload first and leaves the AMF3 type at 6.
    void setNumber(double v);
    void setNumber(int v) { setNumber(static_cast<double>(v)); }
    void setNumber(unsigned v) { setNumber(static_cast<double>(v)); }
    void setBool(bool v);
    void setInt64(int64_t v);
    // Text up to its first NUL; null gives the empty text.
    void setString(const char* text);
    void setString(const ArStringA& text) { setString(text.c_str()); }
    // UTF-16 text stored as UTF-8; null gives the empty text.
    void setString(const char16_t* text);
    // A string kind (2 or 15) holding the text up to its first NUL.
    void setText(const char* text, int kind);
    void setArray(ArDataArray* array, int kind);
    // The view's block with a new reference and its offsets; no block gives a null blob.
    void setBlob(const ArBuffer& view);
    void setDate(double milliseconds, uint32_t zone);
    void setDateSeconds(double seconds, uint32_t zone) { setDate(seconds * 1000.0, zone); }
    void setNull();
    // Takes a heap text of the data parser (new[]) and frees it; null gives the empty text.
    void adoptString(char* text);

    int type() const { return m_type; }
    void setType(int type) { m_type = static_cast<uint8_t>(type); }
    int amf3Type() const { return m_amf3Type; }
    void setAmf3Type(int type) { m_amf3Type = static_cast<uint8_t>(type); }
    bool isUndefined() const { return m_type == kUndefined; }

    bool toBool() const;
    // Number: truncated (NaN or outside the int32 range: INT32_MIN); string: arAtoi; 64-bit
    // integer: the low 32 bits after an overflow report when out of range; others 0.
    int toInt() const;
    // Number: truncated to 64 bits (NaN/out of range INT64_MIN), then the low 32 bits; string:
    // arAtoi; 64-bit integer: the low 32 bits after an overflow report below 0 or above
    // UINT32_MAX; others 0.
    unsigned toUInt() const;
    // Number: truncated (NaN/out of range INT64_MIN); string: arAtof truncated the same way.
    int64_t toInt64() const;
    // A date gives seconds.
    double toDouble() const;
    float toFloat() const { return static_cast<float>(toDouble()); }
    // Kinds 2 and 15: the text; others the empty text.
    ArStringA toString() const;
    // The stored text without a copy ("" for other kinds).
    const char* textPtr() const;
    // Kind 2: the byte length; others -1.
    int stringLength() const;
    ArDataArray* getArray() const;
    double getDate() const { return m_type == kDate ? m_payload.number : 0.0; }
    uint32_t dateZone() const { return m_type == kDate ? m_extra1 : 0; }
    // Kind 32: a view with a new block reference; other kinds: a failed check, an empty view.
    ArBuffer getBlob() const;

    static bool isObjectKind(int type)
    {
        return type == 3 || type == 8 || type == 10 || type == 16 || type == 17;
    }
    static bool isStringKind(int type) { return type == 2 || type == 15; }

    // Stores into `out` a string describing this value: numbers with 17 significant digits,
    // "true"/"false", texts as they are, containers as their address; others "".
    void toText(ArValue& out) const;
    // 2 when the kinds differ; containers compare by identity; dates with different zone
    // words 2; numbers 1 when either is NaN; blobs and unknown kinds 2.
    int compare(const ArValue& other) const;
    bool equals(const ArValue& other) const { return compare(other) == 0; }

    // Appends the printed value: containers as "{name: value, ...}". A container already on
    // the print path, or deeper than 256 levels, prints "{...}"; output stops at 1 MiB.
    static void print(std::string& out, const ArValue& value);
    ArStringA describe() const;

    // The longest printed text, in bytes.
    static constexpr size_t kPrintLimit = 1024 * 1024;
    static constexpr int kPrintDepth = 256;

private:
    void assign(const ArValue& other);

    uint8_t m_type = kUndefined;
    uint8_t m_amf3Type = kUndefined;
    union Payload {
        double number;
        int64_t integer;
        uint8_t flag;
        char* text;
        ArDataArray* array;
        ArMemory* block;
    } m_payload{.integer = 0};
    uint32_t m_extra1 = 0;
    uint32_t m_extra2 = 0;
};
