#include "util/log/DiagnosticLogger.h"

#include "util/core/ArReport.h"
#include "util/core/ArStrUtil.h"
#include "util/core/ArUtf8.h"
#include "util/core/MessageIds.h"
#include "util/log/DiagnosticMessage.h"
#include "util/log/InformationMessage.h"
#include "util/log/NTEventLogger.h"
#include "util/thread/ArThreadOnlyMutex.h"
#include "util/thread/ScopedMutexLock.h"

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

// --- process-wide state, made on first use and never destroyed (threads log during exit) ---

ArThreadOnlyMutex& loggerLock()
{
    static ArThreadOnlyMutex* const lock = new ArThreadOnlyMutex(true);
    return *lock;
}

std::atomic<bool> g_consoleEcho{false};
std::atomic<DiagnosticLogger::DebugLevelDecoder> g_decoder{nullptr};
// Constant-initialised, so the service may be installed before any other static initialiser runs.
std::atomic<DiagnosticLogService*> g_logService{nullptr};

// The filters, replaced as a whole so that readers never see half of an update.
struct TraceSettings {
    int flags = 0;
    ArString tag, stream, client, value1, value2;
};

struct TraceSettingsHolder {
    std::mutex mutex;
    std::shared_ptr<const TraceSettings> current = std::make_shared<const TraceSettings>();
};

TraceSettingsHolder& traceHolder()
{
    static TraceSettingsHolder* const holder = new TraceSettingsHolder();
    return *holder;
}

std::shared_ptr<const TraceSettings> traceSettings()
{
    TraceSettingsHolder& h = traceHolder();
    std::lock_guard<std::mutex> g(h.mutex);
    return h.current;
}

void publishTraceSettings(std::shared_ptr<const TraceSettings> settings)
{
    TraceSettingsHolder& h = traceHolder();
    std::lock_guard<std::mutex> g(h.mutex);
    h.current = std::move(settings);
}

const char16_t* const kLevelNames[] = {u"", u"ERR:", u"WRN:", u"INF:", u"DBG:"};

bool isSet(const char16_t* text) { return text && text[0] != 0; }

// A debug text of the logger itself, formatted into a 4096-byte buffer as the command's texts.
template <class... A>
void loggerDebugText(const char16_t* tag, int level, int line, const char* format, A... args)
{
    char text[4096];
    ArStrUtil::snprintf(text, sizeof text, format, args...);
    DiagnosticLogger::debugText(nullptr, tag, level, text, line, __FILE__);
}

// The application key of a path: its prefix up to and including the fourth "/" (empty with
// fewer), then "logs/application/?".
ArString applicationKey(const ArString& path)
{
    int slashes = 0, end = -1;
    for (int i = 0; i < path.length() && end < 0; ++i)
        if (path.charAt(i) == u'/' && ++slashes == 4)
            end = i + 1;
    ArString key = end > 0 ? path.left(end) : ArString();
    key += u"logs/application/?";
    return key;
}

} // namespace

DiagnosticLogger::DiagnosticLogger() : m_namedSinks(new std::map<ArString, DiagnosticLoggerSinkPtr>()) {}

// --- switches ----------------------------------------------------------------------------------

void DiagnosticLogger::setConsoleEcho(bool on)
{
    g_consoleEcho.store(on);
    ArStrUtil::setConsoleOutput(on);
}

bool DiagnosticLogger::isConsoleEcho() { return g_consoleEcho.load(std::memory_order_relaxed); }

// --- logging -----------------------------------------------------------------------------------

void DiagnosticLogger::echo(const char16_t* text, int length)
{
    // The texts carry peer addresses and request data: no control character reaches the
    // console. One write per line keeps lines of different threads apart.
    std::string line;
    line.reserve(static_cast<size_t>(length) + 1);
    char bytes[3];
    for (int i = 0; i < length; ++i) {
        const char16_t u = text[i];
        if (u < 0x20 || u == 0x7F) {
            line += ' ';
            continue;
        }
        line.append(bytes, static_cast<size_t>(ArUtf8::encodeUnit(u, bytes)));
    }
    line += '\n';
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
}

void DiagnosticLogger::log(DiagnosticMessage& message, int level)
{
    std::vector<DiagnosticLoggerSinkPtr> sinks;
    {
        ScopedMutexLock lock(&loggerLock());
        sinks = m_sinks;
    }
    const ArString& text = message.getText();
    static const ArString kNoPath;
    for (const DiagnosticLoggerSinkPtr& sink : sinks)
        if (sink)
            sink->write(kNoPath, text, level);
    if (isConsoleEcho() && !text.isEmpty())
        echo(text.c_str(), text.length());
    logDiagnostic(text, level, message.getCategory(), message.getMessageId());
}

