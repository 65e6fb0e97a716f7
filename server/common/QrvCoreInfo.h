// QrvCoreInfo: what the core-process map knows of one core (worker) process.
//
// The record names its key and the key's parts (vhost ":" app "|" inst ">" tag), the core's
// state and process id, the object that stands for the core and the time its start was
// requested. It is a value: the map and every caller hold copies, and a copy adds a reference
// to the process object.
#pragma once

#include "util/core/ArPtr.h"
#include "util/core/ArString.h"

#include <cstdint>

class QrvCoreInfo {
public:
    // States of a core.
    static constexpr int32_t kNoSettingsForApp = -2; // no settings for a named application
    static constexpr int32_t kNoSettings = -1;       // no settings and no application name
    static constexpr int32_t kDisabled = 0;          // the vhost has no "Vhost.xml"
    static constexpr int32_t kEnabled = 1;           // the core runs and is registered
    static constexpr int32_t kStartRequested = 2;    // the requester that gets this starts the core
    static constexpr int32_t kPending = 3;           // a start is already under way

    // Empty texts, state 0, no process, pid 0, launch time 0.
    QrvCoreInfo();
    // The parts read from the key, state 3. Each part ends at the first of its marks: vhost
    // before the first ":", app from there to the next "|", inst from there to the next ">",
    // tag after that ">"; a part whose marks are missing is empty.
    explicit QrvCoreInfo(const ArString& key);
    QrvCoreInfo(const QrvCoreInfo&) = default;
    QrvCoreInfo& operator=(const QrvCoreInfo&) = default;
    virtual ~QrvCoreInfo();

    const ArString& getVhost() const { return m_vhost; }
    const ArString& getApp() const { return m_app; }
    const ArString& getInst() const { return m_inst; }
    const ArString& getTag() const { return m_tag; }
    const ArString& getKey() const { return m_key; }

    int32_t getState() const { return m_state; }
    void setState(int32_t state) { m_state = state; }
    const ArObjectPtr& getProcess() const { return m_process; }
    void setProcess(const ArObjectPtr& process) { m_process = process; }
    int32_t getPid() const { return m_pid; }
    void setPid(int32_t pid) { m_pid = pid; }
    // arGetTickMs when the start was requested.
    int64_t getLaunchTime() const { return m_launchTime; }
    void setLaunchTime(int64_t ms) { m_launchTime = ms; }

    // Trailing "/" characters cut from the key, the vhost, the app and the inst.
    void trimTrailingSlashes();

private:
    ArString m_vhost;
    ArString m_app;
    ArString m_inst;
    ArString m_tag;
    int32_t m_state;
    ArObjectPtr m_process;
    int32_t m_pid;
    int64_t m_launchTime;
    ArString m_key;
};
