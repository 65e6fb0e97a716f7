// Fuzzes the data parser's readers: the input is both the program and the data. Every read
// must stay inside the data, the position must never pass the length, and a failure must
// either throw ArBreakConnection (throw flag) or leave the parser failed at the end.
//
// Input: one byte of settings (bit 0: throw flag; bit 1: read through a message; bits 2-7:
// the number of operations, 0-63), that many operation bytes, then the data.
#include "shared_arserver/ArBreakConnection.h"
#include "shared_arserver/ArDataParser.h"
#include "shared_arserver/ArMessage.h"

#include "FuzzQuiet.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

bool inside(const uint8_t* p, uint32_t n, const uint8_t* data, uint32_t length)
{
    return p >= data && p + n <= data + length;
}

void run(ArDataParser& p, const uint8_t* ops, size_t opCount)
{
    const uint8_t* data = p.data();
    const uint32_t length = p.length();
    for (size_t i = 0; i < opCount; ++i) {
        const uint8_t op = ops[i];
        switch (op & 7) {
        case 0:
            p.readU8();
            break;
        case 1:
            p.readU16();
            break;
        case 2:
            p.readU32();
            break;
        case 3:
            p.readU64();
            p.readDouble();
            break;
        case 4: {
            char* text = p.readText((op & 8) != 0 ? ArDataParser::kShortText : ArDataParser::kLongText);
            const size_t n = std::strlen(text);
            if (n > length)
                __builtin_trap();
            delete[] text;
            break;
        }
        case 5: {
            uint32_t n = 0;
            const uint8_t* block =
                p.readBlock(n, (op & 8) != 0 ? ArDataParser::kShortText : ArDataParser::kLongText);
            if (n > 0 && !inside(block, n, data, length))
                __builtin_trap();
            break;
        }
        case 6: {
            const uint32_t n = op >> 3;
            const uint32_t before = p.position();
            uint8_t* bytes = p.readBytes(n, (op & 4) != 0);
            if (bytes != nullptr && (op & 4) == 0 && !inside(bytes, n, data, length))
                __builtin_trap();
            if (bytes != nullptr && (op & 4) != 0) {
                if (std::memcmp(bytes, data + before, n) != 0)
                    __builtin_trap();
                delete[] bytes;
            }
            break;
        }
        default:
            if (p.remaining() > 0)
                p.setPosition(p.position() + 1);
            break;
        }
        if (p.position() > p.length())
            __builtin_trap();
        if (p.isFailed() && p.position() != p.length())
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    installQuietReporting();
    // A folder that does not exist: failures never write a parse-log file.
    ArDataParser::setLogFolderForTest(ArString(u"/nonexistent-parse-log-folder"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size)
{
    if (size == 0)
        return 0;
    const bool throwOnError = (input[0] & 1) != 0;
    const bool viaMessage = (input[0] & 2) != 0;
    const size_t opCount = std::min<size_t>(input[0] >> 2, size - 1);
    const uint8_t* ops = input + 1;
    const uint8_t* data = ops + opCount;
    const size_t length = size - 1 - opCount;
    try {
        if (viaMessage) {
            ArMessagePtr m(new ArMessage(static_cast<int>(length), nullptr));
            m->write(data, static_cast<uint32_t>(length));
            m->setType(length > 0 ? data[0] : 0);
            ArDataParser p(m, throwOnError);
            run(p, ops, opCount);
        } else {
            ArDataParser p(data, static_cast<int>(length), throwOnError);
            run(p, ops, opCount);
        }
    } catch (const ArBreakConnection& e) {
        if (!throwOnError)
            __builtin_trap();
    }
    return 0;
}
