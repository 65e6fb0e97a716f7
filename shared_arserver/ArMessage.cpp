#include "shared_arserver/ArMessage.h"

#include "shared_arserver/ArAllocationFailure.h"
#include "shared_arserver/ArMessageLocks.h"
#include "shared_arserver/ArProcessMessagePool.h"
#include "util/core/ArPool.h"
#include "util/core/ArReport.h"
#include "util/log/DiagnosticLogger.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <new>

namespace {

// A block adopting a buffer made by ArAllocationFailure; null (and the buffer freed) when the
// block object cannot be made.
ArMemory* adoptBuffer(uint8_t* data, uint32_t capacity)
{
    if (data == nullptr)
        return nullptr;
    ArMemory* block = new (std::nothrow) ArMemory(data, capacity, &ArMemory::deleteArray);
    if (block == nullptr)
        delete[] data;
    return block;
}

// A new block of `capacity` bytes, or null.
ArMemory* newBlock(uint32_t capacity)
{
    return adoptBuffer(ArAllocationFailure::allocate(capacity), capacity);
}

void traceAtLevel4(const char16_t* text)
{
    if (DiagnosticLogger::verboseLevel() == 4)
        DiagnosticLogger::trace(u"%S", text);
}

int nonNegative(int size)
{
    if (size < 0) {
        AR_CHECK_FAILED();
        return 0;
    }
    return size;
}

// The name tables of describe. Made once, thread-safely, and never destroyed: a trace during
// exit may still describe a message.
struct NameTables {
    std::map<int, ArString> types;
    std::map<int, ArString> events;
    std::map<int, ArString> soundFormats;
    std::map<int, ArString> soundRates;
    std::map<int, ArString> videoCodecs;
    // Kept empty: no message of this process has names for these.
    std::map<int, ArString> reserved1;
    std::map<int, ArString> reserved2;

    NameTables()
    {
        types = {{4, u"kMsgUserCtrl"},    {7, u"kMsgVirtualUserControl"},
                 {8, u"kMsgAudio"},       {9, u"kMsgVideo"},
                 {15, u"kMsgDataEx "},    {16, u"kMsgContainerEx"},
                 {17, u"kMsgCmdEx"},      {18, u"kMsgData"},
                 {19, u"kMsgContainer "}, {20, u"kMsgCmd"},
                 {21, u"kMsgUDP"},        {22, u"kMsgAggregate"},
                 {23, u"kMsgPresent"}};
        static const char16_t* const eventNames[] = {u"kMsgStreamBegin",
                                                     u"kMsgStreamEOF",
                                                     u"kMsgStreamDry",
                                                     u"kMsgSetBufferLen",
                                                     u"kMsgStreamIsRecorded",
                                                     u"kMsgStreamIsLive",
                                                     u"kMsgPingRequest",
                                                     u"kMsgPingResponse",
                                                     u"kMsgUDPRequest",
                                                     u"kMsgUDPResponse",
                                                     u"kMsgSetBWLimit",
                                                     u"kMsgSetBW",
                                                     u"kMsgThrottleBW",
                                                     u"kMsgStreamCreated",
                                                     u"kMsgStreamDeleted",
                                                     u"kMsgSetReadAccess",
                                                     u"kMsgSetWriteAccess",
                                                     u"kMsgStreamMetaRequest",
                                                     u"kMsgStreamMetaUpdate",
                                                     u"kMsgGetSegmentBoundary",
                                                     u"kMsgSetSegmentBoundary",
                                                     u"kMsgOnDisconnect",
                                                     u"kMsgSetCriticalLink",
                                                     u"kMsgDisconnect",
                                                     u"kMsgHashUpdate",
                                                     u"kMsgHashTimeout",
                                                     u"kMsgSwfHashReq",
                                                     u"kMsgSwfHashResp",
                                                     u"kMsgCheckBW",
                                                     u"kMsgSetAudioSampleAccess",
                                                     u"kMsgSetVideoSampleAccess",
                                                     u"kMsgThrottleBegin",
                                                     u"kMsgThrottleEnd",
                                                     u"kMsgDRMNotify",
                                                     u"kMsgRtmfpSync",
                                                     u"kMsgQueryIHello",
                                                     u"kMsgForwardIHello",
                                                     u"kMsgRedirectIHello",
                                                     u"kMsgNotifyEOF",
                                                     u"kMsgProxyContinue",
                                                     u"kMsgProxyRemovedUpstream",
                                                     u"kMsgRtmfpSetKeepalives"};
        for (int i = 0; i < static_cast<int>(std::size(eventNames)); ++i)
            events.emplace(i, eventNames[i]);
        static const char16_t* const formatNames[] = {
            u"kSndCompressNone",    u"kSndCompressADPCM",  u"kSndCompressMP3",   u"kSndCompressNoneI",
            u"kSndCompressNelly16", u"kSndCompressNelly8", u"kSndCompressNelly", u"kSndCompressG711A",
            u"kSndCompressG711U",   u"kSndCompressUnused", u"kSndCompressAAC",   u"kSndCompressSpeex",
            u"kSndCompressOpus"};
        for (int i = 0; i < static_cast<int>(std::size(formatNames)); ++i)
            soundFormats.emplace(i << 4, formatNames[i]);
        static const char16_t* const rates[] = {u"5K", u"11K", u"22K", u"44K"};
        for (int i = 0; i < 16; ++i) {
            ArString name(u"kSnd");
            name += rates[i >> 2];
            name += (i & 2) != 0 ? u"16" : u"8";
            name += (i & 1) != 0 ? u"Stereo" : u"Mono";
            soundRates.emplace(i, name);
        }
        static const char16_t* const codecNames[] = {
            u"kVideoCodecUnused", u"kVideoCodecJPEG",     u"kVideoCodecSorenson",   u"kVideoCodecHomebrew",
            u"kVideoCodecVP6",    u"kVideoCodecVP6Alpha", u"kVideoCodecHomebrewV2", u"kVideoCodecH264"};
        for (int i = 0; i < static_cast<int>(std::size(codecNames)); ++i)
            videoCodecs.emplace(i, codecNames[i]);
    }
};

const NameTables& nameTables()
{
    static const NameTables* const tables = new NameTables;
    return *tables;
}

// " name", or " label<key>" for a key the table does not have.
void appendName(ArString& out, const std::map<int, ArString>& table, int key, const char16_t* label)
{
    out += u" ";
    const auto it = table.find(key);
    if (it != table.end()) {
        out += it->second;
    } else {
        out += label;
        out += ArString::fromInt(key);
    }
}

} // namespace

