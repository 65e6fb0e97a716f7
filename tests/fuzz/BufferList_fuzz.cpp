// Fuzzes the line reader: a byte stream cut into reads of random sizes, in blocks with random
// free tails, read as lines and body runs in a random order, against a plain reference that
// keeps the unconsumed bytes in one string.
//
// Input: one byte of settings (bit 0: CR required; bits 1-7: the maximum line length, 1-127,
// or 4096 for 0), then records of one control byte and up to 31 bytes of data: the low 5 bits
// are the read's length, bits 5-6 the block's spare bytes behind it, bit 7 a readBytes instead
// of line reads after it.
#include "util/core/ArBufferList.h"

#include "FuzzQuiet.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

struct Reference {
    std::string pending;
    uint32_t maxLineLength;
    bool crRequired;

    // The list's answer for the front of `pending`, and the line text when there is one.
    int32_t readLine(std::string& line)
    {
        const size_t examinable = std::min<size_t>(pending.size(), size_t{maxLineLength} + 1);
        for (size_t i = 0; i < examinable; ++i) {
            if (crRequired) {
                // CR LF only; a CR that is the last byte held (or may be) waits for the next.
                if (pending[i] == '\n')
                    return ArBufferList::kBadLineEnd;
                if (pending[i] != '\r' || i + 1 >= examinable)
                    continue;
                if (pending[i + 1] != '\n')
                    return ArBufferList::kBadLineEnd;
                ++i;
            } else if (pending[i] != '\n') {
                continue;
            }
            const size_t cut = i > 0 && pending[i - 1] == '\r' ? 2 : 1;
            line = pending.substr(0, i + 1 - cut);
            pending.erase(0, i + 1);
            return ArBufferList::kLine;
        }
        return pending.size() > size_t{maxLineLength} + 1 ? ArBufferList::kLineTooLong
                                                          : ArBufferList::kNoLine;
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    installQuietReporting();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool crRequired = data[0] & 1;
    const uint32_t maxLineLength = (data[0] >> 1) == 0 ? 4096 : data[0] >> 1;
    ArBufferList list(maxLineLength);
    Reference reference{std::string(), maxLineLength, crRequired};

    size_t at = 1;
    while (at < size) {
        const uint8_t control = data[at++];
        const size_t length = std::min<size_t>(control & 0x1F, size - at);
        const uint32_t spare = (control >> 5) & 3;
        ArMemoryPtr block(static_cast<uint32_t>(length + spare), nullptr);
        std::memcpy(block->data(), data + at, length);
        list.append(ArBuffer(block.get(), 0, static_cast<uint32_t>(length)));
        reference.pending.append(reinterpret_cast<const char*>(data + at), length);
        at += length;

        if (control & 0x80) {
            ArBuffer out;
            const int64_t maximum = (control & 0x1F) + 1;
            const int64_t n = list.readBytes(out, maximum);
            if (n < 0 || n > maximum || n != out.length() || (n == 0 && !reference.pending.empty()) ||
                reference.pending.compare(0, static_cast<size_t>(n),
                                          reinterpret_cast<const char*>(out.beginPtr()),
                                          static_cast<size_t>(n)) != 0)
                __builtin_trap();
            reference.pending.erase(0, static_cast<size_t>(n));
        } else {
            for (;;) {
                ArBuffer out;
                std::string expected;
                const int32_t result = list.readLine(out, crRequired);
                if (result != reference.readLine(expected))
                    __builtin_trap();
                if (result != ArBufferList::kLine)
                    break;
                if (expected.size() != out.length() ||
                    std::memcmp(expected.data(), out.beginPtr(), out.length()) != 0 || out.endPtr()[0] != 0)
                    __builtin_trap();
            }
        }
        if (list.byteCount() != static_cast<int64_t>(reference.pending.size()))
            __builtin_trap();
    }

    // What is left comes out whole through readBytes.
    std::string rest;
    ArBuffer out;
    while (list.readBytes(out, 1 << 20) > 0)
        rest.append(reinterpret_cast<const char*>(out.beginPtr()), out.length());
    if (rest != reference.pending || list.byteCount() != 0)
        __builtin_trap();
    return 0;
}
