// FixtureCatalogue: the test catalogue fixture.cat (built from tests/util/log/fixture.msg
// beside the test binary) and the ids of its texts.
#pragma once

#include "util/core/ArFileUtil.h"
#include "util/core/ArString.h"

#include <cstdint>

namespace fixture {

inline constexpr uint32_t kInformationFive = 0x40000005; // "information five"
inline constexpr uint32_t kWarningFive = 0x80000005;     // "warning five"
inline constexpr uint32_t kErrorFive = 0xC0000005;       // "error five"
inline constexpr uint32_t kValueCrLf = 0xC0000001;       // "Value %1 here\r\n"
inline constexpr uint32_t kCrLf = 0xC0000002;            // "\r\n"
inline constexpr uint32_t kACrLf = 0xC0000003;           // "a\r\n"
inline constexpr uint32_t kTwoCrLf = 0xC0000004;         // "\r\n\r\n"
inline constexpr uint32_t kALf = 0xC0000006;             // "a\n"
inline constexpr uint32_t kFour = 0xC0000007;            // "%1-%2-%3-%4"
inline constexpr uint32_t kCafe = 0xC0000008;            // "café" in UTF-8
inline constexpr uint32_t kRaw = 0xC0000009;             // "raw %1 and %% kept"
inline constexpr uint32_t kGot = 0xC000000A;             // "got %1"
inline constexpr uint32_t kUnknown = 0xC0000999;         // no text

inline ArString path()
{
    ArString dir;
    ArFileUtil::getExecutableDirectory(dir);
    return dir + u"/fixture.cat";
}

inline ArString missingPath()
{
    ArString dir;
    ArFileUtil::getExecutableDirectory(dir);
    return dir + u"/no-such-catalogue.cat";
}

} // namespace fixture
