#include "server/common/QrvCoreMap.h"

#include "server/common/IRoot.h"
#include "server/common/QrvConfUtils.h"
#include "util/core/ArConfig.h"
#include "util/core/ArFileUtil.h"
#include "util/core/ArReport.h"
#include "util/core/ArTime.h"
#include "util/core/MessageIds.h"
#include "util/thread/ScopedMutexLock.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

namespace {

constexpr int kGeneralCategory = 258;
constexpr int kCoreCategory = 269;
// The process type whose processes report the setting corrections.
constexpr int kReportingProcessType = 3;

const char16_t* const kScopeNames[] = {u"0 (unknown)", u"1 (unknown)", u"inst", u"app", u"vhost", u"adaptor"};

std::atomic<double (*)()> g_now{nullptr};
std::atomic<int64_t (*)()> g_tickMs{nullptr};
std::atomic<int (*)()> g_processType{nullptr};

double nowSeconds()
{
    if (const auto f = g_now.load())
        return f();
    return ArTime::now().seconds();
}

int64_t tickMs()
{
    if (const auto f = g_tickMs.load())
        return f();
    return arGetTickMs();
}

int processType()
{
    if (const auto f = g_processType.load())
        return f();
    IRoot* root = qrvRoot();
    return root ? root->getProcessType() : 0;
}

char16_t foldAscii(char16_t u) { return u >= u'A' && u <= u'Z' ? static_cast<char16_t>(u + 32) : u; }

int compareAscii(const ArString& a, const ArString& b)
{
    const char16_t* p = a.c_str();
    const char16_t* q = b.c_str();
    for (;; ++p, ++q) {
        const int ca = foldAscii(*p), cb = foldAscii(*q);
        if (ca != cb || ca == 0)
            return ca - cb;
    }
}

bool equalsAscii(const ArString& a, const ArString& b) { return compareAscii(a, b) == 0; }

bool isOneOf(const ArString& text, std::initializer_list<const char16_t*> names)
{
    for (const char16_t* n : names)
        if (equalsAscii(text, ArString(n)))
            return true;
    return false;
}

ArString trimmed(const ArString& text)
{
    ArString out(text);
    out.trimTrailingSlashes();
    return out;
}

ArString fullKey(const ArString& vhost, const ArString& app, const ArString& inst, const ArString& tag)
{
    return vhost + u":" + app + u"|" + inst + u">" + tag;
}

bool tracing() { return arreport::verboseLevel() == 4; }

void traceLine(const ArString& text) { arreport::trace(text.c_str()); }

// "CoreProcess Info[<ms>] <message> @<file>:<line>" as an information event.
void postInfo(const ArString& message, const char* file, int line)
{
    const ArString text = ArString(u"CoreProcess Info[") + ArString::fromInt64(tickMs()) + u"] " + message + u" @" +
                          ArString(file) + u":" + ArString::fromInt(line);
    const char16_t* params[1] = {text.c_str()};
    arreport::event(arreport::EventKind::Information, kGeneralCategory, msgid::kText, arreport::kReport, params, 1);
}

#define CORE_INFO(message) postInfo((message), __FILE__, __LINE__)

void postWarning(uint32_t id, const ArString& setting, const ArString& value, const ArString& text)
{
    if (processType() != kReportingProcessType)
        return;
    const char16_t* params[3] = {setting.c_str(), value.c_str(), text.c_str()};
    arreport::event(arreport::EventKind::Warning, kCoreCategory, id, arreport::kReport, params, 3);
}

int readScope(const ArString& text)
{
    if (equalsAscii(text, ArString(u"adaptor")))
        return 5;
    if (equalsAscii(text, ArString(u"vhost")))
        return 4;
    if (isOneOf(text, {u"app", u"application"}))
        return 3;
    if (isOneOf(text, {u"inst", u"instance"}))
        return 2;
    return 4;
}

int readDistribution(const ArString& text)
{
    if (isOneOf(text, {u"vhosts", u"vhost"}))
        return 4;
    if (isOneOf(text, {u"apps", u"app", u"applications", u"application"}))
        return 3;
    if (isOneOf(text, {u"insts", u"inst", u"instances", u"instance"}))
        return 2;
    if (isOneOf(text, {u"clients", u"client"}))
        return 1;
    return 0;
}

// The text of a tag before and after its first "_".
ArString tagGeneration(const ArString& tag)
{
    const int bar = tag.find(u'_');
    return bar >= 0 ? tag.left(bar) : tag;
}

ArString tagRest(const ArString& tag)
{
    const int bar = tag.find(u'_');
    return bar >= 0 ? tag.mid(bar + 1) : ArString();
}

} // namespace

