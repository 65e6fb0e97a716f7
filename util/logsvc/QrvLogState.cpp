#include "util/logsvc/QrvLogState.h"

#include "util/core/ArFdHolder.h"
#include "util/core/ArFileUtil.h"
#include "util/core/ArNumberRead.h"

#include <cstdio>
#include <fcntl.h>
#include <vector>

namespace {

constexpr mode_t kMode = 0640;

} // namespace

void QrvLogState::reset()
{
    *this = QrvLogState();
}

std::string QrvLogState::encode() const
{
    const ArString text(arFormatted, u"%f\n%S\n%S\n%S\n%u\n", nextRotation, pattern.c_str(),
                        currentName.c_str(), dateKey.c_str(), static_cast<unsigned>(sequence));
    return text.toUTF8().c_str();
}

bool QrvLogState::decode(const char* bytes, size_t length)
{
    reset();
    if (length > static_cast<size_t>(kMaxBytes))
        length = kMaxBytes;
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i <= length; ++i) {
        if (i < length && bytes[i] != '\n')
            continue;
        size_t end = i;
        if (end > start && bytes[end - 1] == '\r')
            --end;
        if (end > start)
            lines.emplace_back(bytes + start, end - start);
        start = i + 1;
    }
    if (lines.empty())
        return false;
    nextRotation = arAtof(lines[0].c_str());
    if (lines.size() > 1)
        pattern = ArString(lines[1]);
    if (lines.size() > 2)
        currentName = ArString(lines[2]);
    if (lines.size() > 3)
        dateKey = ArString(lines[3]);
    if (lines.size() > 4)
        sequence = arAtoi(lines[4].c_str());
    if (ArFileUtil::isAbsolutePath(currentName) || !ArFileUtil::hasNoDotDot(currentName)) {
        reset();
        return false;
    }
    return true;
}

bool QrvLogState::read(const ArString& path)
{
    reset();
    ArFdHolder fd(ArFileUtil::open(path, O_RDWR | O_CREAT, kMode));
    if (fd.get() < 0)
        return false;
    char buffer[kMaxBytes];
    const ssize_t n = ArFileUtil::readFully(fd.get(), buffer, sizeof buffer);
    if (n <= 0)
        return false;
    return decode(buffer, static_cast<size_t>(n));
}

bool QrvLogState::write(const ArString& path) const
{
    ArFdHolder fd(ArFileUtil::open(path, O_WRONLY | O_CREAT | O_TRUNC, kMode));
    if (fd.get() < 0)
        return false;
    const std::string bytes = encode();
    return ArFileUtil::writeFully(fd.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}
