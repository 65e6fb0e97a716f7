// QrvConfUtils: readers of the shared settings of Server.xml's ResourceLimits element (memory
// pools, threads, sockets, bounded integers) and scans of the configuration folders of
// adaptors, virtual hosts and applications.
//
// Pools: each pool has its own child element ("MessageCache", "SmallMemPool", "LargeMemPool",
// "SegmentsPool" for pool types 0 to 3) whose children set its limits. A missing element, or
// a missing or empty setting, keeps the default; settings out of range are corrected. A pool
// is not made when its element says enable="false" (any case) or MaxCacheUnits is 0; callers
// then work with unpooled units.
//
// Configuration is untrusted: every product is taken in 64 bits and saturated to 32, and
// ratios that do not read as numbers fall back like out-of-range ones.
//
// Thread, socket and integer settings are read through the process root's setting lookup
// (a null node means Server/ResourceLimits; the child named after the process type wins over
// the node's own child; empty texts count as absent), reached through the published root
// (IRoot); tests put a source of their own in its place. Bad or missing values never fail:
// each setting keeps its default.
//
// Folder scans work on "/" paths; a folder that cannot be listed gives false and nothing.
#pragma once

#include "util/core/ArConfigNode.h"
#include "util/core/ArMemory.h"
#include "util/core/ArPool.h"
#include "util/core/ArSegments.h"

#include <cstdint>
#include <list>
#include <map>

class QrvConfUtils {
public:
    // ---- Where settings come from ---------------------------------------------------------------

    // A test's stand-in for the root's side of the readers. A null function leaves that value to
    // the published root; without a root, a setting is the node's own child text (nothing for
    // a null node), the processor count is the machine's and there are no application
    // configurations.
    struct SettingSource {
        bool (*getConfigString)(const ArConfigNodePtr& node, const ArString& key, ArString& out) = nullptr;
        int (*getProcessorCount)() = nullptr;
        // The configuration folder of the loaded server configuration.
        ArString (*getConfigFolder)() = nullptr;
    };
    // Installs `source` and returns the previous one (tests put it back). Test-only.
    static SettingSource setSettingSource(const SettingSource& source);
    // The installed lookup (see SettingSource): out cleared first; true when out is not empty.
    static bool getConfigString(const ArConfigNodePtr& node, const ArString& key, ArString& out);
    // The installed processor count, at least 1.
    static int getProcessorCount();
    // The installed configuration folder, else the published root's; empty without either.
    static ArString getConfigFolder();

    // ---- Thread, socket and integer settings ---------------------------------------------------

    // Each pointer holds the caller's default on entry and the setting on return; pollThreads
    // may be null. With a node, each key below is applied when present and accepted (values by
    // toInt):
    //   MinIOThreads, MaxIOThreads, PollThreads (pollThreads not null): not 0;
    //   NumCRThreads: read only when *numCRThreads is not 0 on entry; not 0;
    //   MinConnectionThreads, MaxConnectionThreads (not 0), MaxConnectionQueueSize (not -1),
    //   ThreadPoolGC (above 0, minutes): read only when *minConnectionThreads is not 0 on entry;
    //   SocketTableSize: 0 or more; SocketOverflowBuckets: above 0.
    // Then, with or without a node: a negative thread count n (min/max IO, CR, min/max
    // connection) becomes |n| x processors (saturated to the int range; pollThreads is not
    // scaled); each minimum becomes at most its maximum; threadPoolGC is turned from minutes into
    // milliseconds (x 60000, saturated), the caller's default included.
    static void readThreadSettings(const ArConfigNodePtr& node, int* minIOThreads, int* maxIOThreads,
                                   int* numCRThreads, int* minConnectionThreads, int* maxConnectionThreads,
                                   int* maxConnectionQueueSize, int* threadPoolGC, int* socketTableSize,
                                   int* socketOverflowBuckets, int* pollThreads);

