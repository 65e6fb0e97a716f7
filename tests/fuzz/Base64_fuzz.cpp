// Fuzz target: the Base64 decoder and the packed-identifier readers, which read texts from
// configuration files and peers. Decoding any text stays within it; what decodes encodes (in
// the standard alphabet) and decodes to the same bytes; encoding any bytes decodes back.
#include "tests/fuzz/FuzzQuiet.h"
#include "util/core/Base64.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool once = (installQuietReporting(), true);
    (void)once;
    const Base64 standard(true);
    const Base64 caret(false);
    const std::string text(reinterpret_cast<const char*>(data), size); // c_str() ends at the first NUL

    for (const Base64* codec : {&standard, &caret}) {
        int n = static_cast<int>(size % 7); // any hint must do
        const auto bytes = codec->decode(text.c_str(), &n);
        if (!bytes) {
            if (n != 0)
                __builtin_trap();
            continue;
        }
        if (n < 0 || static_cast<size_t>(n) > std::strlen(text.c_str()) || bytes[static_cast<size_t>(n)] != 0)
            __builtin_trap();
        // The caret alphabet's "^" does not decode, so only the standard text goes round.
        int m = n;
        const auto again = standard.encode(bytes.get(), &m);
        int k = m;
        const auto twice = again ? standard.decode(again.get(), &k) : nullptr;
        if (!twice || k != n || std::memcmp(twice.get(), bytes.get(), static_cast<size_t>(n)) != 0)
            __builtin_trap();
    }

    int m = static_cast<int>(size);
    const auto encoded = standard.encode(data, &m);
    int k = 0;
    const auto decoded = encoded ? standard.decode(encoded.get(), &k) : nullptr;
    if (!decoded || k != static_cast<int>(size) || (size > 0 && std::memcmp(decoded.get(), data, size) != 0))
        __builtin_trap();

    const ArStringA narrow(text.c_str());
    standard.decodeToString(narrow);
    unpackValue(narrow);
    uint16_t tag = 0;
    uint32_t value = 0;
    unpackTagged(narrow, tag, value);
    return 0;
}