void DiagnosticLogger::logByPath(const ArString& path, DiagnosticMessage& message, int level)
{
    DiagnosticLoggerSinkPtr sink;
    {
        ScopedMutexLock lock(&loggerLock());
        if (m_namedSinks) {
            auto it = m_namedSinks->find(path);
            if (it == m_namedSinks->end())
                it = m_namedSinks->find(applicationKey(path));
            if (it != m_namedSinks->end())
                sink = it->second;
        }
    }
    const ArString& text = message.getText();
    if (sink)
        sink->write(path, text, level);
    if (isConsoleEcho() && !text.isEmpty())
        echo(text.c_str(), text.length() > 2048 ? 2047 : text.length());
    logAdaptor(path, text, level, message.getCategory(), message.getMessageId());
}

void DiagnosticLogger::vtrace(const char16_t* format, ArFormatArgs args)
{
    if (!isConsoleEcho())
        return;
    ArString text;
    text.vformat(format, args);
    if (text.isEmpty())
        return;
    echo(text.c_str(), text.length());
    NTEventLogger::instance()->logDiagnostic(text, 4, 0, 0);
}

// --- trace settings ----------------------------------------------------------------------------

int DiagnosticLogger::verboseLevel() { return arreport::verboseLevel(); }

void DiagnosticLogger::setLevel(int level) { arreport::setVerboseLevel(level); }

bool DiagnosticLogger::isEnabled(const DiagnosticDebugContext* context, const char16_t* tag, int level)
{
    if (level > verboseLevel())
        return false;
    if (level == 1)
        return true;
    const std::shared_ptr<const TraceSettings> s = traceSettings();
    struct Filter {
        int bit;
        const ArString& text;
        const char16_t* value;
    } const filters[] = {
        {kFilterStream, s->stream, context ? context->streamName : nullptr},
        {kFilterClient, s->client, context ? context->clientAddress : nullptr},
        {kFilterValue1, s->value1, context ? context->value1 : nullptr},
        {kFilterValue2, s->value2, context ? context->value2 : nullptr},
    };
    for (const Filter& f : filters)
        if ((s->flags & f.bit) && f.value && !f.text.isEmpty() && f.text != f.value)
            return false;
    if ((s->flags & kFilterTag) && tag && !s->tag.isEmpty() && s->tag != tag)
        return false;
    return true;
}

void DiagnosticLogger::resetFilters()
{
    setLevel(1);
    publishTraceSettings(std::make_shared<const TraceSettings>());
}

void DiagnosticLogger::setContextFilter(const DiagnosticDebugContext& context)
{
    auto next = std::make_shared<TraceSettings>(*traceSettings());
    next->stream = context.streamName;
    next->client = context.clientAddress;
    next->value1 = context.value1;
    next->value2 = context.value2;
    publishTraceSettings(std::move(next));
}

void DiagnosticLogger::setFilterFlags(int flags)
{
    auto next = std::make_shared<TraceSettings>(*traceSettings());
    next->flags = flags;
    publishTraceSettings(std::move(next));
}

int DiagnosticLogger::filterFlags() { return traceSettings()->flags; }

ArString DiagnosticLogger::tagFilter() { return traceSettings()->tag; }

void DiagnosticLogger::setVerboseLevel(int level, bool detail, const char16_t* tag)
{
    resetFilters();
    setLevel(level);
    auto next = std::make_shared<TraceSettings>();
    if (tag) {
        if (isEnabled(nullptr, u"", 3))
            loggerDebugText(u"", 3, __LINE__, "tag set to [%s]", ArString(tag).toUTF8().c_str());
        if (tag[0] != 0) {
            next->tag = tag;
            next->flags |= kFilterTag;
        }
    }
    if (detail)
        next->flags |= kDetail;
    publishTraceSettings(std::move(next));
    if (isEnabled(nullptr, u"", 3))
        loggerDebugText(u"", 3, __LINE__, "verboselevel[%d] detail[%d]", level, detail ? 1 : 0);
}