    // SocketSndBuf and SocketRcvBuf through readConfigIntRange with the caller's values as
    // defaults and the range 1 to 0x7FFFFFFF; DiffServ and DiffServMask with default 0 and the
    // range 0 to 255, stored as bytes.
    static void readSocketOptions(const ArConfigNodePtr& node, int* sndBuf, int* rcvBuf, uint8_t* diffServ,
                                  uint8_t* diffServMask);

    // The setting as an int when it is a whole decimal integer (an optional sign, digits, nothing
    // else: no white space) inside min..max; otherwise, or when absent, the default.
    static int readConfigIntRange(const ArConfigNodePtr& node, const char16_t* key, int defaultValue, int min,
                                  int max);

    // ---- Configuration folders -----------------------------------------------------------------

    // Appends the name of every folder directly in `dir`: once, or, with a non-empty list of
    // required files, once for each of those files that exists in it. False for an empty dir
    // or one that cannot be listed; otherwise whether `out` holds anything.
    static bool listSubfolders(const ArString& dir, std::list<ArString>& out,
                               const std::list<ArString>* requiredFiles);
    // Subfolders holding "Adaptor.xml".
    static bool listAdaptorFolders(const ArString& dir, std::list<ArString>& out);
    // Subfolders holding "Vhost.xml" or "Vhost.xml.disabled" (a folder with both: twice).
    static bool listVhostFolders(const ArString& dir, std::list<ArString>& out);
    // dir trimmed, "\" read as "/"; when it is a folder, each of its subfolder names maps to
    // dir (a name already in `apps` keeps its folder). Whether `apps` holds anything.
    static bool mapAppFolders(const ArString& dir, std::map<ArString, ArString>& apps);
    // Reads vhostDir's "Vhost.xml" (false when missing or unreadable), runs mapAppFolders on
    // each ";"-piece of its AppsDir (empty pieces skipped), then on vhostDir itself when
    // nothing was found. Whether `apps` holds anything.
    static bool readVhostApps(const ArString& vhostDir, std::map<ArString, ArString>& apps);
    // The configuration of an application, or of its vhost level:
    //  1. folder := configuration folder / vhost / dir, each joined refusing absolute names and
    //     ".." (refused: null); its "Application.xml" (unreadable: null) is the vhost level.
    //  2. Without appName: the vhost level. Else the application folder is the first AppsDir
    //     entry (trimmed, not empty) of the folder's "Vhost.xml" under which appName is a folder;
    //     none, and Proxy/Mode (default "Local", case ignored) is "Local": folder / appName.
    //     appName is joined refusing absolute names and ".." (refused: the vhost level).
    //  3. Not a folder, or its "Application.xml" unreadable: the vhost level. Otherwise
    //     adoptScriptEngineName on its root and on the root's Application child, and the merge of the vhost
    //     level with it (roots that do not merge: the vhost level).
    // Vhost.xml settings are read below its VHost element, or below its root without one.
    static ArConfigNodePtr loadApplicationConfig(const ArString& vhost, const ArString& dir,
                                                 const ArString& appName);
    // Every direct child of node named "JSEngine" is renamed "ScriptEngine". Null: nothing.
    static void adoptScriptEngineName(const ArConfigNodePtr& node);
    // Orders names by the decimal number before their first "_" (the whole name without one;
    // toInt, so no number reads 0): true when a's is smaller.
    static bool lessByNumberPrefix(const ArString& a, const ArString& b);

    // ---- Memory pools --------------------------------------------------------------------------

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

    // The message pool (type 0, element MessageCache) for the message class M. Made only when
    // the element is present: a configuration that names no message cache means unpooled
    // messages.
    template <class M>
    static void createMessagePool(const ArConfigNodePtr& resourceLimits, uint32_t type, ArPool<M>*& out)
    {
        const char16_t* name = poolElementName(type);
        if (name != nullptr && !ArConfigNodePtr(resourceLimits, ArString(name)))
            return;
        createPool(resourceLimits, type, out);
    }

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