namespace wdx {

Message::Message(int32_t initialCount) : ArObject(initialCount)
{
    std::memset(m_header, 0, sizeof m_header);
}

Message::~Message() = default;

uint8_t Message::takeFilterFlag()
{
    m_filter = arheader::takeFilterFlag(m_header);
    return m_filter;
}

uint32_t Message::payloadLength() const
{
    if (!m_payload)
        return 0;
    return std::min(m_payload->length(), m_payload->capacity());
}

SingleMessage::SingleMessage(int32_t initialCount) : Message(initialCount), m_lock(ArMessageLocks::next()) {}

SingleMessage::~SingleMessage() = default;

bool SingleMessage::isKeyFrame() const
{
    return type() == arheader::kTypeVideo &&
           (arheader::firstPayloadByte(m_header, payloadData(), payloadLength()) & 0xF0) ==
               arheader::kFrameKey;
}

bool SingleMessage::hasNoVideoPicture() const
{
    return type() != arheader::kTypeVideo ||
           (arheader::firstPayloadByte(m_header, payloadData(), payloadLength()) & 0xF0) ==
               arheader::kFrameInfo;
}

bool SingleMessage::isDisposable() const
{
    return type() == arheader::kTypeVideo &&
           (arheader::firstPayloadByte(m_header, payloadData(), payloadLength()) & 0xF0) ==
               arheader::kFrameDisposable;
}

void SingleMessage::countTypes(std::vector<uint64_t>& counters) const
{
    if (!AR_CHECK(counters.size() >= armessage::kTypeCounters))
        return;
    if (type() < armessage::kTypeCounters)
        ++counters[type()];
}

void SingleMessage::setAttachments(const ArObjectPtr& first, const ArObjectPtr& second)
{
    m_attachment1 = first;
    m_attachment2 = second;
}

} // namespace wdx

ArMessage::ArMessage(int size, ArMessagePool* pool) : SingleMessage(pool != nullptr ? 1 : 0), m_pool(pool)
{
    reset(size);
}

ArMessage::~ArMessage() = default;