void DiagnosticLogger::debugText(const DiagnosticDebugContext* context, const char16_t* tag, int level,
                                 const char* text, int line, const char* file)
{
    ArString out(level >= 1 && level <= 4 ? kLevelNames[level] : u"");
    if ((traceSettings()->flags & kDetail) && context) {
        if (context->streamName) {
            out += u"Strm:";
            out += context->streamName;
            out += u" ";
        }
        if (context->clientAddress) {
            out += u"CIP:";
            out += context->clientAddress;
            out += u" ";
        }
    }
    if (isSet(tag)) {
        out += tag;
        out += u": ";
    }
    out += text;
    out += u" @";
    out += file;
    out += u":";
    out += ArString::fromInt(line);
    InformationMessage message(258, msgid::kText, out);
    NTEventLogger::instance()->log(message, level == 1 ? 3 : 1);
}

DiagnosticLogService& DiagnosticLogger::logService()
{
    static DiagnosticLogService none;
    DiagnosticLogService* const service = g_logService.load(std::memory_order_acquire);
    return service ? *service : none;
}

DiagnosticLogService* DiagnosticLogger::installLogService(DiagnosticLogService* service)
{
    return g_logService.exchange(service, std::memory_order_acq_rel);
}

DiagnosticLogger::DebugLevelDecoder DiagnosticLogger::setDebugLevelDecoder(DebugLevelDecoder decoder)
{
    return g_decoder.exchange(decoder);
}

void DiagnosticLogger::onSetDebugLevel(int, int, int, const void* payload, int length)
{
    const DebugLevelDecoder decoder = g_decoder.load();
    DebugLevelCommand command;
    // Without the codec a stray command must not drop the level to 0.
    if (!AR_CHECK(decoder != nullptr) || !decoder(payload, length, command))
        return;
    const int level = command.argumentCount > 0 ? command.level : 0;
    if (isEnabled(nullptr, u"ipcmsg", 3))
        loggerDebugText(u"ipcmsg", 3, __LINE__, "Setting Debug Level to %d", level);
    if (command.argumentCount < 4) {
        setLevel(level);
        return;
    }
    const int detail = command.detail ? 1 : 0;
    const ArString tag(command.tag);
    if (isEnabled(nullptr, u"ipcmsg", 4))
        loggerDebugText(u"ipcmsg", 4, __LINE__, "Before setting verbose level[%d] detail[%d] tag.cStr[%s]", level,
                        detail, command.tag.c_str());
    setVerboseLevel(level, command.detail, tag.c_str());
    if (isEnabled(nullptr, u"ipcmsg", 3))
        loggerDebugText(u"ipcmsg", 3, __LINE__, "After setting verbose level[%d] detail[%d] tag.cStr[%s] tag.wStr(%s)",
                        level, detail, command.tag.c_str(), tag.toUTF8().c_str());
}

// --- sinks -------------------------------------------------------------------------------------

int DiagnosticLogger::addSink(const DiagnosticLoggerSinkPtr& sink)
{
    ScopedMutexLock lock(&loggerLock());
    if (!AR_CHECK(m_sinks.size() < static_cast<size_t>(INT32_MAX)))
        return -1;
    m_sinks.push_back(sink);
    if (sink)
        sink->setActive(true);
    return static_cast<int>(m_sinks.size()) - 1;
}

void DiagnosticLogger::removeSink(int index)
{
    ScopedMutexLock lock(&loggerLock());
    if (index < 0 || static_cast<size_t>(index) >= m_sinks.size())
        return;
    if (m_sinks[static_cast<size_t>(index)])
        m_sinks[static_cast<size_t>(index)]->setActive(false);
    m_sinks[static_cast<size_t>(index)].reset();
}

DiagnosticLoggerSinkPtr DiagnosticLogger::setSink(const ArString& path, const DiagnosticLoggerSinkPtr& sink)
{
    ScopedMutexLock lock(&loggerLock());
    if (!m_namedSinks)
        return DiagnosticLoggerSinkPtr();
    DiagnosticLoggerSinkPtr previous;
    auto it = m_namedSinks->find(path);
    if (it != m_namedSinks->end())
        previous = it->second;
    if (sink) {
        (*m_namedSinks)[path] = sink;
        sink->setActive(true);
    } else if (it != m_namedSinks->end()) {
        m_namedSinks->erase(it);
        if (previous)
            previous->setActive(false);
    }
    return previous;
}

void DiagnosticLogger::clearSinks()
{
    ScopedMutexLock lock(&loggerLock());
    m_sinks.clear();
    m_namedSinks.reset();
}

void DiagnosticLogger::clearAllSinks() { NTEventLogger::instance()->clearSinks(); }
