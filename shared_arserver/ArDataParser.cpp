/*
 * Writes values, length-prefixed texts and tagged blocks into a growing buffer, or reads them from
 * bytes it does not own. The default constructor makes a writer that owns its buffer; the other
 * two make a reader over borrowed bytes. Both advance m_pos, while m_length is the capacity of a
 * writer but the end of the data for a reader. Writes funnel through put and reserve; reads check
 * the remaining bytes first and go to fail when too few are left. A tag is opened by beginTag,
 * filled by pushes and closed by endTag.
 */
#include "shared_arserver/ArDataParser.h"

#include "shared_arserver/ArAllocationFailure.h"
#include "shared_arserver/ArBreakConnection.h"
#include "shared_arserver/ArMessage.h"
#include "shared_arserver/ArMessageHeader.h"
#include "util/core/ArException.h"
#include "util/core/ArFileUtil.h"
#include "util/core/ArOutOfMemory.h"
#include "util/core/ArReport.h"
#include "util/core/ArStrUtil.h"
#include "util/core/MessageIds.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Guards the parse-log file and the test folder: two parsers failing at once must not mix
// their lines in the file.
std::mutex& parseLogMutex()
{
    // Never destroyed, so a parser that fails while static objects are torn down can still lock
    // it.
    static std::mutex* const mutex = new std::mutex;
    return *mutex;
}

ArString& logFolderOverride()
{
    static ArString* const folder = new ArString;
    return *folder;
}

// Expects parseLogMutex held.
ArString parseLogPathLocked()
{
    ArString folder = logFolderOverride();
    if (folder.isEmpty()) {
        try {
            ArFileUtil::getExecutableDirectory(folder);
        } catch (const ArException&) {
            // The empty path makes writeParseLog skip the file, so a failed lookup does not
            // disturb the parse itself.
            return ArString();
        }
    }
    folder += u"/logs/cmdParsingLog.log";
    return folder;
}

const uint8_t kEmptyText[1] = {0};

} // namespace

ArDataParser::ArDataParser() : m_ownsBuffer(1) {}

ArDataParser::ArDataParser(const uint8_t* data, int length, bool throwOnError)
    : m_throwOnError(throwOnError ? 1 : 0), m_data(const_cast<uint8_t*>(data))
{
    if (length < 0) {
        AR_CHECK_FAILED();
        length = 0;
    }
    m_length = data != nullptr ? static_cast<uint32_t>(length) : 0;
}

// Only the payload pointer is kept, so the message must outlive the parser. A null message leaves
// nothing to read.
ArDataParser::ArDataParser(const ArMessagePtr& message, bool throwOnError)
    : m_throwOnError(throwOnError ? 1 : 0)
{
    if (!message)
        return;
    uint8_t* bytes = message->payloadData();
    // The smaller value bounds the reads, so a stated size above the buffer's capacity cannot
    // carry them past its end.
    uint32_t size = std::min(message->size(), message->payloadCapacity());
    if (bytes == nullptr)
        size = 0;
    // Parsing of an ex type starts at the second payload byte: 10 bytes leave 9 to read.
    if (message->isExType() && size > 0) {
        ++bytes;
        --size;
    }
    m_data = bytes;
    m_length = size;
}

ArDataParser::~ArDataParser()
{
    if (m_ownsBuffer != 0)
        delete[] m_data;
}

bool ArDataParser::requireWriter()
{
    return AR_CHECK(m_ownsBuffer != 0);
}

bool ArDataParser::requireReader()
{
    return AR_CHECK(m_ownsBuffer == 0);
}

// Gives 0 when the capacity already suffices. Otherwise it doubles up to kDoublingLimit and adds a
// fixed step above it, so large buffers overshoot less. A need beyond that result wins and gets
// some spare room. The 64-bit arithmetic keeps the doubling from wrapping.
uint64_t ArDataParser::grownCapacity(uint64_t capacity, uint64_t need)
{
    if (capacity >= need)
        return 0;
    uint64_t grown = capacity <= kDoublingLimit ? capacity * 2 : capacity + kGrowthStep;
    grown = std::max<uint64_t>(grown, kMinimumCapacity);
    if (grown < need)
        grown = need + kSpareBeyondNeed;
    return grown;
}