bool QrvCoreMap::AsciiLess::operator()(const ArString& a, const ArString& b) const { return compareAscii(a, b) < 0; }

QrvCoreMap::TestSeams QrvCoreMap::setTestSeams(const TestSeams& seams)
{
    TestSeams previous;
    previous.now = g_now.exchange(seams.now);
    previous.tickMs = g_tickMs.exchange(seams.tickMs);
    previous.processType = g_processType.exchange(seams.processType);
    return previous;
}

QrvCoreMap::QrvCoreMap(const ArString& adaptor, bool adaptorScopeIsVhost)
    : m_adaptor(trimmed(adaptor)), m_startTime(nowSeconds()), m_adaptorScopeIsVhost(adaptorScopeIsVhost)
{
}

QrvCoreMap::~QrvCoreMap() = default;

// ---- settings, keys and tags --------------------------------------------------------------------

bool QrvCoreMap::readProcessSettings(const ArString& vhost, const ArString& app, ProcessSettings& out)
{
    ScopedMutexLock guard(&m_mutex);
    return readSettingsLocked(trimmed(vhost), trimmed(app), out);
}

bool QrvCoreMap::readSettingsLocked(const ArString& vhost, const ArString& app, ProcessSettings& out)
{
    const ArString cacheKey = vhost + u":" + app;
    const auto cached = m_settings.find(cacheKey);
    if (cached != m_settings.end()) {
        out = cached->second;
        return true;
    }
    ProcessSettings s;
    if (equalsAscii(app, ArString(u"registry"))) {
        s.scope = 3;
        s.distribution = 0;
        m_settings.emplace(cacheKey, s);
        out = s;
        return true;
    }
    const ArConfigNodePtr config = QrvConfUtils::loadApplicationConfig(
        m_adaptor, vhost.isEmpty() ? ArString(u"_defaultVHost_") : vhost, app);
    if (!config)
        return false;
    // The settings sit below the Application element in the family's files.
    const ArConfigNodePtr application(config, ArString(u"Application"));
    const ArConfigNodePtr root = application ? application : config;

    ArString scopeText, distributionText, numprocsText(u"3");
    ArConfig::findPath(root, ArString(u"Process/Scope")).getValue(scopeText);
    const ArConfigNodePtr distribute = ArConfig::findPath(root, ArString(u"Process/Distribute"));
    distribute.getValue(distributionText);
    distribute.getAttribute(ArString(u"numprocs"), numprocsText);
    scopeText.trim();
    distributionText.trim();

    s.scope = readScope(scopeText);
    if (m_adaptorScopeIsVhost && s.scope == 5)
        s.scope = 4;
    s.distribution = readDistribution(distributionText);
    if (s.distribution >= s.scope) {
        s.distribution = 0;
        postWarning(msgid::kDistributionCorrected, ArString(u"Application/Process/Distribute"), distributionText,
                    ArString(u"default") + u" to be compatible with " + kScopeNames[s.scope] + u".");
    }
    s.numprocs = numprocsText.toInt();
    ArConfig::findPath(root, ArString(u"Process/LifeTime/RollOver")).getValue(s.rollOverPeriod);
    ArConfig::findPath(root, ArString(u"Process/LifeTime/MaxCores")).getValue(s.maxCores);
    if (s.rollOverPeriod > 0 && s.maxCores < 1)
        s.maxCores = 1;
    if (s.distribution != 1) {
        if (s.rollOverPeriod > 0)
            postWarning(msgid::kRollOverSetting, ArString(u"Application/Process/MaxCores"),
                        ArString::fromInt(s.maxCores),
                        ArString(u"rolling over pylcore processes even though distribution is not set to clients"));
        if (s.scope == 2 && s.numprocs > 1) {
            postWarning(msgid::kDistributionCorrected, ArString(u"Application/Process/Scope.numprocs"),
                        ArString::fromInt(s.numprocs),
                        ArString(u"1, to prevent app inst getting split among multiple processes"));
            s.numprocs = 1;
        }
    }
    m_settings.emplace(cacheKey, s);
    out = s;
    return true;
}

