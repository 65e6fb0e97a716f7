#include "util/core/ArException.h"

#include "util/core/ArReport.h"

void arCheckFailedThrow(const char* file, int line)
{
    const std::u16string text = arreport::checkFailed(file, line, true);
    throw ArException(ArString(text.c_str(), static_cast<int64_t>(text.size())));
}
