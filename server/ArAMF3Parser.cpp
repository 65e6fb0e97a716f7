// ArAMF3Parser: U29 integers and AMF3 strings.
#include "server/ArAMF3Parser.h"

#include "shared_arserver/ArBreakConnection.h"
#include "util/core/ArOutOfMemory.h"
#include "util/core/ArReport.h"
#include "util/core/ArString.h"

#include <cstring>
#include <new>
#include <string>

ArAMF3Parser::ArAMF3Parser() = default;

ArAMF3Parser::ArAMF3Parser(const uint8_t* data, int length, bool throwOnError)
    : ArDataParser(data, length, throwOnError)
{
}

ArAMF3Parser::ArAMF3Parser(const ArMessagePtr& message, bool throwOnError)
    : ArDataParser(message, throwOnError)
{
}

ArAMF3Parser::~ArAMF3Parser() = default;

uint32_t ArAMF3Parser::readU29()
{
    uint32_t value = 0;
    for (int i = 0; i < 3; ++i) {
        const uint8_t b = readU8();
        value = (value << 7) | (b & 0x7Fu);
        if (!(b & 0x80u))
            return value;
    }
    return (value << 8) | readU8();
}

void ArAMF3Parser::writeU29(uint32_t value)
{
    if (value < 0x80) {
        pushU8(static_cast<uint8_t>(value));
    } else if (value < 0x4000) {
        pushU8(static_cast<uint8_t>((value >> 7) | 0x80));
        pushU8(static_cast<uint8_t>(value & 0x7F));
    } else if (value < 0x200000) {
        pushU8(static_cast<uint8_t>((value >> 14) | 0x80));
        pushU8(static_cast<uint8_t>((value >> 7) | 0x80));
        pushU8(static_cast<uint8_t>(value & 0x7F));
    } else if (value <= 0x3FFFFFFF) {
        pushU8(static_cast<uint8_t>((value >> 22) | 0x80));
        pushU8(static_cast<uint8_t>((value >> 15) | 0x80));
        pushU8(static_cast<uint8_t>((value >> 8) | 0x80));
        pushU8(static_cast<uint8_t>(value & 0xFF));
    } else {
        pushU8(0);
    }
}

void ArAMF3Parser::writeU29Header(uint64_t value, bool inlineFlag)
{
    if (value >= (1u << 28)) {
        AR_CHECK_FAILED();
        throw ArOutOfMemory();
    }
    writeU29(static_cast<uint32_t>(value * 2 + (inlineFlag ? 1 : 0)));
}

bool ArAMF3Parser::chargeReferenceCopy(size_t bytes)
{
    const uint64_t budget = 16 * uint64_t{length()} + 1024 * 1024;
    m_referenceCopies += bytes;
    if (m_referenceCopies <= budget)
        return true;
    fail(position(), ArString(std::string("AMF reference copies exceed the decoding budget")));
    return false;
}

ArStringA ArAMF3Parser::readString()
{
    const uint32_t start = position();
    const uint32_t header = readU29();
    if (isFailed())
        return ArStringA();
    const uint32_t n = header >> 1;
    if (header & 1) {
        if (n == 0)
            return ArStringA();
        const uint8_t* bytes = readBytes(n, false);
        if (!bytes)
            return ArStringA();
        ArStringA text(reinterpret_cast<const char*>(bytes), n);
        m_strings.push_back(text);
        return text;
    }
    if (n < m_strings.size()) {
        if (!chargeReferenceCopy(static_cast<size_t>(m_strings[n].length())))
            return ArStringA();
        return m_strings[n];
    }
    fail(start,
         ArString("While reading the AMF3 string, index of string " + std::to_string(n) +
                  " is found greater than sting reference table length " + std::to_string(m_strings.size())));
    return ArStringA();
}

int ArAMF3Parser::findString(const ArStringA& text) const
{
    for (size_t i = 0; i < m_strings.size(); ++i)
        if (m_strings[i].equals(text))
            return static_cast<int>(i);
    return -1;
}

void ArAMF3Parser::writeString(const ArStringA& text)
{
    if (text.isEmpty()) {
        pushU8(1);
        return;
    }
    const int index = findString(text);
    if (index >= 0) {
        writeU29Header(static_cast<uint64_t>(index), false);
        return;
    }
    writeU29Header(static_cast<uint64_t>(text.length()), true);
    pushBytes(text.c_str(), static_cast<unsigned>(text.length()));
    m_strings.push_back(text);
}

void ArAMF3Parser::writeInlineString(const ArStringA& text)
{
    writeU29Header(static_cast<uint64_t>(text.length()), true);
    pushBytes(text.c_str(), static_cast<unsigned>(text.length()));
}

char* ArAMF3Parser::readXmlString(uint32_t header)
{
    const uint32_t n = header >> 1;
    try {
        if (remaining() < n) {
            const uint32_t pos = position();
            fail(pos >= 4 ? pos - 4 : 0,
                 ArString("While reading the XML string, length " + std::to_string(n) +
                          " of string is found greater than remaining bytes "));
            char* empty = new (std::nothrow) char[1];
            if (!empty)
                throw ArOutOfMemory();
            empty[0] = 0;
            return empty;
        }
        char* text = new (std::nothrow) char[size_t{n} + 1];
        if (!text)
            throw ArOutOfMemory();
        const uint8_t* bytes = readBytes(n, false);
        if (bytes && n)
            std::memcpy(text, bytes, n);
        text[n] = 0;
        return text;
    } catch (const ArBreakConnection&) {
        addParseLog(u"while processing xml string");
        throw;
    }
}
