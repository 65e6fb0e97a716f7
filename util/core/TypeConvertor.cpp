#include "util/core/TypeConvertor.h"

#include "util/core/ArReport.h"
#include "util/core/ArUtf8.h"
#include "util/core/MessageIds.h"
#include "util/core/StackWalker.h"

#include <string>

namespace typeconvertor {

void reportOverflow(int code)
{
    if (code == kNoOverflow)
        return;
    const char16_t* const sign = code == kNegativeOverflow ? u" Negative " : u" Positive ";
    const std::string trace = "Backtrace = " + wdx::util::getBacktrace(7, 3);
    std::u16string wideTrace;
    ArUtf8::decodeLenient(trace.data(), static_cast<int64_t>(trace.size()), wideTrace);
    const char16_t* const params[] = {sign, wideTrace.c_str()};
    arreport::event(arreport::EventKind::Warning, 258, msgid::kConversionOverflow, 2, params, 2);
    AR_CHECK_FAILED();
}

} // namespace typeconvertor
