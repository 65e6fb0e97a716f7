/*
 * Reads settings from configuration nodes, and finds, loads and merges the configuration files of
 * virtual hosts and their applications. Thread, socket and range settings go through
 * getConfigString, which asks an installed source first, then the root, then the node itself; pool
 * settings are read straight from their element's children. The folder listings share one
 * directory scan, and both the application map and the application loader work from the AppsDir
 * list of Vhost.xml. The only state kept here is three atomic function pointers, which
 * setSettingSource swaps and the getters consult on each call.
 */
#include "server/common/QrvConfUtils.h"

#include "server/ArServerConfig.h"
#include "server/common/IRoot.h"

#include "util/core/ArCharBuffer.h"
#include "util/core/ArConfig.h"
#include "util/core/ArFileUtil.h"
#include "util/core/ArReport.h"
#include "util/core/ArSysUtil.h"

#include <atomic>
#include <climits>
#include <dirent.h>
#include <vector>

namespace {

// Null in any of these means "use the root". Each reader loads the pointer once into a local and
// tests and calls that copy, so a swap on another thread cannot turn it null in between.
std::atomic<bool (*)(const ArConfigNodePtr&, const ArString&, ArString&)> g_lookup{nullptr};
std::atomic<int (*)()> g_processorCount{nullptr};
std::atomic<ArString (*)()> g_configFolder{nullptr};

int saturateInt(int64_t v)
{
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

// A negative thread count n means |n| per processor; 64 bits keep the product exact.
void scaleByProcessors(int* count, int processors)
{
    // With 8 processors -2 becomes 16, while zero and positive counts stay as they are. INT_MIN
    // ends at INT_MAX, since its negation alone is past the int range.
    if (count != nullptr && *count < 0)
        *count = saturateInt(-static_cast<int64_t>(*count) * processors);
}

// Reads `key` as an int into `*value` when the pointer is set, the key is present and
// `accept` takes the value.
template <class Accept>
void readCount(const ArConfigNodePtr& node, const char16_t* key, int* value, Accept accept)
{
    // A null pointer means the caller has no use for this setting.
    if (value == nullptr)
        return;
    ArString text;
    if (!QrvConfUtils::getConfigString(node, ArString(key), text))
        return;
    const int v = text.toInt();
    // A refused value leaves the caller's default in place; it is not clamped.
    if (accept(v))
        *value = v;
}

// A whole decimal integer in the int range: an optional sign, then digits only.
bool parseStrictInt(const ArString& text, int& out)
{
    const int n = text.length();
    int i = 0;
    bool negative = false;
    if (text.charAt(0) == u'-' || text.charAt(0) == u'+') {
        negative = text.charAt(0) == u'-';
        i = 1;
    }
    // Catches the empty text and a lone sign, which would otherwise pass the loop below and come
    // out as 0.
    if (i >= n)
        return false;
    int64_t v = 0;
    for (; i < n; ++i) {
        const char16_t c = text.charAt(i);
        if (c < u'0' || c > u'9')
            return false;
        v = v * 10 + (c - u'0');
        // Tested after each digit, so v stays small enough that the next multiplication cannot
        // overflow 64 bits, however long the text. One more than INT_MAX is let through because
        // "-2147483648" needs it; without the minus sign the range test below refuses it.
        if (v > int64_t{INT_MAX} + 1)
            return false;
    }
    if (negative)
        v = -v;
    if (v > INT_MAX || v < INT_MIN)
        return false;
    out = static_cast<int>(v);
    return true;
}

// The names of the entries of `dir` other than "." and ".." that are folders (links to
// folders included). False when the folder cannot be listed. Names that are not UTF-8 are
// skipped: no path of ours can spell them.
bool listFolderNames(const ArString& dir, std::vector<ArString>& names)
{
    const ArStringA narrow = dir.toUTF8();
    DIR* d = ::opendir(narrow.c_str());
    if (d == nullptr)
        return false;
    // readdir promises no order, and the names are kept as they come, so the callers' lists are
    // unsorted.
    while (const dirent* e = ::readdir(d)) {
        const char* name = e->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        const ArString wide = ArString::fromOEM(ArCharBuffer(name));
        if (wide.isEmpty())
            continue;
        ArString path;
        if (ArFileUtil::combinePath(dir, wide, path) && ArFileUtil::isDirectory(path))
            names.push_back(wide);
    }
    ::closedir(d);
    return true;
}

// A Vhost.xml setting: below the VHost element, or below the root when there is none.
ArConfigNodePtr vhostSetting(const ArConfigNodePtr& root, const char16_t* path)
{
    const ArConfigNodePtr vhost(root, ArString(u"VHost"));
    return ArConfig::findPath(vhost ? vhost : root, ArString(path));
}

// The ";"-separated pieces of `text`, trimmed, empty ones dropped.
std::vector<ArString> splitList(const ArString& text)
{
    std::vector<ArString> pieces;
    int start = 0;
    for (int i = 0; i <= text.length(); ++i) {
        // The end of the text counts as a last separator: "/a; ;/b" gives "/a" and "/b", the blank
        // piece being empty once trimmed.
        if (i == text.length() || text.charAt(i) == u';') {
            ArString piece = text.mid(start, i - start);
            piece.trim();
            if (!piece.isEmpty())
                pieces.push_back(piece);
            start = i + 1;
        }
    }
    return pieces;
}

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
    // Written as a negation on purpose: every comparison with NaN is false, so `value < 0.1` would
    // let a NaN through to the cast at the end.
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

// Fills `out` from the pool's element, starting from the values preset below. It is reset first,
// so an unknown type and a disabled pool both leave it at the struct's own defaults. A
// MaxCacheUnits of 0 also answers None, but only after `out` has been filled.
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
    // Only the word "false" disables a pool. A missing element or attribute goes on with the
    // presets, and as their MaxCacheUnits is 16384 the pool is then made.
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
    // The factor is applied in 64 bits and only then brought down to 32: a setting of 5000 gives
    // 5,120,000,000, which a 32-bit product would wrap. The preset 10 gives 10,240,000 bytes, and
    // 0 counts as 1.
    out.byteLimit = arpool::saturate32(uint64_t{maxCacheSize == 0 ? 1u : maxCacheSize} * 1024000u);
    out.maxUnitSize = arpool::saturate32(uint64_t{maxUnitSize == 0 ? 1u : maxUnitSize} * 1024u);
    out.maxAge = maxAge == 0 ? 1 : maxAge;
    out.updateInterval = updateInterval < 1024 ? 1024 : updateInterval;
    // These two move to the nearest bound: 0.95 becomes 0.9. The same 0.95 in FreeMemRatio falls
    // back to 0.5 instead.
    out.freeRatio = clampRatio(freeRatio);
    out.globalRatio = clampRatio(globalRatio);
    // Not clamped: a setting outside the sensible range means the default.
    out.freeMemoryRatio =
        freeMemoryRatio >= 0.1 && freeMemoryRatio <= 0.9 ? static_cast<float>(freeMemoryRatio) : 0.5f;
    return maxCacheUnits == 0 ? PoolChoice::None : PoolChoice::Make;
}

// Returns the previous source, so passing that back restores it. The three pointers are exchanged
// one after another, not as a set: a thread reading meanwhile can meet the new lookup with the old
// processor count.
QrvConfUtils::SettingSource QrvConfUtils::setSettingSource(const SettingSource& source)
{
    SettingSource previous;
    previous.getConfigString = g_lookup.exchange(source.getConfigString);
    previous.getProcessorCount = g_processorCount.exchange(source.getProcessorCount);
    previous.getConfigFolder = g_configFolder.exchange(source.getConfigFolder);
    return previous;
}

ArString QrvConfUtils::getConfigFolder()
{
    // An empty result means there is neither a source nor a root; loadApplicationConfig then loads
    // nothing.
    if (const auto folderOf = g_configFolder.load())
        return folderOf();
    if (IRoot* root = qrvRoot())
        return root->getServerConfig().getConfigFolder();
    return ArString();
}

bool QrvConfUtils::getConfigString(const ArConfigNodePtr& node, const ArString& key, ArString& out)
{
    // Cleared before any lookup, so a caller that reuses one string cannot see an earlier key's
    // text when this key is missing.
    out.clear();
    if (const auto lookup = g_lookup.load())
        return lookup(node, key, out);
    if (IRoot* root = qrvRoot())
        return root->getConfigString(node, key, out);
    // Without a root just the node's own child is read; the override by process type is the root's
    // work and does not apply here.
    ArConfigNodePtr(node, key).getValue(out);
    return !out.isEmpty();
}

int QrvConfUtils::getProcessorCount()
{
    const auto count = g_processorCount.load();
    IRoot* root = qrvRoot();
    const int n = count != nullptr  ? count()
                  : root != nullptr ? root->getProcessorCount()
                                    : ArSysUtil::getNumberOfProcessors();
    // Callers multiply by this number, so a source that reports 0 or less must not turn a
    // per-processor thread count into none.
    return n > 0 ? n : 1;
}

// The pointers carry the defaults in and the results out. The order matters: values are read
// first, negative ones are then scaled by the processor count, and only after that is each minimum
// held to its maximum, because a raw -1 compares below any positive maximum whatever it scales to.
void QrvConfUtils::readThreadSettings(const ArConfigNodePtr& node, int* minIOThreads, int* maxIOThreads,
                                      int* numCRThreads, int* minConnectionThreads, int* maxConnectionThreads,
                                      int* maxConnectionQueueSize, int* threadPoolGC, int* socketTableSize,
                                      int* socketOverflowBuckets, int* pollThreads)
{
    const auto notZero = [](int v) { return v != 0; };
    // Without a node only the reading is skipped: the caller's defaults are still scaled, limited
    // and converted below.
    if (node) {
        readCount(node, u"MinIOThreads", minIOThreads, notZero);
        readCount(node, u"MaxIOThreads", maxIOThreads, notZero);
        readCount(node, u"PollThreads", pollThreads, notZero);
        // A default of 0 means the caller does without these threads, and the file cannot switch
        // them on.
        if (numCRThreads != nullptr && *numCRThreads != 0)
            readCount(node, u"NumCRThreads", numCRThreads, notZero);
        // The minimum's default governs the whole group: when it is 0 or its pointer null, the
        // maximum, the queue size and ThreadPoolGC are not read either.
        if (minConnectionThreads != nullptr && *minConnectionThreads != 0) {
            readCount(node, u"MinConnectionThreads", minConnectionThreads, notZero);
            readCount(node, u"MaxConnectionThreads", maxConnectionThreads, notZero);
            // Just -1 is refused here, so 0 is a valid queue size, unlike the thread counts, where
            // 0 keeps the default.
            readCount(node, u"MaxConnectionQueueSize", maxConnectionQueueSize, [](int v) { return v != -1; });
            readCount(node, u"ThreadPoolGC", threadPoolGC, [](int v) { return v > 0; });
        }
        readCount(node, u"SocketTableSize", socketTableSize, [](int v) { return v >= 0; });
        readCount(node, u"SocketOverflowBuckets", socketOverflowBuckets, [](int v) { return v > 0; });
    }
    const int processors = getProcessorCount();
    for (int* count : {minIOThreads, maxIOThreads, numCRThreads, minConnectionThreads, maxConnectionThreads})
        scaleByProcessors(count, processors);
    // The minimum gives way, not the maximum: -1 and 4 on 8 processors become 8 and 4, then 4 and
    // 4.
    if (minIOThreads != nullptr && maxIOThreads != nullptr && *minIOThreads > *maxIOThreads)
        *minIOThreads = *maxIOThreads;
    if (minConnectionThreads != nullptr && maxConnectionThreads != nullptr &&
        *minConnectionThreads > *maxConnectionThreads)
        *minConnectionThreads = *maxConnectionThreads;
    // Applied to the default as well, so the caller passes it in the file's unit: 20 comes out as
    // 1200000. A second call on the same variable would multiply again.
    if (threadPoolGC != nullptr)
        *threadPoolGC = saturateInt(int64_t{*threadPoolGC} * 60000);
}

void QrvConfUtils::readSocketOptions(const ArConfigNodePtr& node, int* sndBuf, int* rcvBuf, uint8_t* diffServ,
                                     uint8_t* diffServMask)
{
    // The buffer sizes keep the caller's value when the setting is missing or out of range. The
    // two DiffServ bytes fall back to 0 instead, whatever the caller had in them.
    if (sndBuf != nullptr)
        *sndBuf = readConfigIntRange(node, u"SocketSndBuf", *sndBuf, 1, 0x7FFFFFFF);
    if (rcvBuf != nullptr)
        *rcvBuf = readConfigIntRange(node, u"SocketRcvBuf", *rcvBuf, 1, 0x7FFFFFFF);
    // The 0 to 255 range is what makes the narrowing cast lossless.
    if (diffServ != nullptr)
        *diffServ = static_cast<uint8_t>(readConfigIntRange(node, u"DiffServ", 0, 0, 255));
    if (diffServMask != nullptr)
        *diffServMask = static_cast<uint8_t>(readConfigIntRange(node, u"DiffServMask", 0, 0, 255));
}

int QrvConfUtils::readConfigIntRange(const ArConfigNodePtr& node, const char16_t* key, int defaultValue,
                                     int min, int max)
{
    ArString text;
    int value = 0;
    // The parse is strict: "8192k" gives the default, not 8192, and so does a number too large for
    // an int.
    if (key == nullptr || !getConfigString(node, ArString(key), text) || !parseStrictInt(text, value))
        return defaultValue;
    return value < min || value > max ? defaultValue : value;
}

// Names are added behind those already in `out`, and the result tells whether the list as a whole
// holds anything, so a caller asking about this folder alone passes an empty list.
bool QrvConfUtils::listSubfolders(const ArString& dir, std::list<ArString>& out,
                                  const std::list<ArString>* requiredFiles)
{
    if (dir.isEmpty())
        return false;
    std::vector<ArString> names;
    if (!listFolderNames(dir, names))
        return false;
    for (const ArString& name : names) {
        // With no files required each subfolder counts.
        if (requiredFiles == nullptr || requiredFiles->empty()) {
            out.push_back(name);
            continue;
        }
        ArString folder;
        ArFileUtil::combinePath(dir, name, folder);
        // One of the files is enough for a folder to count; the name is added for each file found.
        for (const ArString& file : *requiredFiles) {
            ArString path;
            if (ArFileUtil::combinePath(folder, file, path) && ArFileUtil::exists(path))
                out.push_back(name);
        }
    }
    return !out.empty();
}

bool QrvConfUtils::listAdaptorFolders(const ArString& dir, std::list<ArString>& out)
{
    const std::list<ArString> required{ArString(u"Adaptor.xml")};
    return listSubfolders(dir, out, &required);
}

bool QrvConfUtils::listVhostFolders(const ArString& dir, std::list<ArString>& out)
{
    // The second name keeps a virtual host in the list while its configuration file is renamed to
    // the disabled form.
    const std::list<ArString> required{ArString(u"Vhost.xml"), ArString(u"Vhost.xml.disabled")};
    return listSubfolders(dir, out, &required);
}

bool QrvConfUtils::mapAppFolders(const ArString& dir, std::map<ArString, ArString>& apps)
{
    ArString folder = dir;
    folder.trim();
    ArFileUtil::normalizeSeparators(folder);
    std::vector<ArString> names;
    if (!folder.isEmpty() && ArFileUtil::isDirectory(folder) && listFolderNames(folder, names)) {
        // The value is the folder that holds the application, not the application's own path.
        // emplace leaves an existing key alone, so when two folders have an application of the
        // same name, the one mapped first wins.
        for (const ArString& name : names)
            apps.emplace(name, folder);
    }
    return !apps.empty();
}

bool QrvConfUtils::readVhostApps(const ArString& vhostDir, std::map<ArString, ArString>& apps)
{
    ArString path;
    if (!ArFileUtil::combinePath(vhostDir, ArString(u"Vhost.xml"), path))
        return false;
    const ArConfigNodePtr root = ArConfig::processFile(path, true);
    if (!root)
        return false;
    ArString list;
    // A missing AppsDir leaves the list empty, which leads to the fallback below.
    vhostSetting(root, u"AppsDir").getValue(list);
    for (const ArString& piece : splitList(list))
        mapAppFolders(piece, apps);
    // Only when nothing is mapped do the subfolders of the virtual host's own folder count as its
    // applications. Entries the caller already had in `apps` suppress this too.
    if (apps.empty())
        mapAppFolders(vhostDir, apps);
    return !apps.empty();
}

// Loads Application.xml of the virtual host and lays the application's own file over it. Null
// comes back when there is no configuration folder, a path is refused or the virtual host's file
// cannot be loaded; once that file is there, whatever fails later falls back to it alone.
ArConfigNodePtr QrvConfUtils::loadApplicationConfig(const ArString& vhost, const ArString& dir,
                                                    const ArString& appName)
{
    const ArString configFolder = getConfigFolder();
    if (configFolder.isEmpty())
        return ArConfigNodePtr();
    // Names come from requests and other processes: none may lead outside the configuration
    // folder.
    ArString vhostPart, folder, file;
    if (!ArFileUtil::combinePath(configFolder, vhost, vhostPart) ||
        !ArFileUtil::combinePath(vhostPart, dir, folder) ||
        !ArFileUtil::combinePath(folder, ArString(u"Application.xml"), file))
        return ArConfigNodePtr();
    const ArConfigNodePtr vhostLevel = ArConfig::processFile(file, true);
    if (!vhostLevel || appName.isEmpty())
        return vhostLevel;

    // "Local" is preset, so a Vhost.xml without Proxy/Mode, or none at all, allows the fallback to
    // the virtual host's folder below.
    ArString vhostFile, mode(u"Local"), list;
    ArFileUtil::combinePath(folder, ArString(u"Vhost.xml"), vhostFile);
    const ArConfigNodePtr vhostConfig = ArConfig::processFile(vhostFile, true);
    vhostSetting(vhostConfig, u"Proxy/Mode").getValue(mode);
    vhostSetting(vhostConfig, u"AppsDir").getValue(list);

    ArString appFolder;
    for (const ArString& entry : splitList(list)) {
        ArString candidate;
        // A refused combination ends the whole search, while a folder that merely does not exist
        // moves on to the next entry. The first existing one wins, in AppsDir order.
        if (!ArFileUtil::combinePath(entry, appName, candidate))
            return vhostLevel;
        if (ArFileUtil::isDirectory(candidate)) {
            appFolder = candidate;
            break;
        }
    }
    if (appFolder.isEmpty()) {
        mode.trim();
        // Only in Local mode may the application sit right below the virtual host's folder. In any
        // other mode an application not found through AppsDir gets the virtual host's settings
        // alone.
        if (!mode.equalsIgnoreCase(u"Local") || !ArFileUtil::combinePath(folder, appName, appFolder) ||
            !ArFileUtil::isDirectory(appFolder))
            return vhostLevel;
    }
    ArString appFile;
    ArFileUtil::combinePath(appFolder, ArString(u"Application.xml"), appFile);
    const ArConfigNodePtr appLevel = ArConfig::processFile(appFile, true);
    if (!appLevel)
        return vhostLevel;
    // The engine element sits below the Application element in the family's files.
    adoptScriptEngineName(appLevel);
    // Both renames come before the merge, so the merged tree receives the element under the name
    // ScriptEngine.
    adoptScriptEngineName(ArConfigNodePtr(appLevel, ArString(u"Application")));
    const ArConfigNodePtr merged = ArConfig::merge(vhostLevel, appLevel, ArConfig::kMergeReplace);
    return merged ? merged : vhostLevel;
}

void QrvConfUtils::adoptScriptEngineName(const ArConfigNodePtr& node)
{
    // The Application element may be missing, in which case there is nothing to rename.
    if (!node)
        return;
    // Reaches direct children only, which is why the loader calls this for the file's root and for
    // its Application element separately.
    for (ArConfigNode* child : node->getChildren(ArString(u"JSEngine")))
        child->setName(ArString(u"ScriptEngine"));
}

// Orders by the number before the first underscore, so "2_b" comes before "10_a", where text order
// would reverse them. Names with equal numbers are equivalent: sorting needs a stable sort to keep
// their order, and an ordered set or map using this would keep just one of them.
bool QrvConfUtils::lessByNumberPrefix(const ArString& a, const ArString& b)
{
    const auto number = [](const ArString& name) {
        const int bar = name.find(u'_');
        return (bar >= 0 ? name.left(bar) : name).toInt();
    };
    return number(a) < number(b);
}
