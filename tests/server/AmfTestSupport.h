// Helpers of the AMF tests: byte fixtures written as annotated hex, and a typed dump of a
// decoded value (kind and value; containers with their kinds and members in order) that the
// fixtures compare with; what a serializer wrote and logged.
#pragma once

#include "server/ArCSerializer.h"
#include "server/ArDataArray.h"
#include "server/ArValue.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace amftest {

// Hex bytes; "#" starts a comment up to the end of the line.
inline std::vector<uint8_t> hex(const char* text)
{
    std::vector<uint8_t> out;
    int nibble = -1;
    for (const char* p = text; *p; ++p) {
        if (*p == '#') {
            while (*p && *p != '\n')
                ++p;
            if (!*p)
                break;
            continue;
        }
        int v = -1;
        if (*p >= '0' && *p <= '9')
            v = *p - '0';
        else if (*p >= 'a' && *p <= 'f')
            v = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F')
            v = *p - 'A' + 10;
        if (v < 0)
            continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<uint8_t>(nibble << 4 | v));
            nibble = -1;
        }
    }
    return out;
}

inline std::string toHex(const uint8_t* data, size_t n)
{
    std::string out;
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", data[i]);
        out += buf;
    }
    return out;
}

inline std::string toHex(const std::vector<uint8_t>& v)
{
    return toHex(v.data(), v.size());
}

namespace detail {
// Quotes `text` with '"', '\\' and control bytes escaped, so a dump stays one line.
inline void quote(std::string& out, const char* text)
{
    out += '"';
    for (const char* p = text; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

inline void dump(std::string& out, const ArValue& v, std::vector<const ArDataArray*>& path)
{
    char buf[64];
    switch (v.type()) {
    case ArValue::kNumber:
        std::snprintf(buf, sizeof buf, "n:%.17g", v.toDouble());
        out += buf;
        return;
    case ArValue::kBoolean:
        out += v.toBool() ? "b:true" : "b:false";
        return;
    case ArValue::kString:
        out += "s:";
        quote(out, v.textPtr());
        return;
    case ArValue::kXml:
        out.append("x").append(std::to_string(v.amf3Type())).append(":");
        quote(out, v.textPtr());
        return;
    case ArValue::kNull:
        out += "null";
        return;
    case ArValue::kUndefined:
        out += "undef";
        return;
    case ArValue::kDate:
        std::snprintf(buf, sizeof buf, "d:%.17g/z%u", v.getDate(), v.dateZone());
        out += buf;
        return;
    case ArValue::kInt64:
        out.append("i64:").append(std::to_string(v.toInt64()));
        return;
    case ArValue::kBlob: {
        const ArBuffer b = v.getBlob();
        out.append("blob").append(std::to_string(v.amf3Type())).append(":[");
        out.append(toHex(b.beginPtr(), b.length())).append("]");
        return;
    }
    default:
        break;
    }
    const ArDataArray* a = v.getArray();
    out.append("o").append(std::to_string(v.type())).append("/").append(std::to_string(v.amf3Type()));
    if (!a) {
        out += "{null}";
        return;
    }
    for (size_t i = 0; i < path.size(); ++i)
        if (path[i] == a) {
            out.append("{^").append(std::to_string(path.size() - i)).append("}");
            return;
        }
    path.push_back(a);
    out.append("k").append(std::to_string(a->kind())).append("{");
    for (int i = 0; i < a->count(); ++i) {
        if (i)
            out += ", ";
        out += std::string(a->nameAt(static_cast<unsigned>(i)).c_str()) + "=";
        dump(out, a->valueAt(static_cast<unsigned>(i)), path);
    }
    out += "}";
    path.pop_back();
}
} // namespace detail

// Typed dump; a container already on the path prints "{^n}" (n levels up).
inline std::string typed(const ArValue& v)
{
    std::string out;
    std::vector<const ArDataArray*> path;
    detail::dump(out, v, path);
    return out;
}

// The bytes a writer has written so far.
inline std::vector<uint8_t> written(const ArCSerializer& w)
{
    return std::vector<uint8_t>(w.data(), w.data() + w.position());
}

// A serializer's parse log as UTF-8 lines.
inline std::vector<std::string> logOf(const ArCSerializer& s)
{
    std::vector<std::string> out;
    for (const ArString& line : s.parseLog())
        out.push_back(line.toUTF8().c_str());
    return out;
}

} // namespace amftest
