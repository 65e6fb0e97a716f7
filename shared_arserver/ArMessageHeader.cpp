/*
 * Reads and writes message header fields directly in the caller's bytes, keeping no state of its
 * own. Type questions all go through the masked type byte, and kinds and codecs are derived from
 * it. Payload readers check both the size stored in the header and the count of valid bytes.
 */
#include "shared_arserver/ArMessageHeader.h"

#include "util/core/ArReport.h"

namespace arheader {

uint8_t type(const uint8_t* header)
{
    // Bit 0x40 stays in the result, so byte 0x48 gives type 0x48, which kindOfType treats as data,
    // not audio.
    return header[0] & 0x5F;
}

void setType(uint8_t* header, uint8_t t)
{
    // With byte 0 at 0xA9, setting type 8 gives 0xA8: the filter flag survives.
    header[0] = static_cast<uint8_t>((header[0] & 0xA0) | (t & 0x5F));
}

uint32_t size(const uint8_t* header)
{
    return load24(header + 1);
}

void setSize(uint8_t* header, uint32_t n)
{
    if (n > kMaxPayloadSize)
        AR_CHECK_FAILED();
    store24(header + 1, n & kMaxPayloadSize);
}

uint32_t timestamp32(const uint8_t* header)
{
    return uint32_t{header[7]} << 24 | load24(header + 4);
}

void setTimestamp32(uint8_t* header, uint32_t t)
{
    // The top byte goes last: 0x01020304 is stored as 02 03 04 01.
    store24(header + 4, t & 0xFFFFFF);
    header[7] = static_cast<uint8_t>(t >> 24);
}

uint32_t streamId(const uint8_t* header)
{
    return load24(header + 8);
}

void setStreamId(uint8_t* header, uint32_t id)
{
    store24(header + 8, id & 0xFFFFFF);
}

uint8_t takeFilterFlag(uint8_t* header)
{
    // Read before the clear below; a second call therefore answers 0.
    const uint8_t flag = (header[0] & 0x20) != 0 ? 1 : 0;
    header[0] &= static_cast<uint8_t>(~0x20);
    return flag;
}

uint8_t highTypeBit(const uint8_t* header)
{
    return (header[0] & 0x40) != 0 ? 1 : 0;
}

bool isExTypeOf(uint8_t t)
{
    return t == kTypeDataEx || t == kTypeContainerEx || t == kTypeCommandEx;
}

bool isExType(const uint8_t* header)
{
    return isExTypeOf(type(header));
}

int kindOfType(uint8_t t)
{
    switch (t) {
    case kTypeAudio:
        return kKindAudio;
    case kTypeVideo:
        return kKindVideo;
    case kTypeContainerEx:
    case kTypeContainer:
        return kKindSharedObject;
    default:
        return kKindData;
    }
}

int kind(const uint8_t* header)
{
    return kindOfType(type(header));
}

bool isSharedObject(const uint8_t* header)
{
    return kind(header) == kKindSharedObject;
}

uint8_t firstPayloadByte(const uint8_t* header, const uint8_t* payload, uint32_t payloadLength)
{
    if (payload == nullptr || payloadLength == 0 || size(header) == 0)
        return 0;
    return payload[0];
}

uint8_t codecOf(const uint8_t* header, const uint8_t* payload, uint32_t payloadLength)
{
    switch (type(header)) {
    case kTypeAudio:
        // The format stays in the high nibble, where audioCodecBit expects it: 0xAF gives 0xA0,
        // then bit 10.
        return firstPayloadByte(header, payload, payloadLength) & 0xF0;
    case kTypeVideo:
        return firstPayloadByte(header, payload, payloadLength) & 0x0F;
    default:
        return 0;
    }
}

uint32_t audioCodecBit(uint8_t codec)
{
    return uint32_t{1} << ((codec >> 4) & 31);
}

uint32_t videoCodecBit(uint8_t codec)
{
    // The mask keeps the shift below 32, since a wider one is undefined.
    return uint32_t{1} << (codec & 31);
}

uint16_t userControlEvent(const uint8_t* header, const uint8_t* payload, uint32_t payloadLength)
{
    const uint8_t t = type(header);
    if (t != kTypeUserControl && t != kTypeVirtualUserControl)
        return 0;
    // A 0 answer can also be a real event value of 0.
    if (payload == nullptr || payloadLength < 2 || size(header) < 2)
        return 0;
    return load16(payload);
}

} // namespace arheader