ArString QrvCoreMap::makeKey(const ProcessSettings& settings, const ArString& vhost, const ArString& app,
                             const ArString& inst, const ArString& tag)
{
    switch (settings.scope) {
    case 2:
        return vhost + u":" + app + u"|" + inst + u">" + tag;
    case 3:
        return vhost + u":" + app + u"|>" + tag;
    case 5:
        return ArString(u":|>") + tag;
    default:
        return vhost + u":|>" + tag;
    }
}

uint32_t QrvCoreMap::hashString(const char* bytes, int length)
{
    uint32_t h = 0;
    for (int i = 0; i < length; ++i)
        h = (h * 16777619u) ^ static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(bytes[i])));
    return h;
}

ArString QrvCoreMap::getTag(const ArString& vhost, const ArString& app, const ArString& inst)
{
    return getTag(vhost, app, inst, -1);
}

ArString QrvCoreMap::getTag(const ArString& vhostArg, const ArString& appArg, const ArString& instArg, int coreId)
{
    const ArString vhost = trimmed(vhostArg), app = trimmed(appArg), inst = trimmed(instArg);
    ScopedMutexLock guard(&m_mutex);
    ProcessSettings s;
    if (!readSettingsLocked(vhost, app, s))
        return ArString();
    if (!(s.rollOverPeriod > 0) && !(s.numprocs > 1))
        return ArString();
    ArString tag(u"_");
    if (s.rollOverPeriod > 0) {
        const int64_t generation =
            static_cast<int64_t>(std::floor((nowSeconds() - m_startTime) / static_cast<double>(s.rollOverPeriod)));
        tag = ArString::fromInt64(generation) + tag;
    }
    if (s.numprocs > 1) {
        const uint32_t n = static_cast<uint32_t>(s.numprocs);
        if (coreId >= 0) {
            tag += ArString::fromInt(static_cast<int>(static_cast<uint32_t>(coreId) % n));
            if (tracing())
                traceLine(ArString(arFormatted, u"getTag() : coreIdFromAccessManager=%d\tstrTag=%s", coreId,
                                   tag.toUTF8().c_str()));
        } else if (s.distribution == 1) {
            // Unsigned, so that the counter wraps instead of overflowing into negative indexes.
            const uint32_t counter = static_cast<uint32_t>(s.roundRobin);
            tag += ArString::fromUInt(counter % n);
            m_settings[vhost + u":" + app].roundRobin = static_cast<int32_t>(counter + 1u);
        } else {
            const int f = s.distribution == 0 ? s.scope - 1 : s.distribution;
            ArString text = vhost;
            if (f <= 3)
                text += ArString(u"|") + app;
            if (f < 3)
                text += ArString(u":") + inst;
            const ArStringA bytes = text.toUTF8();
            tag += ArString::fromUInt(hashString(bytes.c_str(), bytes.length()) % n);
        }
    }
    return tag;
}

// ---- core records -------------------------------------------------------------------------------

QrvCoreInfo QrvCoreMap::newRecord(const ArString& key)
{
    QrvCoreInfo info(key);
    info.setState(!info.getVhost().isEmpty() && !vhostFileExists(info.getVhost()) ? QrvCoreInfo::kDisabled
                                                                                    : QrvCoreInfo::kStartRequested);
    return info;
}

QrvCoreInfo QrvCoreMap::requestKeyLocked(const ArString& key, bool store)
{
    const auto it = m_cores.find(key);
    if (it != m_cores.end()) {
        if (it->second.getState() == QrvCoreInfo::kStartRequested)
            it->second.setState(QrvCoreInfo::kPending);
        return it->second;
    }
    QrvCoreInfo info = newRecord(key);
    if (store) {
        m_cores.emplace(key, info);
        m_pending[key] = nowSeconds();
    }
    return info;
}

