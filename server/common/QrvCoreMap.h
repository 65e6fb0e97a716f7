// QrvCoreMap: the registry of an adaptor's core (worker) processes.
//
// From an application's Process settings (its Application.xml) the map decides which core an
// application instance belongs to: a key of the scope's parts and a tag that tells the cores
// of one key apart (makeKey, getTag). It keeps one QrvCoreInfo per key with the core's state
// and pid, queues the requesters (waiters) that wait for a core to come up, and picks old
// cores to retire when cores roll over.
//
// Keys and the settings cache ("vhost:app") are ordered and matched with ASCII case folding.
// Trailing "/" characters are cut from every vhost, app and inst argument, and from the key and
// the parts of a record handed in.
//
// Locking: one recursive mutex guards everything, and every operation takes it for its whole
// work (attachCore across the tag and the request). Waiter lists are handed out, never woken
// here: the caller wakes them after the call has returned.
//
// Files: settings come from QrvConfUtils::loadApplicationConfig(adaptor, vhost, app) (an empty
// vhost reads "_defaultVHost_"); the vhost's "Vhost.xml" is <configuration folder>/<adaptor>/
// <vhost>/Vhost.xml. A vhost or adaptor name that is absolute or holds ".." is refused: no
// rename happens and the file counts as missing.
//
// Reports: the setting corrections are warnings of category 269, posted only when the root's
// process type is 3. The information events (category 258, the plain-text id) read "CoreProcess
// Info[<ms>] <message> @<source file>:<line>" and are gated on the trace level.
#pragma once

#include "server/common/QrvCoreInfo.h"
#include "util/core/ArPtr.h"
#include "util/core/ArString.h"
#include "util/thread/ArThreadOnlyMutex.h"

#include <cstdint>
#include <list>
#include <map>

class QrvCoreMap {
public:
    // An application's Process settings.
    struct ProcessSettings {
        int32_t scope = 4;          // 2 inst, 3 app, 4 vhost, 5 adaptor
        int32_t distribution = 0;   // 0 default, 1 clients, 2 insts, 3 apps, 4 vhosts
        int32_t numprocs = 0;       // cores per key
        int32_t roundRobin = 0;     // the clients distribution's counter
        int32_t rollOverPeriod = 0; // seconds; 0: no roll-over
        int32_t maxCores = 0;       // cores of one key kept across roll-overs
    };

    // Orders texts by their UTF-16 units with ASCII letters folded to lower case.
    struct AsciiLess {
        bool operator()(const ArString& a, const ArString& b) const;
    };
    using WaiterList = std::list<ArObjectPtr>;

    // Test-only replacements of the clocks and of the root's process type; a null member
    // keeps the real one (ArTime::now in seconds, arGetTickMs, the root's getProcessType, 0
    // without a root).
    struct TestSeams {
        double (*now)() = nullptr;
        int64_t (*tickMs)() = nullptr;
        int (*processType)() = nullptr;
    };
    // Installs `seams` and returns the previous ones.
    static TestSeams setTestSeams(const TestSeams& seams);

    // `adaptor` is the folder of the adaptor's configuration; `adaptorScopeIsVhost` turns the
    // adaptor scope into the vhost scope. The roll-over generations count from now.
    QrvCoreMap(const ArString& adaptor, bool adaptorScopeIsVhost);
    ~QrvCoreMap();

    QrvCoreMap(const QrvCoreMap&) = delete;
    QrvCoreMap& operator=(const QrvCoreMap&) = delete;

    // ---- settings, keys and tags ----

    // The settings of vhost ":" app, read once and cached:
    //  - the app "registry" (any case): scope 3, all else 0;
    //  - no configuration for the application: false, nothing cached;
    //  - Process/Scope: "adaptor" 5 (4 under the switch), "vhost" 4, "app"/"application" 3,
    //    "inst"/"instance" 2, else 4;
    //  - Process/Distribute: "vhosts"/"vhost" 4, "apps"/"app"/"applications"/"application" 3,
    //    "insts"/"inst"/"instances"/"instance" 2, "clients"/"client" 1, else 0; one not below
    //    the scope becomes 0 (warned);
    //  - numprocs: the Distribute element's attribute, default 3;
    //  - Process/LifeTime/RollOver and MaxCores (default 0); a period with max cores below 1
    //    gives max cores 1;
    //  - not clients: a period is warned of; scope 2 with numprocs above 1 gives numprocs 1
    //    (warned).
    bool readProcessSettings(const ArString& vhost, const ArString& app, ProcessSettings& out);

    // The key by scope: 2 "v:a|i>t", 3 "v:a|>t", 5 ":|>t", any other "v:|>t".
    static ArString makeKey(const ProcessSettings& settings, const ArString& vhost, const ArString& app,
                            const ArString& inst, const ArString& tag);

    // The tag of an instance; empty without settings, or without a roll-over period and with
    // numprocs 1 or less. Otherwise "_", after the generation floor((now - start) / period)
    // when there is a period, and with numprocs above 1 the core index: coreId modulo numprocs
    // for a coreId of 0 or more; the round-robin counter (which then advances) for clients;
    // else hashString of the text the distribution selects, modulo numprocs.
    ArString getTag(const ArString& vhost, const ArString& app, const ArString& inst, int coreId);
    ArString getTag(const ArString& vhost, const ArString& app, const ArString& inst);

    // 32 bits: h := h * 16777619 XOR each byte (sign-extended), from 0.
    static uint32_t hashString(const char* bytes, int length);

    // ---- core records ----

