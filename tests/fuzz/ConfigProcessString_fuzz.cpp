// Fuzzes the XML reader with arbitrary text, then checks that whatever it reads writes back as
// XML that it reads again, in both written forms.
#include "util/core/ArConfig.h"
#include "util/core/ArConfigBuffer.h"
#include "util/core/ArUtf8.h"

#include "FuzzQuiet.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    installQuietReporting();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Every byte string becomes some text, so the parser sees all of them.
    std::u16string text;
    ArUtf8::decodeLenient(reinterpret_cast<const char*>(data), static_cast<int64_t>(size), text);
    const ArConfigNodePtr root =
        ArConfig::processString(ArString(text.c_str(), static_cast<int64_t>(text.size())));
    if (!root)
        return 0;

    ArConfigBuffer buffer(256);
    if (!root->writeTo(buffer, 0))
        std::abort();
    const ArString written(buffer.data(), static_cast<int64_t>(buffer.length()));
    if (!ArConfig::processString(written))
        std::abort();
    if (!ArConfig::processString(root->toXmlString()))
        std::abort();
    return 0;
}
