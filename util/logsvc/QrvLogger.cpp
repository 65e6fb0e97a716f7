#include "util/logsvc/QrvLogger.h"

#include "util/core/ArReport.h"
#include "util/core/MessageIds.h"
#include "util/log/ErrorMessage.h"
#include "util/log/IQrvLogRecord.h"
#include "util/log/NTEventLogger.h"
#include "util/logsvc/QrvLogClock.h"
#include "util/logsvc/QrvLogFields.h"
#include "util/thread/ScopedMutexLock.h"

namespace {

constexpr int kServiceCategory = 263;
constexpr int32_t kDefaultIntervalMs = 5000;
constexpr double kRecheckSeconds = 300.0;
constexpr int kVhostField = 11;

const ArString& diagnosticKey()
{
    static const ArString key(u"_diagnostic");
    return key;
}

const ArString& authEventKey()
{
    static const ArString key(u"_authEvent");
    return key;
}

// The text behind the third "/" of an application log's name; empty with fewer.
ArString behindThirdSlash(const ArString& name)
{
    int slashes = 0;
    for (int i = 0; i < name.length(); ++i)
        if (name.charAt(i) == u'/' && ++slashes == 3)
            return name.mid(i + 1);
    return ArString();
}

} // namespace

QrvLogger& QrvLogger::process()
{
    static QrvLogger* const service = new QrvLogger();
    return *service;
}

QrvLogger& QrvLogger::install()
{
    QrvLogger& service = process();
    DiagnosticLogger::installLogService(&service);
    return service;
}

QrvLogger::QrvLogger()
    : m_serverWide(new QrvLogConfig()), m_current(&m_pendingA), m_writing(&m_pendingB),
      m_lineTerminator(u"\r\n")
{
}

QrvLogger::~QrvLogger() = default;

// ---- writer ------------------------------------------------------------------------------------

void QrvLogger::start()
{
    m_lastRecheck = QrvLogClock::now().seconds();
    m_writer.setInterval(m_updateInterval.load());
    if (m_writer.start(*this))
        return;
    ErrorMessage error(kServiceCategory, msgid::kThreadNotCreated, ArString(u"QrvLogger::start"));
    NTEventLogger::instance()->report(error, nullptr);
}

void QrvLogger::stop()
{
    m_writer.stop();
}

void QrvLogger::setPassHookForTest(void (*hook)(void*), void* argument)
{
    m_passHookArgument.store(argument);
    m_passHook.store(hook);
}

void QrvLogger::writePass()
{
    if (void (*hook)(void*) = m_passHook.load())
        hook(m_passHookArgument.load());
    {
        ScopedMutexLock lock(&m_writer.queueLock());
        if (m_merge && !m_writing->empty()) {
            m_writing->insert(m_current->begin(), m_current->end());
            m_current->clear();
        } else {
            std::swap(m_current, m_writing);
        }
    }
    const int retryNumber = m_retryNumber, retrySleep = m_retrySleep, recordsNumber = m_recordsNumber;
    // The set orders by object address: logs are flushed in ascending address.
    for (const QrvLogConfigPtr& log : *m_writing)
        log->flush(retryNumber, retrySleep, recordsNumber);
    const double now = QrvLogClock::now().seconds();
    if (now - m_lastRecheck > kRecheckSeconds) {
        m_lastRecheck = now;
        recheck();
    }
    if (!m_merge)
        m_writing->clear();
    m_passes.fetch_add(1);
}

bool QrvLogger::hasPendingLocked()
{
    // Every entry point marks its log in the current set, so it holds every log with new lines.
    return !m_current->empty();
}

void QrvLogger::recheck()
{
    // Opening rotates a file that is due by time and restarts a removed one; a log that cannot
    // be opened is reported again. In merge mode the writing set keeps every log that ever
    // queued lines, so quiet logs are re-checked too.
    const int retryNumber = m_retryNumber, retrySleep = m_retrySleep, recordsNumber = m_recordsNumber;
    for (const QrvLogConfigPtr& log : *m_writing)
        log->recheck(retryNumber, retrySleep, recordsNumber);
}

// ---- settings ------------------------------------------------------------------------------------

void QrvLogger::setLineTerminator(const ArString& terminator)
{
    ScopedMutexLock lock(&m_writer.queueLock());
    m_lineTerminator = terminator;
}

