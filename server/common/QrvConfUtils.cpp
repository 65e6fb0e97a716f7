#include "server/common/QrvConfUtils.h"

#include "util/core/ArConfig.h"
#include "util/core/ArReport.h"

namespace {

// Reads the child `name` of `node` as an unsigned number; missing or empty keeps `value`.
void readUnsigned(const ArConfigNodePtr& node, const char16_t* name, uint32_t& value)
{
    ArConfigNodePtr(node, ArString(name)).getValue(value);
}

void readRatio(const ArConfigNodePtr& node, const char16_t* name, double& value)
{
    ArConfigNodePtr(node, ArString(name)).getValue(value);
}

// The ratio clamped to 0.1 … 0.9; a text that is no number (NaN) counts as too small.
float clampRatio(double value)
{
    if (!(value >= 0.1))
        return 0.1f;
    if (value > 0.9)
        return 0.9f;
    return static_cast<float>(value);
}

} // namespace

const char16_t* QrvConfUtils::poolElementName(uint32_t type)
{
    switch (type) {
    case arpool::kMessageCache:
        return u"MessageCache";
    case arpool::kSmallMemPool:
        return u"SmallMemPool";
    case arpool::kLargeMemPool:
        return u"LargeMemPool";
    case arpool::kSegmentsPool:
        return u"SegmentsPool";
    default:
        return nullptr;
    }
}

QrvConfUtils::PoolChoice QrvConfUtils::readPoolSettings(const ArConfigNodePtr& resourceLimits, uint32_t type,
                                                        PoolSettings& out)
{
    out = PoolSettings{};
    const char16_t* name = poolElementName(type);
    if (name == nullptr) {
        AR_CHECK_FAILED();
        return PoolChoice::None;
    }
    const ArConfigNodePtr node(resourceLimits, ArString(name));
    ArString enable;
    if (node && node->getAttribute(ArString(u"enable"), enable) && ArConfig::isWord(enable, u"false"))
        return PoolChoice::Disabled;

    uint32_t maxCacheUnits = 16384;
    uint32_t maxCacheSize = 10;
    uint32_t maxUnitSize = 16;
    uint32_t maxAge = 4096;
    uint32_t updateInterval = 1024;
    double freeRatio = 0.125;
    double globalRatio = 0.4;
    double freeMemoryRatio = 0.5;
    readUnsigned(node, u"MaxCacheUnits", maxCacheUnits);
    readUnsigned(node, u"MaxCacheSize", maxCacheSize);
    readUnsigned(node, u"MaxUnitSize", maxUnitSize);
    readUnsigned(node, u"MaxAge", maxAge);
    readUnsigned(node, u"UpdateInterval", updateInterval);
    readRatio(node, u"FreeRatio", freeRatio);
    readRatio(node, u"GlobalRatio", globalRatio);
    readRatio(node, u"FreeMemRatio", freeMemoryRatio);

    out.maxCacheUnits = maxCacheUnits;
    out.byteLimit = arpool::saturate32(uint64_t{maxCacheSize == 0 ? 1u : maxCacheSize} * 1024000u);
    out.maxUnitSize = arpool::saturate32(uint64_t{maxUnitSize == 0 ? 1u : maxUnitSize} * 1024u);
    out.maxAge = maxAge == 0 ? 1 : maxAge;
    out.updateInterval = updateInterval < 1024 ? 1024 : updateInterval;
    out.freeRatio = clampRatio(freeRatio);
    out.globalRatio = clampRatio(globalRatio);
    // Not clamped: a setting outside the sensible range means the default.
    out.freeMemoryRatio =
        freeMemoryRatio >= 0.1 && freeMemoryRatio <= 0.9 ? static_cast<float>(freeMemoryRatio) : 0.5f;
    return maxCacheUnits == 0 ? PoolChoice::None : PoolChoice::Make;
}

void QrvConfUtils::createMessagePool(const ArConfigNodePtr& resourceLimits, ArMessagePool*& out)
{
    if (!ArConfigNodePtr(resourceLimits, ArString(poolElementName(arpool::kMessageCache))))
        return;
    createPool(resourceLimits, arpool::kMessageCache, out);
}
