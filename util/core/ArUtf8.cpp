#include "util/core/ArUtf8.h"

#include "util/core/ArReport.h"

#include <cstdio>
#include <string>

int ArUtf8::encodeUnit(char16_t u, char* out)
{
    if (u < 0x80) {
        out[0] = static_cast<char>(u);
        return 1;
    }
    if (u < 0x800) {
        out[0] = static_cast<char>(0xC0 + (u >> 6));
        out[1] = static_cast<char>(0x80 + (u & 0x3F));
        return 2;
    }
    out[0] = static_cast<char>(0xE0 + (u >> 12));
    out[1] = static_cast<char>(0x80 + ((u >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 + (u & 0x3F));
    return 3;
}

int ArUtf8::encode(const char16_t* text, char* out, int outSize)
{
    if (!text)
        text = u"";
    if (outSize <= 0) {
        int64_t needed = 0;
        for (const char16_t* p = text; *p; ++p)
            needed += unitBytes(*p);
        return needed + 1 > INT32_MAX ? 0 : static_cast<int>(needed + 1);
    }
    int pos = 0;
    const char16_t* p = text;
    for (; *p; ++p) {
        if (outSize - pos < 6)
            break;
        pos += encodeUnit(*p, out + pos);
    }
    if (*p)
        return 0;
    if (pos >= outSize)
        return 0;
    out[pos] = 0;
    return pos + 1;
}

int ArUtf8::decodeSequence(const unsigned char* p, int64_t room, char16_t* unit)
{
    const unsigned a = p[0];
    if (a < 0x80) {
        *unit = static_cast<char16_t>(a);
        return 1;
    }
    if (a < 0xC2)
        return 0;
    if (a < 0xE0) {
        if (room < 2 || (p[1] & 0xC0) != 0x80)
            return 0;
        *unit = static_cast<char16_t>(((a & 0x1F) << 6) | (p[1] & 0x3F));
        return 2;
    }
    if (a < 0xF0) {
        if (room < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80)
            return 0;
        if (a == 0xE0 && p[1] < 0xA0)
            return 0;
        *unit = static_cast<char16_t>(((a & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
        return 3;
    }
    return 0;
}

int ArUtf8::decode(const char* bytes, int64_t count, char16_t* out, int64_t outUnits)
{
    bool bad = false;
    if (!AR_CHECK(outUnits <= kMaxCount))
        bad = true;
    if (!AR_CHECK(count <= kMaxCount))
        bad = true;
    if (bad || count < 0 || outUnits < 0)
        return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    if (outUnits == 0) {
        // Measuring mode: sequence lengths from the lead bytes alone.
        int64_t units = 0;
        for (int64_t i = 0; i < count;) {
            const unsigned a = p[i];
            int len = a < 0x80 ? 1 : a < 0xC2 ? 0 : a < 0xE0 ? 2 : a < 0xF0 ? 3 : 0;
            if (len == 0 || len > count - i)
                return 0;
            i += len;
            ++units;
        }
        return static_cast<int>(units + 1);
    }
    int64_t i = 0;
    int64_t n = 0;
    while (i < count) {
        if (n >= outUnits)
            break;
        char16_t u;
        const int len = decodeSequence(p + i, count - i, &u);
        if (len == 0)
            return 0;
        out[n++] = u;
        i += len;
    }
    if (i < count || n >= outUnits)
        return 0;
    out[n] = 0;
    return static_cast<int>(n + 1);
}

void ArUtf8::reportError(const char* bytes, int64_t count)
{
    if (arreport::verboseLevel() != 4)
        return;
    std::u16string line = u"Error during UTF-8 conversion!!! ";
    char num[32];
    std::snprintf(num, sizeof num, "%lld: ", static_cast<long long>(count));
    for (const char* c = num; *c; ++c)
        line += static_cast<char16_t>(*c);
    for (int64_t i = 0; bytes && i < count; ++i) {
        std::snprintf(num, sizeof num, "%x ", static_cast<unsigned>(static_cast<int>(static_cast<signed char>(bytes[i]))));
        for (const char* c = num; *c; ++c)
            line += static_cast<char16_t>(*c);
    }
    arreport::trace(line.c_str());
}

void ArUtf8::decodeLenient(const char* bytes, int64_t count, std::u16string& out)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    for (int64_t i = 0; i < count;) {
        char16_t u;
        int len = decodeSequence(p + i, count - i, &u);
        if (len == 0) {
            u = p[i];
            len = 1;
        }
        out += u;
        i += len;
    }
}

std::string ArUtf8::toStd(const char16_t* text)
{
    std::string out;
    char buf[3];
    for (const char16_t* p = text; p && *p; ++p)
        out.append(buf, encodeUnit(*p, buf));
    return out;
}
