#include "util/logsvc/QrvLogFiles.h"

#include "util/core/ArFileUtil.h"
#include "util/core/MessageIds.h"
#include "util/log/NTEventLogger.h"
#include "util/log/WarningMessage.h"
#include "util/logsvc/QrvLogFileName.h"
#include "util/thread/ArThreadUtils.h"

#include <cerrno>
#include <mutex>

#ifndef AR_PRODUCT_VERSION
#define AR_PRODUCT_VERSION "0.0.0"
#endif
#ifndef AR_BUILD_ID
#define AR_BUILD_ID "dev"
#endif

namespace {

constexpr int kLogCategory = 258;

void warn(const ArString& text)
{
    WarningMessage message(kLogCategory, msgid::kText, text);
    NTEventLogger::instance()->log(message, 2);
}

ArString combine(const ArString& folder, const ArString& name)
{
    ArString path;
    ArFileUtil::combinePath(folder, name, path, false, true);
    return path;
}

} // namespace

int QrvLogFiles::openWithRetry(const ArString& path, int flags, int retryNumber, int retrySleepMs,
                               int firstError)
{
    ArString text(arFormatted, u"Failed to open log file %S errno=%d", path.c_str(), firstError);
    if (retryNumber > 0)
        text += u" retrying";
    warn(text);
    for (int i = 0; i < retryNumber; ++i) {
        sleepMilliseconds(retrySleepMs);
        const int fd = ArFileUtil::open(path, flags, kMode);
        if (fd >= 0) {
            ArString recovered(u"Recovered log ");
            recovered += path;
            warn(recovered);
            return fd;
        }
    }
    return -1;
}

int QrvLogFiles::open(const ArString& path, int flags, int retryNumber, int retrySleepMs)
{
    const int fd = ArFileUtil::open(path, flags, kMode);
    return fd >= 0 ? fd : openWithRetry(path, flags, retryNumber, retrySleepMs, errno);
}

bool QrvLogFiles::writeAll(int fd, const std::string& bytes)
{
    if (bytes.empty())
        return true;
    return ArFileUtil::writeFully(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

const ArString& QrvLogFiles::versionLine(const ArString& terminator)
{
    static const ArString line = [&] {
        ArString l(u"#Version: 1.0");
        l += terminator;
        return l;
    }();
    return line;
}

const ArString& QrvLogFiles::softwareLine(const ArString& terminator)
{
    static const ArString line = [&] {
        ArString l(arFormatted, u"#Software: Norvex Media Server %s %s x64", AR_PRODUCT_VERSION, AR_BUILD_ID);
        l += terminator;
        return l;
    }();
    return line;
}

ArString QrvLogFiles::startDateLine(const ArString& date, const ArString& time, const ArString& terminator)
{
    ArString line(arFormatted, u"#Start-Date: %S %S", date.c_str(), time.c_str());
    line += terminator;
    return line;
}

ArString QrvLogFiles::endDateLine(const ArString& date, const ArString& time, const ArString& terminator)
{
    ArString line(arFormatted, u"#End-Date: %S %S", date.c_str(), time.c_str());
    line += terminator;
    return line;
}

ArString QrvLogFiles::rotateNumbered(const ArString& folder, const QrvLogFileName& name, const ArTime& now,
                                     int history, int& sequence)
{
    if (static_cast<unsigned>(history) <= static_cast<unsigned>(sequence))
        ArFileUtil::deleteFile(combine(folder, name.build(now, sequence - history)));
    ++sequence;
    return combine(folder, name.build(now, sequence));
}

bool QrvLogFiles::rotateRenaming(const ArString& folder, const QrvLogFileName& name, const ArTime& now,
                                 int history, ArString& path)
{
    path = combine(folder, name.build(now, 0));
    if (history <= 0)
        return true;
    ArString target = combine(folder, name.build(now, history));
    for (int i = history - 1; i >= 0; --i) {
        ArFileUtil::deleteFile(target);
        const ArString source = combine(folder, name.build(now, i));
        ArFileUtil::rename(source, target);
        target = source;
    }
    return !ArFileUtil::exists(path);
}
