// FuzzQuiet: reporting-seam handlers that drop everything, so a fuzz run is not slowed or
// flooded by the warnings and traces that bad input legitimately causes.
#pragma once

#include "util/core/ArReport.h"

#include <string>

inline void installQuietReporting()
{
    arreport::Handlers h{};
    h.checkFailed = [](const char*, int, bool) { return std::u16string(u"check failed"); };
    h.trace = [](const char16_t*) {};
    h.event = [](arreport::EventKind, int, uint32_t, int, const char16_t* const*, int) {};
    arreport::installHandlers(h);
}
