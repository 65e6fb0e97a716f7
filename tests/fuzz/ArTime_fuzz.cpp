// The HTTP date readers on arbitrary bytes: the text ends at the first NUL and nothing may be
// read beyond it; no input may crash, over-read or throw.
#include "util/core/ArTime.h"
#include "util/core/ArUtf8.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A zone with daylight-saving rules, so that local-time conversions do real work.
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Exactly the bytes and a terminator, so that AddressSanitizer sees any read past the end.
    std::unique_ptr<char[]> text(new char[size + 1]);
    std::memcpy(text.get(), data, size);
    text[size] = 0;
    ArTime::parseHttpDate(text.get(), false);
    ArTime::parseHttpDate(text.get(), true);

    std::u16string wide;
    ArUtf8::decodeLenient(text.get(), static_cast<int64_t>(std::strlen(text.get())), wide);
    std::unique_ptr<char16_t[]> exact(new char16_t[wide.size() + 1]);
    std::memcpy(exact.get(), wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
    ArTime::parseDate(exact.get());
    return 0;
}