ArString QrvLogger::lineTerminator() const
{
    ScopedMutexLock lock(&m_writer.queueLock());
    return m_lineTerminator;
}

void QrvLogger::setUpdateInterval(int32_t& milliseconds)
{
    m_updateInterval = milliseconds > 0 ? milliseconds : kDefaultIntervalMs;
    m_writer.setInterval(m_updateInterval.load());
}

// ---- opening ------------------------------------------------------------------------------------

void QrvLogger::applyServiceSettings(QrvLogConfig& log)
{
    const ArString terminator = lineTerminator();
    // A re-opened log may be in use: its builders read these under its lock.
    ScopedMutexLock lock(&log.logLock());
    log.setUtc(m_utc);
    log.setLineTerminator(terminator);
}

QrvLogConfigPtr QrvLogger::openEntry(const ArString& key, const ArString& folder)
{
    QrvLogConfigPtr log;
    {
        ScopedMutexLock lock(&m_writer.queueLock());
        if (folder.isEmpty()) {
            // Closing: a pending set still holds it, so its lines are written once more.
            m_logs.erase(key);
            return QrvLogConfigPtr();
        }
        auto it = m_logs.find(key);
        if (it == m_logs.end())
            it = m_logs.emplace(key, QrvLogConfigPtr(new QrvLogConfig(*m_serverWide))).first;
        log = it->second;
    }
    applyServiceSettings(*log);
    return log;
}

void QrvLogger::openAuthEventLog(const ArString& folder)
{
    if (QrvLogConfigPtr log = openEntry(authEventKey(), folder))
        log->readAuthEvent(folder, ArString(kAuthLogMutex));
}

void QrvLogger::openAuthMessageLog(const ArString& name, const ArString& folder)
{
    if (QrvLogConfigPtr log = openEntry(name, folder))
        log->readAuthMessage(folder, ArString());
}

void QrvLogger::openFileIOLog(const ArString& name, const ArString& folder)
{
    if (QrvLogConfigPtr log = openEntry(name, folder))
        log->readFileIO(folder, ArString());
}

void QrvLogger::openAccessLog(const ArString& name, const ArString& folder)
{
    QrvLogConfigPtr log = openEntry(name, folder);
    if (!log)
        return;
    log->readAccess(folder, name + kNamedLogMutexSuffix);
    log->applyAccessSubfolder(ArConfigNodePtr(log->configRoot(), ArString(u"Access")), name);
}

void QrvLogger::configureServerWide(const ArString& folder)
{
    applyServiceSettings(*m_serverWide);
    m_serverWide->readAccess(folder, ArString(kServerWideLogMutex));
}

void QrvLogger::openDiagnosticLog(const ArString& name, const ArString& folder)
{
    QrvLogConfigPtr log = openEntry(diagnosticKey(), folder);
    if (!log)
        return;
    ArString mutexName;
    if (name.equalsIgnoreCase(u"core") || name.equalsIgnoreCase(u"edge"))
        mutexName = ArString(u"_") + name + kNamedLogMutexSuffix;
    log->readDiagnostic(name, folder, mutexName);
}

void QrvLogger::openApplicationLog(const ArString& name, const ArString& folder)
{
    const ArString sub = behindThirdSlash(name);
    if (sub.isEmpty())
        AR_CHECK_FAILED();
    QrvLogConfigPtr log;
    {
        ScopedMutexLock lock(&m_writer.queueLock());
        if (folder.isEmpty()) {
            m_logs.erase(name);
            return;
        }
        if (m_logs.count(name))
            return; // an open application log is not read again
        log = QrvLogConfigPtr(new QrvLogConfig(*m_serverWide));
    }
    applyServiceSettings(*log);
    log->readApplication(folder, ArString());
    // Each part becomes one plain folder name below the Directory ("." and ".." are skipped),
    // so a caller's name never leads out of it.
    int from = 0;
    while (from <= sub.length()) {
        int slash = sub.find(u'/', from);
        if (slash < 0)
            slash = sub.length();
        const ArString part = sub.mid(from, slash - from);
        if (!part.isEmpty())
            log->applyAccessSubfolder(ArConfigNodePtr(), part);
        from = slash + 1;
    }
    ScopedMutexLock lock(&m_writer.queueLock());
    m_logs.emplace(name, log); // a log entered meanwhile by another call wins
}