ArMessage* ArMessage::allocMessage(ArMessagePool* pool, int size)
{
    size = nonNegative(size);
    if (pool != nullptr)
        return pool->allocate(static_cast<uint32_t>(size));
    return new ArMessage(size, nullptr);
}

int32_t ArMessage::release()
{
    const int32_t count = ArObject::release();
    // At 1 only the pool's hold is left: nobody else can reach the message any more.
    if (count == 1 && m_pool != nullptr) {
        m_payload.reset();
        m_attachment2.reset();
        m_attachment1.reset();
        m_flag = 0;
        ++m_reuseCount;
        m_pool->put(this);
    }
    return count;
}

bool ArMessage::reset(int size)
{
    const uint32_t capacity = armessage::capacityFor(static_cast<uint32_t>(nonNegative(size)));
    std::memset(m_header, 0, sizeof m_header);
    m_lockFlag = 0;
    m_filter = 0;
    m_mark = 0;
    m_time.reset(0);
    ArMemory* block = newBlock(capacity);
    // The old body goes whatever happens: a reused message never shows an earlier user's bytes.
    m_payload = block;
    return block != nullptr;
}

bool ArMessage::resetUnlinked(int size)
{
    m_next = nullptr;
    return reset(size);
}

bool ArMessage::reallocate(uint32_t size)
{
    const uint32_t capacity = armessage::capacityFor(size);
    if (m_payload && m_payload->capacity() == capacity)
        return true;
    ArMemory* block = newBlock(capacity);
    if (block == nullptr)
        return false;
    // A new block rather than a new buffer under the old one: a shallow copy that shares the
    // old block keeps valid bytes.
    if (m_payload) {
        std::memcpy(block->data(), m_payload->data(), std::min(capacity, m_payload->capacity()));
        block->setLength(std::min(m_payload->length(), capacity));
        block->setFillPosition(std::min(m_payload->fillPosition(), capacity));
    }
    m_payload = block;
    return true;
}

bool ArMessage::setSize(uint32_t size)
{
    if (size > arheader::kMaxPayloadSize) {
        AR_CHECK_FAILED();
        return false;
    }
    if (!m_payload || m_payload->capacity() < size) {
        if (!reallocate(size)) {
            traceAtLevel4(u"*** ArMessage::setSize() failed");
            return false;
        }
    }
    arheader::setSize(m_header, size);
    m_payload->setLength(size);
    return true;
}

bool ArMessage::append(const void* bytes, uint32_t n)
{
    const uint32_t old = size();
    if (bytes == nullptr && n > 0) {
        AR_CHECK_FAILED();
        return false;
    }
    const uint64_t wanted = uint64_t{old} + n;
    // setSize reports a size above 0xFFFFFF; one that does not even fit 32 bits is reported here.
    if (wanted > 0xFFFFFFFFu)
        AR_CHECK_FAILED();
    if (wanted > 0xFFFFFFFFu || !setSize(static_cast<uint32_t>(wanted))) {
        traceAtLevel4(u"*** ArMessage::write() failed");
        return false;
    }
    if (n > 0)
        std::memcpy(m_payload->data() + old, bytes, n);
    return true;
}

bool ArMessage::write(const uint8_t* bytes, uint32_t n)
{
    return append(bytes, n);
}

bool ArMessage::writeU8(uint8_t v)
{
    return append(&v, 1);
}

bool ArMessage::writeU16(uint16_t v)
{
    uint8_t bytes[2];
    arheader::store16(bytes, v);
    return append(bytes, sizeof bytes);
}

bool ArMessage::writeU32(uint32_t v)
{
    uint8_t bytes[4];
    arheader::store32(bytes, v);
    return append(bytes, sizeof bytes);
}

bool ArMessage::writeU64(uint64_t v)
{
    uint8_t bytes[8];
    arheader::store32(bytes, static_cast<uint32_t>(v >> 32));
    arheader::store32(bytes + 4, static_cast<uint32_t>(v));
    return append(bytes, sizeof bytes);
}

bool ArMessage::writeText(const ArString& text)
{
    const ArStringA utf8 = text.toUTF8();
    const uint32_t n = static_cast<uint32_t>(utf8.length());
    const uint32_t old = size();
    if (writeU32(n) && write(reinterpret_cast<const uint8_t*>(utf8.c_str()), n))
        return true;
    // Never leave a length without its bytes.
    if (size() != old)
        setSize(old);
    return false;
}

