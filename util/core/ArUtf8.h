// ArUtf8: the one UTF-8 coder between UTF-16 code units and bytes.
//
// Code units are treated one by one (UCS-2): a surrogate unit is encoded on its own as three
// bytes and decoding never yields more than 16 bits; four-byte sequences, overlong forms, lone
// continuation bytes and cut sequences fail.
#pragma once

#include <cstdint>
#include <string>

struct ArUtf8 {
    // Largest byte or unit count the coder accepts.
    static constexpr int64_t kMaxCount = 2147483646;

    // Bytes one unit takes (1 to 3).
    static int unitBytes(char16_t u) { return u < 0x80 ? 1 : u < 0x800 ? 2 : 3; }

    // Writes the bytes of one unit to `out` (room for 3) and returns their count.
    static int encodeUnit(char16_t u, char* out);

    // Encodes units up to the terminator into `out` of `outSize` bytes, terminator included.
    // Stops and fails when fewer than 6 bytes of room remain before the terminator (so callers
    // size the output as length * 6 + 1). Returns the bytes written including the terminator,
    // 0 on failure. With outSize 0 nothing is written and the result is the needed count + 1.
    static int encode(const char16_t* text, char* out, int outSize);

    // Decodes one sequence starting at `p` with `room` bytes left (room >= 1). Returns the bytes
    // consumed (1 to 3) and stores the unit, or 0 when the sequence is invalid.
    static int decodeSequence(const unsigned char* p, int64_t room, char16_t* unit);

    // Decodes exactly `count` bytes into `out` of `outUnits` units, terminator included. Zero
    // bytes inside the count are decoded as zero units. Returns the units written including the
    // terminator (1 for an empty text), 0 on failure. With outUnits 0 nothing is written and the
    // result is the needed count + 1 (measuring mode; it reads lead bytes only and never past
    // `count`). Counts above kMaxCount are failed checks.
    static int decode(const char* bytes, int64_t count, char16_t* out, int64_t outUnits);

    // The UTF-8 error report: at trace level 4, one trace line "Error during UTF-8
    // conversion!!! <count>: " followed by each byte in hex (sign-extended) and a space.
    static void reportError(const char* bytes, int64_t count);

    // Lenient decode for display: valid sequences decode, any other byte becomes the unit of
    // the same value. Appends to `out`; never fails.
    static void decodeLenient(const char* bytes, int64_t count, std::u16string& out);

    // UTF-8 of `text` up to its terminator, for system calls and stderr (never fails: units are
    // encoded one by one).
    static std::string toStd(const char16_t* text);
};