QrvCoreInfo QrvCoreMap::requestCore(const ArString& vhostArg, const ArString& appArg, const ArString& instArg,
                                    const ArString& tag, bool store)
{
    const ArString vhost = trimmed(vhostArg), app = trimmed(appArg), inst = trimmed(instArg);
    ScopedMutexLock guard(&m_mutex);
    ProcessSettings s;
    if (!readSettingsLocked(vhost, app, s)) {
        QrvCoreInfo none;
        none.setState(app.isEmpty() ? QrvCoreInfo::kNoSettings : QrvCoreInfo::kNoSettingsForApp);
        return none;
    }
    return requestKeyLocked(makeKey(s, vhost, app, inst, tag), store);
}

QrvCoreInfo QrvCoreMap::requestCoreByKey(const ArString& vhost, const ArString& app, const ArString& inst,
                                         const ArString& tag, bool store)
{
    const ArString key = fullKey(trimmed(vhost), trimmed(app), trimmed(inst), tag);
    ScopedMutexLock guard(&m_mutex);
    return requestKeyLocked(key, store);
}

QrvCoreInfo QrvCoreMap::attachCore(const ArObjectPtr& waiter, const ArString& vhost, const ArString& app,
                                   const ArString& inst, int coreId)
{
    ScopedMutexLock guard(&m_mutex);
    const ArString tag = getTag(vhost, app, inst, coreId);
    QrvCoreInfo info = requestCore(vhost, app, inst, tag, true);
    const int32_t state = info.getState();
    if (state == QrvCoreInfo::kStartRequested || state == QrvCoreInfo::kPending)
        m_waiters[info.getKey()].push_back(waiter);
    if (state == QrvCoreInfo::kStartRequested) {
        const int64_t now = tickMs();
        info.setLaunchTime(now);
        const auto it = m_cores.find(info.getKey());
        if (it != m_cores.end())
            it->second.setLaunchTime(now);
    }
    return info;
}

bool QrvCoreMap::findCore(const ArString& vhost, const ArString& app, const ArString& inst, const ArString& tag,
                          QrvCoreInfo& out)
{
    const ArString key = fullKey(trimmed(vhost), trimmed(app), trimmed(inst), tag);
    ScopedMutexLock guard(&m_mutex);
    const auto it = m_cores.find(key);
    if (it == m_cores.end()) {
        if (arreport::verboseLevel() > 2)
            CORE_INFO(ArString(u"QrvCoreMap::findCore: could not found core with key:") + key);
        return false;
    }
    out = it->second;
    return true;
}

QrvCoreInfo QrvCoreMap::findCoreByPID(const ArObjectPtr& waiter, int32_t pid)
{
    ScopedMutexLock guard(&m_mutex);
    const auto it = m_byPid.find(pid);
    if (it == m_byPid.end()) {
        if (tracing())
            traceLine(ArString(arFormatted, u"!!!! No core info found for pid=%d !!!!", pid));
        return QrvCoreInfo();
    }
    const int32_t state = it->second.getState();
    if (state == QrvCoreInfo::kStartRequested || state == QrvCoreInfo::kPending)
        m_waiters[it->second.getKey()].push_back(waiter);
    return it->second;
}

void QrvCoreMap::setPID(const ArString& vhost, const ArString& app, const ArString& inst, const ArString& tag,
                        int32_t pid)
{
    ScopedMutexLock guard(&m_mutex);
    QrvCoreInfo info;
    if (!findCore(vhost, app, inst, tag, info))
        return;
    const auto it = m_cores.find(info.getKey());
    if (it == m_cores.end())
        return;
    it->second.setPid(pid);
    if (arreport::verboseLevel() > 3)
        CORE_INFO(ArString(u"QrvCoreMap::setPID core key:") + info.getKey() + u" pid:" + ArString::fromInt(pid));
}

QrvCoreInfo QrvCoreMap::enableLocked(const QrvCoreInfo& record)
{
    QrvCoreInfo info(record);
    info.trimTrailingSlashes();
    info.setState(QrvCoreInfo::kEnabled);
    m_cores[info.getKey()] = info;
    m_pending.erase(info.getKey());
    return info;
}

