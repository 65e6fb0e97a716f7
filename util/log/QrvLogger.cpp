/*
 * Keeps in memory which logs were asked for and hands diagnostic texts to a test tap; nothing is
 * written to a file here. The open calls go through remember, which appends one entry to m_opened
 * in call order. m_lock guards that list, the line terminator and the diagnostic folder, while the
 * tap and the running flag are stored without it.
 */
#include "util/log/QrvLogger.h"

#include "util/thread/ScopedMutexLock.h"

namespace {

std::atomic<QrvLogger::TestTap> g_tap{nullptr};

} // namespace

// Replaces the tap for the whole process; null turns tapping off.
void QrvLogger::setTestTap(TestTap tap)
{
    g_tap.store(tap);
}

void QrvLogger::start()
{
    m_running.store(true);
}

void QrvLogger::stop()
{
    m_running.store(false);
}

void QrvLogger::setLineTerminator(const ArString& terminator)
{
    ScopedMutexLock lock(&m_lock);
    m_lineTerminator = terminator;
}

ArString QrvLogger::lineTerminator() const
{
    ScopedMutexLock lock(&m_lock);
    return m_lineTerminator;
}

void QrvLogger::remember(const char16_t* operation, const ArString& name, const ArString& folder)
{
    ScopedMutexLock lock(&m_lock);
    m_opened.push_back(Opened{ArString(operation), name, folder});
}

std::vector<QrvLogger::Opened> QrvLogger::openedLogs() const
{
    // Returns a copy made under the lock, so the caller can walk it while other threads add
    // entries.
    ScopedMutexLock lock(&m_lock);
    return m_opened;
}

void QrvLogger::openAuthEventLog(const ArString& folder)
{
    remember(u"AuthEvent", ArString(u"_authEvent"), folder);
}

void QrvLogger::openAuthMessageLog(const ArString& name, const ArString& folder)
{
    remember(u"AuthMessage", name, folder);
}

void QrvLogger::openFileIOLog(const ArString& name, const ArString& folder)
{
    remember(u"FileIO", name, folder);
}

void QrvLogger::openAccessLog(const ArString& name, const ArString& folder)
{
    remember(u"Access", name, folder);
}

void QrvLogger::configureServerWide(const ArString& folder)
{
    remember(u"ServerWide", ArString(), folder);
}

void QrvLogger::openDiagnosticLog(const ArString& name, const ArString& folder)
{
    remember(u"Diagnostic", name, folder);
    // remember has released m_lock by now, so this thread doesn't lock it twice.
    ScopedMutexLock lock(&m_lock);
    m_diagnosticFolder = folder;
}

void QrvLogger::openApplicationLog(const ArString& name, const ArString& folder)
{
    remember(u"Application", name, folder);
}

void QrvLogger::logDiagnostic(const ArString& text, int level, int category, uint32_t id)
{
    // The pointer is loaded once, so the test and the call use the same tap even if it is replaced
    // in between. The null name tells these texts from those of logAdaptor.
    if (TestTap tap = g_tap.load())
        tap(nullptr, text, level, category, id);
}

void QrvLogger::logAdaptor(const ArString& name, const ArString& text, int level, int category, uint32_t id)
{
    if (TestTap tap = g_tap.load())
        tap(&name, text, level, category, id);
}

bool QrvLogger::quoteField(ArString&, bool)
{
    return false;
}

bool QrvLogger::escapeField(ArString&)
{
    return false;
}

void QrvLogger::setUpdateInterval(int32_t& milliseconds)
{
    // Zero or a negative value selects 5000. The caller's variable is only read, although it is
    // passed by non-const reference.
    m_updateInterval = milliseconds > 0 ? milliseconds : 5000;
}

void QrvLogger::getDiagnosticLogDirectory(ArString& out) const
{
    ScopedMutexLock lock(&m_lock);
    out = m_diagnosticFolder;
}