void ArDataParser::reserve(uint32_t n)
{
    if (!requireWriter())
        return;
    const uint64_t need = requiredCapacity(m_pos, n);
    // Positions and lengths are 32 bits wide, so a larger need counts as out of memory.
    if (need > 0xFFFFFFFFu)
        throw ArOutOfMemory();
    uint64_t grown = grownCapacity(m_length, need);
    if (grown == 0)
        return;
    // Near the 32-bit limit the spare room is what gives way, never the need.
    grown = std::min<uint64_t>(grown, 0xFFFFFFFFu);
    // The new block is obtained before the old one is freed, so a throw leaves the written bytes
    // and m_pos intact. After success, earlier pointers into the buffer are stale.
    uint8_t* fresh = ArAllocationFailure::allocate(static_cast<size_t>(grown));
    if (fresh == nullptr)
        throw ArOutOfMemory();
    if (m_pos > 0)
        std::memcpy(fresh, m_data, m_pos);
    delete[] m_data;
    m_data = fresh;
    m_length = static_cast<uint32_t>(grown);
}

// The source must not lie in this parser's own buffer, because reserve may free that before the
// copy. A null source writes n zero bytes.
void ArDataParser::put(const void* bytes, uint32_t n)
{
    if (!requireWriter())
        return;
    reserve(n);
    if (n == 0)
        return;
    if (bytes != nullptr)
        std::memcpy(m_data + m_pos, bytes, n);
    else
        std::memset(m_data + m_pos, 0, n);
    m_pos += n;
}

void ArDataParser::pushU8(uint8_t v)
{
    put(&v, 1);
}

void ArDataParser::pushU16(uint16_t v)
{
    uint8_t bytes[2];
    arheader::store16(bytes, v);
    put(bytes, sizeof bytes);
}

void ArDataParser::pushU32(uint32_t v)
{
    uint8_t bytes[4];
    arheader::store32(bytes, v);
    put(bytes, sizeof bytes);
}

void ArDataParser::pushU64(uint64_t v)
{
    // High half first, the order in which readU64 joins them: 0x0000000100000002 is stored as 1,
    // then 2.
    uint8_t bytes[8];
    arheader::store32(bytes, static_cast<uint32_t>(v >> 32));
    arheader::store32(bytes + 4, static_cast<uint32_t>(v));
    put(bytes, sizeof bytes);
}

void ArDataParser::pushDouble(double d)
{
    pushU64(std::bit_cast<uint64_t>(d));
}

void ArDataParser::pushText(const char* text, int type)
{
    if (!requireWriter())
        return;
    if (text == nullptr || (type != kShortText && type != kLongText)) {
        AR_CHECK_FAILED();
        return;
    }
    const size_t n = std::strlen(text);
    if (type == kShortText) {
        // A cut length would leave the rest of the text to be read as further values.
        if (n > 0xFFFF) {
            AR_CHECK_FAILED();
            throw ArOutOfMemory();
        }
        // Room for prefix and text is taken in one go, so running out of memory cannot leave a
        // prefix without its text.
        reserve(static_cast<uint32_t>(2 + n));
        pushU16(static_cast<uint16_t>(n));
    } else {
        // Beyond this, 4 + n would wrap in 32 bits and reserve too little.
        if (n > 0xFFFFFFFFu - 4)
            throw ArOutOfMemory();
        reserve(static_cast<uint32_t>(4 + n));
        pushU32(static_cast<uint32_t>(n));
    }
    put(text, static_cast<uint32_t>(n));
}

void ArDataParser::pushBytes(const void* bytes, uint32_t n)
{
    if (bytes == nullptr) {
        if (n == 0)
            return;
        // The room is still taken, zeroed: no heap bytes may reach a peer.
        AR_CHECK_FAILED();
    }
    put(bytes, n);
}