void QrvCoreMap::AddCore(const QrvCoreInfo& record)
{
    ScopedMutexLock guard(&m_mutex);
    const QrvCoreInfo info = enableLocked(record);
    if (arreport::verboseLevel() > 3)
        CORE_INFO(ArString(u"AddCore in map. Core state is ENABLED. key:") + info.getKey());
}

void QrvCoreMap::AddCore(const QrvCoreInfo& record, WaiterList& waiters)
{
    ScopedMutexLock guard(&m_mutex);
    const QrvCoreInfo info = enableLocked(record);
    m_byPid[info.getPid()] = info;
    const auto it = m_waiters.find(info.getKey());
    if (it != m_waiters.end()) {
        waiters.splice(waiters.end(), it->second);
        m_waiters.erase(it);
    }
    if (arreport::verboseLevel() > 3)
        CORE_INFO(ArString(u"AddCore in map. Core state is ENABLED. key:") + info.getKey() + u" pid:" +
                  ArString::fromInt(info.getPid()));
}

void QrvCoreMap::RemoveCore(const QrvCoreInfo& record)
{
    const ArString key = trimmed(record.getKey());
    ScopedMutexLock guard(&m_mutex);
    if (arreport::verboseLevel() > 3)
        CORE_INFO(ArString(u"RemoveCore from map. key:") + key);
    m_cores.erase(key);
    m_pending.erase(key);
}

void QrvCoreMap::RemoveCore(const ArString& vhost, const ArString& app, const ArString& inst, const ArString& tag,
                            int32_t pid, WaiterList& waiters)
{
    const ArString key = fullKey(trimmed(vhost), trimmed(app), trimmed(inst), tag);
    ScopedMutexLock guard(&m_mutex);
    const auto it = m_cores.find(key);
    if (it == m_cores.end() || it->second.getPid() != pid)
        return;
    if (arreport::verboseLevel() > 3)
        CORE_INFO(ArString(u"RemoveCore from map. key:") + key + u" pid:" + ArString::fromInt(pid));
    m_cores.erase(it);
    m_pending.erase(key);
    m_byPid.erase(pid);
    const auto w = m_waiters.find(key);
    if (w != m_waiters.end()) {
        waiters.splice(waiters.end(), w->second);
        m_waiters.erase(w);
    }
}

QrvCoreInfo QrvCoreMap::removeAndReattachCore(const QrvCoreInfo& record, const ArObjectPtr& waiter)
{
    const ArString key = trimmed(record.getKey());
    ScopedMutexLock guard(&m_mutex);
    const auto it = m_cores.find(key);
    const bool found = it != m_cores.end();
    QrvCoreInfo info;
    if (found && !(it->second.getProcess() == record.getProcess())) {
        info = it->second;
        if (info.getState() == QrvCoreInfo::kStartRequested)
            info.setState(QrvCoreInfo::kPending);
        if (tracing())
            CORE_INFO(ArString(u"QrvCoreMap::removeAndReattachCore . Already requested for start.") +
                      u"In pending state now. Key:" + key);
    } else {
        if (tracing())
            CORE_INFO(ArString(u"QrvCoreMap::removeAndReattachCore. New core info created. Key:") + key +
                      u".Is core info found:" + ArString::fromInt(found ? 1 : 0));
        info = newRecord(key);
        m_cores[key] = info;
        m_pending[key] = nowSeconds();
    }
    if (info.getState() != QrvCoreInfo::kDisabled)
        m_waiters[key].push_back(waiter);
    return info;
}

// ---- roll-over and listings ---------------------------------------------------------------------

