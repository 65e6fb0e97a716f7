#include "util/platform/ArErrorText.h"

#include <cstring>

namespace arplatform {

std::string knownErrorText(int code)
{
    if (strerrorname_np(code) == nullptr)
        return std::string();
    char buf[256];
    // The GNU form: returns the text, which may or may not live in `buf`.
    const char* text = strerror_r(code, buf, sizeof buf);
    return text ? std::string(text) : std::string();
}

} // namespace arplatform