void ArDataParser::beginTag(int id, bool longHeader)
{
    if (!requireWriter())
        return;
    // m_tagId doubles as the open flag, so tags do not nest and 0 is no valid id. 1023 is the
    // largest id that fits the ten bits above the six length bits.
    if (m_tagId != 0 || id <= 0 || id > 1023) {
        AR_CHECK_FAILED();
        return;
    }
    m_tagId = static_cast<uint32_t>(id);
    m_tagLong = longHeader ? 1 : 0;
    // An offset rather than a pointer, since later pushes may move the buffer. The zeros pushed
    // next hold the header's place until endTag fills it in.
    m_tagStart = m_pos;
    pushU16(0);
    if (longHeader)
        pushU32(0);
}

void ArDataParser::endTag()
{
    if (!requireWriter())
        return;
    if (!AR_CHECK(m_tagId != 0))
        return;
    const uint32_t headerLength = m_tagLong != 0 ? 6 : 2;
    // A short tag with id 5 that starts at 10 and ends at 22 has a body of 22 - 2 - 10 = 10 bytes;
    // its header is 5 << 6 | 10 = 330.
    const uint32_t body = m_pos - headerLength - m_tagStart;
    const uint16_t idBits = static_cast<uint16_t>(m_tagId << 6);
    if (m_tagLong != 0) {
        // Length bits of 63 mark a long header whose real length follows in four bytes, which
        // leaves 62 as the longest short body.
        arheader::store16(m_data + m_tagStart, static_cast<uint16_t>(idBits | 63));
        arheader::store32(m_data + m_tagStart + 2, body);
    } else {
        if (body >= 63)
            AR_CHECK_FAILED();
        arheader::store16(m_data + m_tagStart, static_cast<uint16_t>(idBits | (body & 63)));
    }
    m_tagId = 0;
    m_tagLong = 0;
}

void ArDataParser::setPosition(uint32_t position)
{
    if (!AR_CHECK(position <= m_length))
        return;
    // A writer may only move back; skipping forward would put unset heap bytes into the output.
    if (m_ownsBuffer != 0 && !AR_CHECK(position <= m_pos))
        return;
    m_pos = position;
}

// After a failure without the throw flag the fixed-width reads return 0, so only m_failed tells
// missing data from a real zero.
bool ArDataParser::have(uint32_t n)
{
    requireReader();
    if (remaining() >= n)
        return true;
    fail(m_pos, ArString(u"Message data is not complete"));
    return false;
}

uint8_t ArDataParser::readU8()
{
    if (!have(1))
        return 0;
    return m_data[m_pos++];
}

uint16_t ArDataParser::readU16()
{
    if (!have(2))
        return 0;
    const uint16_t v = arheader::load16(m_data + m_pos);
    m_pos += 2;
    return v;
}

uint32_t ArDataParser::readU32()
{
    if (!have(4))
        return 0;
    const uint32_t v = arheader::load32(m_data + m_pos);
    m_pos += 4;
    return v;
}

uint64_t ArDataParser::readU64()
{
    if (!have(8))
        return 0;
    const uint64_t v =
        uint64_t{arheader::load32(m_data + m_pos)} << 32 | arheader::load32(m_data + m_pos + 4);
    m_pos += 8;
    return v;
}

double ArDataParser::readDouble()
{
    if (!have(8))
        return 0.0;
    return std::bit_cast<double>(readU64());
}

// Consumes the prefix and leaves m_pos on the first content byte. Any type but kShortText is read
// as a 4-byte prefix. A prefix of 20 with 12 bytes left fails, and n stays 0.
bool ArDataParser::readLength(int type, uint32_t& n)
{
    n = 0;
    const uint32_t width = type == kShortText ? 2 : 4;
    if (!have(width))
        return false;
    const uint32_t length = width == 2 ? arheader::load16(m_data + m_pos) : arheader::load32(m_data + m_pos);
    m_pos += width;
    if (length > m_length || length > remaining()) {
        fail(prefixPosition(),
             ArString(arFormatted,
                      u"Length of string %u is found greater than remaining bytes. Message data "
                      u"is not complete",
                      length));
        return false;
    }
    n = length;
    return true;
}

