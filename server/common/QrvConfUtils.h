// QrvConfUtils: builds the server root's pools from the ResourceLimits element of Server.xml.
//
// Each pool has its own child element ("MessageCache", "SmallMemPool", "LargeMemPool",
// "SegmentsPool" for pool types 0 to 3) whose children set its limits. A missing element, or
// a missing or empty setting, keeps the default; settings out of range are corrected. A pool
// is not made when its element says enable="false" (any case) or MaxCacheUnits is 0; callers
// then work with unpooled units.
//
// Configuration is untrusted: every product is taken in 64 bits and saturated to 32, and
// ratios that do not read as numbers fall back like out-of-range ones.
#pragma once

#include "shared_arserver/ArMessage.h"
#include "util/core/ArConfigNode.h"
#include "util/core/ArMemory.h"
#include "util/core/ArPool.h"
#include "util/core/ArSegments.h"

#include <cstdint>

class QrvConfUtils {
public:
    // A pool's settings after the corrections, in the units the pool takes.
    struct PoolSettings {
        uint32_t maxCacheUnits = 16384;
        uint32_t byteLimit = 10 * 1024000; // MaxCacheSize × 1,024,000
        uint32_t maxUnitSize = 16 * 1024;  // MaxUnitSize × 1024
        uint32_t maxAge = 4096;            // kept, not used by the pool
        uint32_t updateInterval = 1024;    // at least 1024
        float freeRatio = 0.125f;          // 0.1 to 0.9
        float globalRatio = 0.4f;          // 0.1 to 0.9; kept, not used by the pool
        float freeMemoryRatio = 0.5f;      // 0.1 to 0.9, else 0.5
    };

    enum class PoolChoice {
        Make,     // make a pool with the settings
        Disabled, // enable="false": the output becomes null
        None,     // no pool, the output left as the caller set it (MaxCacheUnits 0, unknown type)
    };

    // The element name of a pool type; null for a type outside 0 to 3.
    static const char16_t* poolElementName(uint32_t type);

    // Reads the settings of pool `type` below `resourceLimits` (may be null: all defaults). An
    // unknown type is a failed check and gives None.
    static PoolChoice readPoolSettings(const ArConfigNodePtr& resourceLimits, uint32_t type,
                                       PoolSettings& out);

    // Makes the pool of `type` for units T into `out` as readPoolSettings decides (Disabled
    // stores null, None leaves `out` alone). The caller sets `out` to null first.
    template <class T>
    static void createPool(const ArConfigNodePtr& resourceLimits, uint32_t type, ArPool<T>*& out)
    {
        PoolSettings s;
        switch (readPoolSettings(resourceLimits, type, s)) {
        case PoolChoice::Make:
            out = new ArPool<T>(type, s.maxUnitSize, s.byteLimit, s.maxCacheUnits, s.freeRatio, s.globalRatio,
                                s.maxAge, s.updateInterval, s.freeMemoryRatio);
            break;
        case PoolChoice::Disabled:
            out = nullptr;
            break;
        case PoolChoice::None:
            break;
        }
    }

    // The message pool (type 0, "MessageCache"), made only when that element is present: a
    // process whose configuration names no message cache works with unpooled messages.
    static void createMessagePool(const ArConfigNodePtr& resourceLimits, ArMessagePool*& out);

    // The memory-block pools (types 1 and 2).
    static void createMemoryPool(const ArConfigNodePtr& resourceLimits, uint32_t type, ArMemoryPool*& out)
    {
        createPool(resourceLimits, type, out);
    }

    // The segment-table pool (type 3).
    static void createSegmentsPool(const ArConfigNodePtr& resourceLimits, uint32_t type, ArSegmentsPool*& out)
    {
        createPool(resourceLimits, type, out);
    }
};
