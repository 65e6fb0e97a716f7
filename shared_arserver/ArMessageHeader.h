// ArMessageHeader: the 11-byte tag header of a message, read and written in place.
//
//   0     type byte: type = byte & 0x5F; 0x20 is the filter flag; 0x80 is kept by setType
//   1-3   payload size, big-endian, at most 0xFFFFFF
//   4-6   timestamp bits 0-23, big-endian
//   7     timestamp bits 24-31
//   8-10  stream id, big-endian
//
// Every helper takes a pointer to the 11 header bytes (never null). The helpers that look at
// the payload take its bytes and how many of them are valid, and read nothing beyond that: a
// payload shorter than the byte asked for reads as 0.
#pragma once

#include <cstdint>

namespace arheader {

constexpr uint32_t kHeaderSize = 11;
constexpr uint32_t kMaxPayloadSize = 0xFFFFFF;

// The message types this layer names.
constexpr uint8_t kTypeUserControl = 4;
constexpr uint8_t kTypeVirtualUserControl = 7;
constexpr uint8_t kTypeAudio = 8;
constexpr uint8_t kTypeVideo = 9;
constexpr uint8_t kTypeDataEx = 15;
constexpr uint8_t kTypeContainerEx = 16;
constexpr uint8_t kTypeCommandEx = 17;
constexpr uint8_t kTypeData = 18;
constexpr uint8_t kTypeContainer = 19;
constexpr uint8_t kTypeCommand = 20;
constexpr uint8_t kTypeUdp = 21;
constexpr uint8_t kTypeAggregate = 22;
constexpr uint8_t kTypePresent = 23;

// The kinds of the type map.
constexpr int kKindAudio = 0;
constexpr int kKindVideo = 1;
constexpr int kKindData = 2;
constexpr int kKindSharedObject = 3;

// Video frame kinds: the high nibble of a video payload's byte 0.
constexpr uint8_t kFrameKey = 0x10;
constexpr uint8_t kFrameDisposable = 0x30;
constexpr uint8_t kFrameInfo = 0x50;

// Byte 0 & 0x5F.
uint8_t type(const uint8_t* header);
// Keeps bits 0x80 and 0x20 of byte 0 and stores `t & 0x5F` in the others.
void setType(uint8_t* header, uint8_t t);

uint32_t size(const uint8_t* header);
// Sizes above 0xFFFFFF are a failed check; the low 24 bits are stored all the same.
void setSize(uint8_t* header, uint32_t n);

// Byte 7 << 24 | bytes 4-6.
uint32_t timestamp32(const uint8_t* header);
void setTimestamp32(uint8_t* header, uint32_t t);

uint32_t streamId(const uint8_t* header);
// Stores the low 24 bits.
void setStreamId(uint8_t* header, uint32_t id);

// Clears bit 0x20 of byte 0 and answers it as 0 or 1.
uint8_t takeFilterFlag(uint8_t* header);
// Bit 0x40 of byte 0, as 0 or 1.
uint8_t highTypeBit(const uint8_t* header);

// Types 15, 16 and 17, whose payloads begin with a format byte.
bool isExTypeOf(uint8_t type);
bool isExType(const uint8_t* header);
// 8: audio, 9: video, 16 and 19: shared object, everything else: data.
int kindOfType(uint8_t type);
int kind(const uint8_t* header);
bool isSharedObject(const uint8_t* header);

// Payload byte 0 when the header's size and the valid length both allow it, else 0.
uint8_t firstPayloadByte(const uint8_t* header, const uint8_t* payload, uint32_t payloadLength);
// Audio (8): byte 0 & 0xF0, the sound format; video (9): byte 0 & 0x0F, the codec id; other
// types 0. A message of size 0 reads byte 0 as 0.
uint8_t codecOf(const uint8_t* header, const uint8_t* payload, uint32_t payloadLength);
// The bit of a codec in the codec masks of composites.
uint32_t audioCodecBit(uint8_t codec);
uint32_t videoCodecBit(uint8_t codec);
// For the user-control types 4 and 7: the 16-bit event type in payload bytes 0-1; 0 when the
// size or the valid length is below 2, and for other types.
uint16_t userControlEvent(const uint8_t* header, const uint8_t* payload, uint32_t payloadLength);

// Big-endian loads and stores of 16, 24 and 32 bits.
inline uint16_t load16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t load24(const uint8_t* p)
{
    return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
}
inline uint32_t load32(const uint8_t* p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline void store16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void store24(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 16);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v);
}
inline void store32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

} // namespace arheader