// The caller frees the result with delete[], also after a failure, when it is an empty text.
char* ArDataParser::readText(int type)
{
    uint32_t n = 0;
    if (!readLength(type, n)) {
        char* empty = new char[1];
        empty[0] = 0;
        return empty;
    }
    char* text = new char[static_cast<size_t>(n) + 1];
    if (n > 0)
        std::memcpy(text, m_data + m_pos, n);
    text[n] = 0;
    m_pos += n;
    return text;
}

// The block points into the parsed data and lives no longer than it; it is not zero-terminated and
// must not be freed. An empty or failed read gives a non-null pointer with n 0.
const uint8_t* ArDataParser::readBlock(uint32_t& n, int type)
{
    uint32_t length = 0;
    n = 0;
    if (!readLength(type, length))
        return kEmptyText;
    const uint8_t* block = length > 0 ? m_data + m_pos : kEmptyText;
    m_pos += length;
    n = length;
    return block;
}

uint8_t* ArDataParser::readBytes(uint32_t n, bool copy)
{
    requireReader();
    if (n > remaining()) {
        fail(
            prefixPosition(),
            ArString(arFormatted,
                     u"Length of data %u is found greater than remaining bytes. Message data is not complete",
                     n));
        return nullptr;
    }
    uint8_t* result = m_data + m_pos;
    if (copy) {
        // The caller owns this copy and frees it with delete[]; without copy the result points
        // into the parsed data.
        result = new uint8_t[n > 0 ? n : 1];
        if (n > 0)
            std::memcpy(result, m_data + m_pos, n);
    }
    m_pos += n;
    return result;
}

void ArDataParser::fail(uint32_t position, const ArString& text)
{
    // Only the first 1024 bytes are dumped, even when the position lies beyond them.
    const int dumped = static_cast<int>(std::min<uint32_t>(m_length, 1024));
    const ArString dump = ArStrUtil::hexDump(m_data, dumped, false);
    m_parseLog.emplace_back(
        arFormatted, u"Error occured in serializing message buffer at position %x:\nMessage Buffer: (%S)",
        position, dump);
    m_parseLog.push_back(text);
    // With the throw flag the log file is not written and m_failed stays unset; the exception
    // alone reports the failure.
    if (m_throwOnError != 0)
        throw ArBreakConnection(msgid::kConnectionBroken);
    writeParseLog();
    m_failed = 1;
    // Moving to the end makes later non-empty reads fail too, so parsing cannot resume at a wrong
    // offset.
    m_pos = m_length;
}

void ArDataParser::writeParseLog()
{
    if (m_parseLog.empty())
        return;
    std::string bytes;
    for (const ArString& line : m_parseLog) {
        const ArStringA utf8 = line.toUTF8();
        for (const char* p = utf8.c_str(); *p != 0; ++p) {
            // Line feeds inside an entry become CR LF, matching the ending added after each entry.
            if (*p == '\n')
                bytes += '\r';
            bytes += *p;
        }
        bytes += "\r\n";
    }
    std::lock_guard<std::mutex> guard(parseLogMutex());
    const ArString path = parseLogPathLocked();
    if (path.isEmpty())
        return;
    // Opening with "wb" replaces the previous content, so the file holds the entries of the parser
    // that failed last.
    FILE* file = ArFileUtil::fopen(path, u"wb");
    if (file == nullptr)
        return;
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    ArFileUtil::fclose(file);
}

ArString ArDataParser::parseLogPath()
{
    std::lock_guard<std::mutex> guard(parseLogMutex());
    return parseLogPathLocked();
}

// An empty folder brings back the executable's directory.
void ArDataParser::setLogFolderForTest(const ArString& folder)
{
    std::lock_guard<std::mutex> guard(parseLogMutex());
    logFolderOverride() = folder;
}