bool ArMessage::writeBuffer(const ArBuffer& buffer)
{
    const uint32_t n = buffer.length();
    const uint32_t old = size();
    if (writeU32(n) && write(n > 0 ? buffer.beginPtr() : nullptr, n))
        return true;
    if (size() != old)
        setSize(old);
    return false;
}

void ArMessage::setTimestamp(const ArTimestamp& t)
{
    m_time = t;
    arheader::setTimestamp32(m_header, t.low32());
}

ArMessage* ArMessage::clone(bool deep) const
{
    ArMessagePool* pool = m_pool != nullptr ? m_pool : ArProcessMessagePool::get();
    const uint32_t n = size();
    ArMessage* copy = allocMessage(pool, deep ? static_cast<int>(n) : 0);
    std::memcpy(copy->m_header, m_header, sizeof m_header);
    copy->m_flag = m_flag;
    copy->m_filter = m_filter;
    copy->m_time = m_time;
    if (!deep) {
        copy->m_payload = m_payload;
        return copy;
    }
    if (!copy->m_payload || copy->m_payload->capacity() < n) {
        // Hand the copy back the way a user would: to its pool, or destroyed.
        copy->addRef();
        copy->release();
        return nullptr;
    }
    const uint32_t present = std::min(n, payloadCapacity());
    if (present > 0)
        std::memcpy(copy->m_payload->data(), payloadData(), present);
    // A header that claims more than the body holds: the rest reads as zeros, not as heap.
    if (present < n)
        std::memset(copy->m_payload->data() + present, 0, n - present);
    copy->m_payload->setLength(m_payload ? m_payload->length() : 0);
    return copy;
}

void ArMessage::readBlock(ArBuffer& out, const uint8_t*& cursor, const uint8_t* end)
{
    out.reset();
    if (cursor == nullptr)
        return;
    if (end < cursor || end - cursor < 4) {
        cursor = end < cursor ? cursor : end;
        return;
    }
    const uint32_t length = arheader::load32(cursor);
    if (length == 0) {
        cursor += 4;
        return;
    }
    if (static_cast<uint64_t>(end - cursor - 4) < length) {
        cursor = end;
        return;
    }
    ArMemory* block = newBlock(length);
    if (block == nullptr) {
        cursor = end;
        return;
    }
    std::memcpy(block->data(), cursor + 4, length);
    out.attach(block, 0, length);
    cursor += 4 + static_cast<size_t>(length);
}

ArString ArMessage::readLongText(const uint8_t*& cursor, const uint8_t* end)
{
    if (cursor == nullptr || end < cursor || end - cursor < 4)
        return ArString();
    const uint32_t length = arheader::load32(cursor);
    if (length >= 0x1000001 || static_cast<uint64_t>(end - cursor - 4) < length)
        return ArString();
    ArString text(reinterpret_cast<const char*>(cursor + 4), static_cast<int64_t>(length));
    cursor += 4 + static_cast<size_t>(length);
    return text;
}

ArString ArMessage::describe(const ArMessage& message)
{
    const NameTables& names = nameTables();
    ArString out;
    appendName(out, names.types, message.type(), u"id=");
    out += u" idByte=";
    out += ArString::fromInt(static_cast<int8_t>(message.typeByte()));
    out += u" streamId=";
    out += ArString::fromInt(static_cast<int>(message.streamId()));
    out += u" time=";
    out += ArString::fromInt64(message.time().value());
    const uint8_t* data = message.payloadData();
    const uint32_t valid = message.payloadLength();
    switch (message.type()) {
    case arheader::kTypeUserControl:
    case arheader::kTypeVirtualUserControl:
        appendName(out, names.events, message.userControlEvent(), u"ctrlMsgType=");
        out += u" ";
        if (data != nullptr)
            out += ArString::fromHex(data, static_cast<int>(std::min(message.size(), valid)));
        break;
    case arheader::kTypeAudio:
        appendName(out, names.soundFormats, message.codecOf(), u"codec=");
        appendName(out, names.soundRates, arheader::firstPayloadByte(message.header(), data, valid) & 0x0F,
                   u"format=");
        break;
    case arheader::kTypeVideo:
        appendName(out, names.videoCodecs, message.codecOf(), u"codec=");
        break;
    default:
        break;
    }
    return out;
}

ArMessagePtr::ArMessagePtr()
    : ArPtr<ArMessage>(ArMessage::allocMessage(ArProcessMessagePool::get(), armessage::kDefaultSize))
{
}