    // The record of the instance's key. Without settings: an empty record with state -1 (empty
    // app) or -2. An existing record is returned, and a stored state 2 becomes 3 first (only
    // the first requester starts the core). A new record has state 2, or 0 when its vhost is
    // not empty and has no "Vhost.xml"; `store` enters it with its pending time (now).
    QrvCoreInfo requestCore(const ArString& vhost, const ArString& app, const ArString& inst, const ArString& tag,
                            bool store);
    // requestCore for the full key "v:a|i>t", whatever the scope; needs no settings.
    QrvCoreInfo requestCoreByKey(const ArString& vhost, const ArString& app, const ArString& inst,
                                 const ArString& tag, bool store);
    // getTag and requestCore with storing, under one hold of the mutex. States 2 and 3 queue
    // the waiter on the key; state 2 also records the launch time (now, ms) in the map and in
    // the result.
    QrvCoreInfo attachCore(const ArObjectPtr& waiter, const ArString& vhost, const ArString& app,
                           const ArString& inst, int coreId);

    // The record of "v:a|i>t" into `out`; false when there is none.
    bool findCore(const ArString& vhost, const ArString& app, const ArString& inst, const ArString& tag,
                  QrvCoreInfo& out);
    // The record registered for the pid (an empty one when there is none); states 2 and 3
    // queue the waiter on its key.
    QrvCoreInfo findCoreByPID(const ArObjectPtr& waiter, int32_t pid);
    // Sets the pid of the record of "v:a|i>t", when there is one.
    void setPID(const ArString& vhost, const ArString& app, const ArString& inst, const ArString& tag, int32_t pid);

    // Enters the record with state 1 under its key and drops its pending time.
    void AddCore(const QrvCoreInfo& info);
    // The same, also registers the record under its pid and appends the key's waiters to
    // `waiters` (they leave the map).
    void AddCore(const QrvCoreInfo& info, WaiterList& waiters);
    // Removes the record of the record's key and its pending time.
    void RemoveCore(const QrvCoreInfo& info);
    // Only when the record of "v:a|i>t" exists with this pid: removes it, its pending time and
    // its pid entry, and appends the key's waiters to `waiters`.
    void RemoveCore(const ArString& vhost, const ArString& app, const ArString& inst, const ArString& tag,
                    int32_t pid, WaiterList& waiters);
    // When the key's record exists with another process object than the given record's: a
    // copy of it, showing 3 where the stored state is 2. Otherwise a new record of the key
    // (state 2, or 0 without "Vhost.xml") replaces the entry with a new pending time. A result
    // with a state other than 0 queues the waiter on the key.
    QrvCoreInfo removeAndReattachCore(const QrvCoreInfo& info, const ArObjectPtr& waiter);

    // ---- roll-over and listings ----

    // For a tag "<generation>_<rest>": when the settings have a roll-over period and max cores,
    // the running cores (with a process object) of the scope's vhost, app and inst whose tag
    // has the same rest (case ignored; a tag without "_" matches, an empty one does not) are
    // collected; while at least max cores remain, the oldest generation moves to `out`. `out`
    // is not cleared; its size is returned. An empty tag, or one starting with "_": 0.
    int collectRollOverCores(const ArString& vhost, const ArString& app, const ArString& inst,
                             const ArString& tag, std::list<QrvCoreInfo>& out);
    // `out` := the records with a process object whose vhost, app and inst match (an empty
    // text on either side matches anything, else case is ignored); their count.
    int listCores(const ArString& vhost, const ArString& app, const ArString& inst, std::list<QrvCoreInfo>& out);
    // Appends a record built from each key whose pending time lies more than `seconds` in the
    // past; returns the number appended.
    int listStalePending(double seconds, std::list<QrvCoreInfo>& out);
    // When the stored record of the key is pending (3) and still carries the record's launch
    // time, it takes the new launch time: true. Otherwise false.
    bool renewLaunchTime(const QrvCoreInfo& info, int64_t launchTime);

    // ---- vhost files ----

    // Renames the vhost's "Vhost.xml" to "Vhost.xml.disabled"; true when it was renamed.
    bool disableVhost(const ArString& vhost);
    // Renames "Vhost.xml.disabled" back; true when it was renamed.
    bool enableVhost(const ArString& vhost);
    // True when the vhost's "Vhost.xml" exists.
    bool vhostConfigExists(const ArString& vhost);

private:
    using CoreMap = std::map<ArString, QrvCoreInfo, AsciiLess>;

    // The record, trimmed, entered as enabled and no longer pending; under the lock.
    QrvCoreInfo enableLocked(const QrvCoreInfo& record);

    bool readSettingsLocked(const ArString& vhost, const ArString& app, ProcessSettings& out);
    QrvCoreInfo requestKeyLocked(const ArString& key, bool store);
    QrvCoreInfo newRecord(const ArString& key);
    // <configuration folder>/<adaptor>/<vhost>/Vhost.xml; false for a refused name.
    bool vhostFile(const ArString& vhost, ArString& out) const;
    bool vhostFileExists(const ArString& vhost) const;

    ArString m_adaptor;
    CoreMap m_cores;
    std::map<int32_t, QrvCoreInfo> m_byPid;
    std::map<ArString, WaiterList, AsciiLess> m_waiters;
    std::map<ArString, double, AsciiLess> m_pending;
    std::map<ArString, ProcessSettings, AsciiLess> m_settings;
    double m_startTime;
    bool m_adaptorScopeIsVhost;
    ArThreadOnlyMutex m_mutex;
};