void QrvLogger::getDiagnosticLogDirectory(ArString& out)
{
    QrvLogConfigPtr log;
    {
        ScopedMutexLock lock(&m_writer.queueLock());
        auto it = m_logs.find(diagnosticKey());
        if (it == m_logs.end())
            it = m_logs.emplace(diagnosticKey(), QrvLogConfigPtr(new QrvLogConfig(*m_serverWide))).first;
        log = it->second;
    }
    ScopedMutexLock lock(&log->logLock());
    out = log->directory();
}

// ---- entry points ------------------------------------------------------------------------------

QrvLogConfigPtr QrvLogger::findLog(const ArString& key)
{
    ScopedMutexLock lock(&m_writer.queueLock());
    auto it = m_logs.find(key);
    if (it == m_logs.end() || it->second->maxSize() == 0)
        return QrvLogConfigPtr();
    return it->second;
}

void QrvLogger::markPending(const QrvLogConfigPtr& log, bool wake)
{
    {
        ScopedMutexLock lock(&m_writer.queueLock());
        m_current->insert(log);
    }
    if (wake)
        m_writer.wake();
}

void QrvLogger::logAuthEvent(int event, IQrvLogRecord& record, int value, int64_t a1, int64_t a2, int64_t a3)
{
    if (!m_authEvent)
        return;
    const QrvLogConfigPtr log = findLog(authEventKey());
    if (!log)
        return;
    log->addAuthEventRecord(m_accessLogMode, event, record, value, a1, a2, a3);
    markPending(log, true);
}

void QrvLogger::logAccess(int event, IQrvLogRecord& record, int value)
{
    if (!m_access)
        return;
    const int mode = m_accessLogMode;
    // The record is asked before the queue lock is taken: its getter is the caller's code.
    ArString vhost;
    const bool named = mode == 1 && record.getAccessField(event, kVhostField, vhost, value);
    QrvLogConfigPtr log;
    {
        ScopedMutexLock lock(&m_writer.queueLock());
        if (m_serverWide->maxSize() == 0)
            return;
        log = m_serverWide;
        if (named) {
            auto it = m_logs.find(vhost);
            if (it != m_logs.end()) {
                if (it->second->maxSize() == 0)
                    return;
                log = it->second;
            }
        }
    }
    const int count = log->addAccessRecord(mode, event, record, value);
    markPending(log, count > log->maxQueueSize());
}

void QrvLogger::logDiagnostic(const ArString& text, int level, int category, uint32_t id)
{
    if (!m_diagnostic)
        return;
    const QrvLogConfigPtr log = findLog(diagnosticKey());
    if (!log)
        return;
    const int count = log->addDiagnosticLine(text, level, category, id);
    markPending(log, count > log->maxQueueSize());
}

void QrvLogger::logAdaptor(const ArString& name, const ArString& text, int level, int category, uint32_t id)
{
    const bool on = name.equalsIgnoreCase(u"AuthAdaptor")   ? m_authMessage.load()
                    : name.equalsIgnoreCase(u"FileAdaptor") ? m_fileIO.load()
                                                            : m_application.load();
    if (!on)
        return;
    const QrvLogConfigPtr log = findLog(name);
    if (!log)
        return;
    const int count = log->addDiagnosticLine(text, level, category, id);
    markPending(log, count > log->maxQueueSize());
}

// ---- field rules ------------------------------------------------------------------------------

bool QrvLogger::quoteField(ArString& field, bool force)
{
    return QrvLogFields::quote(field, force, m_serverWide->quoteFields(), m_serverWide->delimiter());
}

bool QrvLogger::escapeField(ArString& field)
{
    return QrvLogFields::escape(field, m_serverWide->escapeFields());
}

// ---- test-only ------------------------------------------------------------------------------------

QrvLogConfigPtr QrvLogger::logForTest(const ArString& key)
{
    ScopedMutexLock lock(&m_writer.queueLock());
    if (key.isEmpty())
        return m_serverWide;
    auto it = m_logs.find(key);
    return it == m_logs.end() ? QrvLogConfigPtr() : it->second;
}

std::vector<ArString> QrvLogger::queuedLinesForTest(const ArString& key)
{
    std::vector<ArString> lines;
    const QrvLogConfigPtr log = logForTest(key);
    if (!log)
        return lines;
    ScopedMutexLock lock(&log->logLock());
    for (const QrvLogConfig::QueuedLine& line : log->queueList().lines)
        lines.push_back(line.text);
    return lines;
}