int QrvCoreMap::collectRollOverCores(const ArString& vhostArg, const ArString& appArg, const ArString& instArg,
                                     const ArString& tag, std::list<QrvCoreInfo>& out)
{
    if (tag.isEmpty() || tag.charAt(0) == u'_')
        return 0;
    const ArString vhost = trimmed(vhostArg), app = trimmed(appArg), inst = trimmed(instArg);
    ScopedMutexLock guard(&m_mutex);
    ProcessSettings s;
    if (!readSettingsLocked(vhost, app, s) || s.rollOverPeriod <= 0 || s.maxCores <= 0)
        return static_cast<int>(out.size());
    const ArString rest = tagRest(tag);
    std::vector<QrvCoreInfo> running;
    for (const auto& [key, info] : m_cores) {
        if (!info.getProcess())
            continue;
        if (s.scope <= 4 && !equalsAscii(info.getVhost(), vhost))
            continue;
        if (s.scope <= 3 && !equalsAscii(info.getApp(), app))
            continue;
        if (s.scope <= 2 && !equalsAscii(info.getInst(), inst))
            continue;
        const ArString& own = info.getTag();
        if (own.isEmpty())
            continue;
        if (own.find(u'_') >= 0 && !equalsAscii(tagRest(own), rest))
            continue;
        running.push_back(info);
    }
    if (running.size() >= static_cast<size_t>(s.maxCores)) {
        std::stable_sort(running.begin(), running.end(), [](const QrvCoreInfo& a, const QrvCoreInfo& b) {
            return tagGeneration(a.getTag()).toInt() < tagGeneration(b.getTag()).toInt();
        });
        size_t next = 0;
        while (running.size() - next >= static_cast<size_t>(s.maxCores))
            out.push_back(running[next++]);
    }
    return static_cast<int>(out.size());
}

int QrvCoreMap::listCores(const ArString& vhostArg, const ArString& appArg, const ArString& instArg,
                          std::list<QrvCoreInfo>& out)
{
    const ArString vhost = trimmed(vhostArg), app = trimmed(appArg), inst = trimmed(instArg);
    const auto matches = [](const ArString& given, const ArString& own) {
        return given.isEmpty() || own.isEmpty() || equalsAscii(given, own);
    };
    out.clear();
    ScopedMutexLock guard(&m_mutex);
    for (const auto& [key, info] : m_cores) {
        if (info.getProcess() && matches(vhost, info.getVhost()) && matches(app, info.getApp()) &&
            matches(inst, info.getInst()))
            out.push_back(info);
    }
    return static_cast<int>(out.size());
}

int QrvCoreMap::listStalePending(double seconds, std::list<QrvCoreInfo>& out)
{
    ScopedMutexLock guard(&m_mutex);
    const double now = nowSeconds();
    int added = 0;
    for (const auto& [key, since] : m_pending) {
        if (now - since > seconds) {
            out.push_back(QrvCoreInfo(key));
            ++added;
        }
    }
    return added;
}

bool QrvCoreMap::renewLaunchTime(const QrvCoreInfo& record, int64_t launchTime)
{
    const ArString key = trimmed(record.getKey());
    ScopedMutexLock guard(&m_mutex);
    const auto it = m_cores.find(key);
    if (it == m_cores.end() || it->second.getState() != QrvCoreInfo::kPending ||
        it->second.getLaunchTime() != record.getLaunchTime())
        return false;
    it->second.setLaunchTime(launchTime);
    return true;
}

// ---- vhost files --------------------------------------------------------------------------------

bool QrvCoreMap::vhostFile(const ArString& vhost, ArString& out) const
{
    // Vhost names come from requests and other processes: none may lead outside the adaptor's
    // folder.
    ArString adaptorFolder, vhostFolder;
    const ArString configFolder = QrvConfUtils::getConfigFolder();
    return !configFolder.isEmpty() && ArFileUtil::combinePath(configFolder, m_adaptor, adaptorFolder) &&
           ArFileUtil::combinePath(adaptorFolder, trimmed(vhost), vhostFolder) &&
           ArFileUtil::combinePath(vhostFolder, ArString(u"Vhost.xml"), out);
}

bool QrvCoreMap::vhostFileExists(const ArString& vhost) const
{
    ArString file;
    return vhostFile(vhost, file) && ArFileUtil::exists(file);
}

bool QrvCoreMap::disableVhost(const ArString& vhost)
{
    ScopedMutexLock guard(&m_mutex);
    ArString file;
    return vhostFile(vhost, file) && ArFileUtil::rename(file, file + u".disabled") == 0;
}

bool QrvCoreMap::enableVhost(const ArString& vhost)
{
    ScopedMutexLock guard(&m_mutex);
    ArString file;
    return vhostFile(vhost, file) && ArFileUtil::rename(file + u".disabled", file) == 0;
}

bool QrvCoreMap::vhostConfigExists(const ArString& vhost)
{
    ScopedMutexLock guard(&m_mutex);
    return vhostFileExists(vhost);
}
