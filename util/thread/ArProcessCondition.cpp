/*
 * Pairs a named process-shared event with a process mutex: wait gives the mutex up, sleeps on the
 * event and takes the mutex again, while signal sets the event without touching a mutex. Creation,
 * failures and closing go through trace, which reads one process-wide settings object and writes
 * either to the log or to a file. A failed creation leaves an object without an open event, so
 * wait and signal test for that first.
 */
#include "util/thread/ArProcessCondition.h"

#include "util/core/ArFileUtil.h"
#include "util/core/ArReport.h"
#include "util/core/ArTime.h"
#include "util/core/MessageIds.h"
#include "util/thread/ArProcessMutex.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

// Set once at start-up, read by every trace point; kept under a lock all the same, because a
// text cannot be read while another thread assigns it.
struct TraceSettings {
    std::atomic<int> level{0};
    std::mutex mutex;
    ArString path;
};

TraceSettings& settings()
{
    // Allocated once and not destroyed, so a condition of static lifetime can still trace from its
    // destructor during exit.
    static TraceSettings* const s = new TraceSettings();
    return *s;
}

ArString withErrno(const char16_t* text, int code)
{
    return ArString(text) + ArString::fromInt(code);
}

} // namespace

#define AR_CONDITION_TRACE(text) trace((text), __FILE__, __LINE__)

ArProcessCondition::ArProcessCondition(const ArString& name) : m_name(name)
{
    const std::string utf8 = m_name.toUTF8().c_str();
    bool preexisted = false;
    const bool opened = m_event.open(utf8, &preexisted);
    // errno is saved right after open, before the failed check, the report or the trace can change
    // it.
    const int code = errno;
    if (opened) {
        AR_CONDITION_TRACE(ArString(u"creation succeeded, preexist=") + (preexisted ? u"1" : u"0"));
        return;
    }
    AR_CHECK_FAILED();
    const ArString number = ArString::fromInt(code);
    const char16_t* params[] = {number.c_str()};
    arreport::event(arreport::EventKind::Error, 258, msgid::kConditionNotCreated, arreport::kReport, params,
                    1);
    AR_CONDITION_TRACE(withErrno(u"creation failed, errno=", code));
}

ArProcessCondition::~ArProcessCondition()
{
    AR_CONDITION_TRACE(ArString(u"handle closed"));
}

int ArProcessCondition::wait(ArProcessMutex& mutex)
{
    // A caller that did not hold the mutex (a failed check) must not come back holding it.
    if (!m_event.isOpen() || !mutex.unlock())
        return Failed;
    // A signal sent between the unlock above and this call is not lost: the event stays set until
    // a wait takes it.
    const int code = m_event.wait();
    if (code != 0) {
        const ArString number = ArString::fromInt(code);
        const char16_t* params[] = {number.c_str()};
        arreport::event(arreport::EventKind::Error, 258, msgid::kConditionWaitFailed, arreport::kReport,
                        params, 1);
        AR_CONDITION_TRACE(withErrno(u"wait failed, errno=", code));
    }
    // Taken again after a failed wait too, so the caller's own unlock still matches its lock.
    mutex.lock();
    return code == 0 ? Signalled : Failed;
}

void ArProcessCondition::signal()
{
    if (!m_event.isOpen())
        return;
    const int code = m_event.signal();
    if (code != 0)
        AR_CONDITION_TRACE(withErrno(u"signal failed, errno=", code));
}

void ArProcessCondition::setLogging(int level, const ArString& path)
{
    TraceSettings& s = settings();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.path = path;
    // Stored last and under the lock: a thread that already sees the new level has to wait for the
    // lock in trace and then finds the new path with it.
    s.level.store(level);
}

void ArProcessCondition::setLogging(int level)
{
    // The empty path also drops a trace file set earlier, so output returns to the log.
    setLogging(level, ArString());
}

void ArProcessCondition::trace(const ArString& event, const char* file, int line) const
{
    TraceSettings& s = settings();
    // One level above 2 is enough: 3 here with a verbose level of 0 still traces. Otherwise the
    // event is dropped before the lock is taken.
    if (s.level.load() <= 2 && arreport::verboseLevel() <= 2)
        return;
    ArString path;
    {
        // Copies the path so that the lock is not held during the file output below.
        std::lock_guard<std::mutex> guard(s.mutex);
        path = s.path;
    }
    const ArString where = u" @" + ArString(file) + u":" + ArString::fromInt(line);
    const ArString body = u"process_condition=" + m_name + u", " + event + where;
    if (path.isEmpty()) {
        const char16_t* params[] = {body.c_str()};
        arreport::event(arreport::EventKind::Information, 258, msgid::kText, 1, params, 1);
        return;
    }
    const ArString text = u"[" + ArString::fromInt64(arGetTickMs()) + u"] pid=" +
                          ArString::fromInt(static_cast<int>(getpid())) + u", " + body + u"\n";
    const ArStringA bytes = text.toUTF8();
    FILE* stream = ArFileUtil::fopen(path, u"a");
    ArFileUtil::fwrite(bytes.c_str(), 1, static_cast<size_t>(bytes.length()), stream);
    ArFileUtil::fclose(stream);
}
