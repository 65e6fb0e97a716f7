#include "util/logsvc/QrvLogConfig.h"

#include "util/core/ArConfig.h"
#include "util/core/ArException.h"
#include "util/core/ArFdHolder.h"
#include "util/core/ArFileUtil.h"
#include "util/core/MessageIds.h"
#include "util/log/ErrorMessage.h"
#include "util/log/IQrvLogRecord.h"
#include "util/log/NTEventLogger.h"
#include "util/log/WarningMessage.h"
#include "util/logsvc/QrvLogClock.h"
#include "util/logsvc/QrvLogFields.h"
#include "util/logsvc/QrvLogFileName.h"
#include "util/logsvc/QrvLogFiles.h"
#include "util/logsvc/QrvLogSchedule.h"
#include "util/logsvc/QrvLogServer.h"
#include "util/logsvc/QrvLogState.h"
#include "util/net/ArNetInfo.h"
#include "util/net/ArNetUtil.h"
#include "util/thread/ArCronEntry.h"
#include "util/thread/ArProcessMutex.h"
#include "util/thread/ScopedMutexLock.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

static_assert(QrvLogConstants::kLogServerSocketType == SOCK_DGRAM, "the log server sends datagrams");

namespace {

// Calendar fields of ArTime::setField.
constexpr int kMinuteField = 2;
constexpr int kSecondField = 3;
constexpr int kHourField = 4;

struct ExecutableDirectoryOverride {
    std::mutex mutex;
    ArString folder;
};

ExecutableDirectoryOverride& executableDirectoryOverride()
{
    static ExecutableDirectoryOverride o;
    return o;
}

// The text's value when it is one or more decimal digits (at most five: Daily texts are
// short); -1 otherwise.
int digitsValue(const ArString& text)
{
    const int n = text.length();
    if (n == 0 || n > 5)
        return -1;
    int value = 0;
    for (int i = 0; i < n; ++i) {
        const char16_t u = text.charAt(i);
        if (u < u'0' || u > u'9')
            return -1;
        value = value * 10 + (u - u'0');
    }
    return value;
}

// The element's text in `value` when it has one; `value` unchanged otherwise.
void readText(const ArConfigNodePtr& parent, const char16_t* key, ArString& value)
{
    ArConfigNodePtr(parent, ArString(key)).getValue(value);
}

// True when the element's text is present; then `value` holds it as int32 (clamped).
bool readInt(const ArConfigNodePtr& parent, const char16_t* key, int32_t& value)
{
    const ArConfigNodePtr node(parent, ArString(key));
    if (!node.hasText())
        return false;
    node.getValue(value);
    return true;
}

} // namespace

QrvLogConfig::QrvLogConfig()
    : m_utc(false), m_directory(u"logs"), m_fileNamePattern(u"access.[YYYYMMDDNN].log"), m_maxSize(10240),
      m_duration(1440), m_dailyTime(ArTime::now()), m_history(5), m_sequence(0), m_rename(true),
      m_eventSet(QrvLogFields::defaultEvents()), m_fieldList(QrvLogFields::defaultFields()),
      m_lastRecordTime(QrvLogClock::now()), m_queueList(&m_lineListA), m_writeList(&m_lineListB),
      m_nextRotationTime(0), m_delimiter(u"\t"), m_scheduleKind(kScheduleDaily), m_quoteFields(false),
      m_escapeFields(false), m_fieldsLineDue(true), m_dateLineDue(true), m_fieldsLineQueued(false),
      m_dateLineQueued(false), m_maxQueueSize(kDefaultMaxQueueSize), m_fileOutput(true),
      m_authHeaderDue(true), m_serverLineCounter(0), m_displayFieldsHeader(0), m_lineTerminator(u"\r\n"),
      m_stateBuffer()
{
    // Midnight exactly: the seconds of the process start would otherwise shift every Daily
    // rotation.
    m_dailyTime.setField(kHourField, 0);
    m_dailyTime.setField(kMinuteField, 0);
    m_dailyTime.setField(kSecondField, 0);
}

QrvLogConfig::QrvLogConfig(const QrvLogConfig& other)
    : ArObject(other), QrvLogConstants(other), m_utc(other.m_utc), m_directory(other.m_directory),
      m_fileNamePattern(other.m_fileNamePattern), m_maxSize(other.m_maxSize.load(std::memory_order_relaxed)),
      m_duration(other.m_duration), m_dailyTime(other.m_dailyTime), m_cronText(other.m_cronText),
      m_history(other.m_history), m_sequence(0), m_rename(other.m_rename), m_eventSet(other.m_eventSet),
      m_fieldList(other.m_fieldList), m_configRoot(other.m_configRoot), m_lastRecordTime(QrvLogClock::now()),
      m_queueList(&m_lineListA), m_writeList(&m_lineListB), m_nextRotationTime(0),
      m_delimiter(other.m_delimiter), m_scheduleKind(other.m_scheduleKind), m_namePieces(other.m_namePieces),
      m_sequencePlaceholder(other.m_sequencePlaceholder), m_quoteFields(other.m_quoteFields),
      m_escapeFields(other.m_escapeFields), m_fieldsLineDue(true), m_dateLineDue(true),
      m_fieldsLineQueued(false), m_dateLineQueued(false), m_maxQueueSize(kDefaultMaxQueueSize),
      m_fileOutput(true), m_authHeaderDue(true), m_fieldsLine(other.m_fieldsLine), m_serverLineCounter(0),
      m_displayFieldsHeader(0), m_lineTerminator(other.m_lineTerminator), m_stateBuffer()
{
}

QrvLogConfig::~QrvLogConfig() = default;

// ---- section readers ---------------------------------------------------------------------------

bool QrvLogConfig::readAuthEvent(const ArString& folder, const ArString& mutexName)
{
    return readPatternSection(u"AuthEvent", u"authEvent.rot", folder, mutexName, false);
}

bool QrvLogConfig::readAccess(const ArString& folder, const ArString& mutexName)
{
    return readPatternSection(u"Access", u"access.rot", folder, mutexName, true);
}

bool QrvLogConfig::readAuthMessage(const ArString& folder, const ArString& mutexName)
{
    return readFixedSection(u"AuthMessage", ArString(u"authMessage.rot"), ArString(u"authMessage.[NN].log"),
                            folder, mutexName, nullptr);
}

bool QrvLogConfig::readFileIO(const ArString& folder, const ArString& mutexName)
{
    return readFixedSection(u"FileIO", ArString(u"fileio.rot"), ArString(u"fileio.[NN].log"), folder,
                            mutexName, nullptr);
}

bool QrvLogConfig::readApplication(const ArString& folder, const ArString& mutexName)
{
    return readFixedSection(u"Application", ArString(u"application.rot"), ArString(u"application.[NN].log"),
                            folder, mutexName, nullptr);
}

bool QrvLogConfig::readDiagnostic(const ArString& name, const ArString& folder, const ArString& mutexName)
{
    return readFixedSection(u"Diagnostic", name + u".rot", name + u".[NN].log", folder, mutexName, &name);
}

void QrvLogConfig::prepare(const ArString& stateFile, const ArString& mutexName)
{
    m_stateFileName = stateFile;
    if (!mutexName.isEmpty())
        setProcessMutex(mutexName);
}

bool QrvLogConfig::readPatternSection(const char16_t* sectionName, const char16_t* stateFile,
                                      const ArString& folder, const ArString& mutexName,
                                      bool withMaxQueueSize)
{
    prepare(ArString(stateFile), mutexName);
    const ArConfigNodePtr root = loadLoggerXml(folder);
    bool refused = false;
    {
        ScopedMutexLock lock(&m_logLock);
        if (root) {
            m_configRoot = root;
            const ArConfigNodePtr section(root, ArString(sectionName));
            readDirectory(section);
            readFileName(section);
            readLogServer(section);
            readTime(section);
            readRotation(section);
            readEvents(section);
            readFields(section);
            readDelimiter(section);
            if (withMaxQueueSize)
                readMaxQueueSize(section);
            buildFieldsHeader();
            readQuoteAndEscape(section);
        }
        refused = !parseFileNamePattern(m_fileNamePattern);
        if (refused)
            setDefaultAccessPattern();
    }
    // Reported outside the lock: the report goes through the logger into other logs.
    if (refused) {
        WarningMessage warning(kLogCategory, msgid::kConfigSymbolProblem,
                               ArString(arFormatted, u"syntax error in %S", m_fileNamePattern));
        NTEventLogger::instance()->report(warning, nullptr);
    }
    return true;
}

bool QrvLogConfig::readFixedSection(const char16_t* sectionName, const ArString& stateFile,
                                    const ArString& pattern, const ArString& folder,
                                    const ArString& mutexName, const ArString* logServerChild)
{
    prepare(stateFile, mutexName);
    ScopedMutexLock lock(&m_logLock);
    m_fileNamePattern = pattern;
    parseFileNamePattern(m_fileNamePattern);
    m_eventSet.clear();
    m_fieldList = QrvLogFields::diagnosticFields();
    const ArConfigNodePtr root = loadLoggerXml(folder);
    if (!root)
        return false;
    m_configRoot = root;
    const ArConfigNodePtr section(root, ArString(sectionName));
    readTime(section);
    readDirectory(section);
    readRotation(section);
    readMaxQueueSize(section);
    readLogServer(logServerChild ? ArConfigNodePtr(section, *logServerChild) : section);
    buildFieldsHeader();
    return true;
}

void QrvLogConfig::applyAccessSubfolder(const ArConfigNodePtr& section, const ArString& name)
{
    const ArConfigNodePtr directory(section, ArString(u"Directory"));
    ArString path;
    if (directory.getAttribute(ArString(u"path"), path) && ArConfig::isWord(path, u"absolute"))
        return;
    // The name is a caller's text: one plain folder name, never a way out of the directory.
    const ArString folder = ArFileUtil::sanitizeFileName(name);
    if (folder.isEmpty() || folder == u"." || folder == u"..")
        return;
    ScopedMutexLock lock(&m_logLock);
    ArString combined;
    if (!ArFileUtil::combinePath(m_directory, folder, combined, false, false))
        return;
    m_directory = combined;
    ArFileUtil::createDirectories(m_directory);
}

void QrvLogConfig::setProcessMutex(const ArString& name)
{
    m_processMutex.reset();
    m_processMutex = std::make_unique<ArProcessMutex>(name);
}

// ---- keys ------------------------------------------------------------------------------------

void QrvLogConfig::readDirectory(const ArConfigNodePtr& section)
{
    ArString text;
    readText(section, u"Directory", text);
    if (text.isEmpty())
        text = u"logs";
    ArString directory;
    // Absolute names are the administrator's choice; ".." would climb out of the server's tree
    // from a relative one and is refused (the directory stays).
    if (!ArFileUtil::combinePath(executableDirectory(), text, directory, true, false))
        return;
    m_directory = directory;
    ArFileUtil::createDirectories(m_directory);
}

void QrvLogConfig::readFileName(const ArConfigNodePtr& section)
{
    const ArConfigNodePtr fileName(section, ArString(u"FileName"));
    if (!fileName)
        return;
    fileName.getValue(m_fileNamePattern);
    ArString enable;
    fileName.getAttribute(ArString(u"enable"), enable);
    m_fileOutput = enable.isEmpty() || ArConfig::isWord(enable, u"true");
}

void QrvLogConfig::readTime(const ArConfigNodePtr& section)
{
    ArString text;
    readText(section, u"Time", text);
    if (ArConfig::isWord(text, u"utc") || ArConfig::isWord(text, u"gmt"))
        m_utc = true;
    else if (ArConfig::isWord(text, u"local"))
        m_utc = false;
}

void QrvLogConfig::readRotation(const ArConfigNodePtr& section)
{
    const ArConfigNodePtr rotation(section, ArString(u"Rotation"));
    int32_t maxSize = 0;
    if (readInt(rotation, u"MaxSize", maxSize))
        m_maxSize.store(static_cast<int64_t>(static_cast<uint32_t>(maxSize)), // -1 is 4294967295 KiB
                        std::memory_order_relaxed);

    const ArConfigNodePtr schedule(rotation, ArString(u"Schedule"));
    if (schedule) {
        ArString type;
        schedule.getAttribute(ArString(u"type"), type);
        ArString text;
        schedule.getValue(text);
        if (ArConfig::isWord(type, u"duration")) {
            m_scheduleKind = kScheduleDuration;
            if (schedule.hasText())
                schedule.getValue(m_duration);
        } else if (ArConfig::isWord(type, u"daily")) {
            m_scheduleKind = kScheduleDaily;
            text.trim();
            applyDailyText(text);
        } else if (ArConfig::isWord(type, u"cron")) {
            m_cronText = text;
            if (ArCronEntry(text).isValid())
                m_scheduleKind = kScheduleCron;
        }
    }

    ArString rename(u"true");
    readText(rotation, u"Rename", rename);
    m_rename = ArConfig::isWord(rename, u"true");
    int32_t history = m_history;
    // Renaming walks the chain of older files down from History: a negative count would start
    // it at the date key's placeholder file, or (taken unsigned) run billions of renames.
    if (readInt(rotation, u"History", history) && !(m_rename && history < 0))
        m_history = history;
}

void QrvLogConfig::applyDailyText(const ArString& text)
{
    if (text.isEmpty() || text.length() > 5)
        return;
    const int colon = text.find(u':');
    const int hour = digitsValue(colon < 0 ? text : text.left(colon));
    const int minute = colon < 0 ? -1 : digitsValue(text.mid(colon + 1));
    // Hour 0 and minute 0 count, so a later "0:30" or ":00" undoes an earlier reading.
    if (hour >= 0 && hour <= 23)
        m_dailyTime.setField(kHourField, hour);
    if (minute >= 0 && minute <= 59)
        m_dailyTime.setField(kMinuteField, minute);
}

void QrvLogConfig::readMaxQueueSize(const ArConfigNodePtr& section)
{
    int32_t size = m_maxQueueSize;
    if (readInt(section, u"MaxQueueSize", size))
        m_maxQueueSize = size < 1 ? kDefaultMaxQueueSize : size;
}

void QrvLogConfig::readLogServer(const ArConfigNodePtr& parent)
{
    const ArConfigNodePtr server(parent, ArString(u"LogServer"));
    ArString enable;
    if (!server.getAttribute(ArString(u"enable"), enable) || !ArConfig::isWord(enable, u"true"))
        return;
    const ArNetInfo& info = ArNetInfo::instance();
    ArString hostPort = info.getLocalhostName();
    readText(server, u"HostPort", hostPort);
    ArString host;
    int port = kDefaultLogServerPort;
    ArNetUtil::parseHostPort(hostPort, host, port, 0);
    ArString serverId = info.getLocalAddress(0);
    readText(server, u"ServerID", serverId);
    m_logServer = std::make_unique<QrvLogServer>(serverId, host, port, kLogServerSocketType);

    int32_t shown = kDefaultDisplayFieldsHeader;
    readInt(server, u"DisplayFieldsHeader", shown);
    m_displayFieldsHeader = shown < 0 ? kDefaultDisplayFieldsHeader : shown;
}

void QrvLogConfig::readQuoteAndEscape(const ArConfigNodePtr& section)
{
    // Only "enable" counts, and only to switch on: a server-wide switch is never undone by
    // one section.
    ArString quote;
    readText(section, u"QuoteFields", quote);
    if (ArConfig::isWord(quote, u"enable"))
        m_quoteFields = true;
    ArString escape;
    readText(section, u"EscapeFields", escape);
    if (ArConfig::isWord(escape, u"enable"))
        m_escapeFields = true;
}

// ---- the formats' and file names' settings (given their work with the line formats) ----------

void QrvLogConfig::readFields(const ArConfigNodePtr& section)
{
    const ArConfigNodePtr node(section, ArString(u"Fields"));
    ArString text;
    node.getValue(text);
    ArString extra;
    node.getAttribute(ArString(u"disable_extra_comment"), extra);
    QrvLogFields::parseFields(text, extra.equalsIgnoreCase(u"true"), m_fieldList);
}

void QrvLogConfig::readEvents(const ArConfigNodePtr& section)
{
    ArString text;
    readText(section, u"Events", text);
    QrvLogFields::parseEvents(text, m_eventSet);
}

void QrvLogConfig::readDelimiter(const ArConfigNodePtr& section)
{
    ArString text;
    readText(section, u"Delimiter", text);
    QrvLogFields::pickDelimiter(text, m_delimiter);
}

void QrvLogConfig::buildFieldsHeader()
{
    m_fieldsLine = QrvLogFields::fieldsHeader(m_fieldList, m_delimiter, m_lineTerminator);
}

bool QrvLogConfig::parseFileNamePattern(const ArString& pattern)
{
    QrvLogFileName name;
    if (!name.parse(pattern))
        return false;
    setNamePieces(name);
    return true;
}

void QrvLogConfig::setDefaultAccessPattern()
{
    QrvLogFileName name;
    name.setDefaultAccess();
    setNamePieces(name);
}

void QrvLogConfig::setNamePieces(const QrvLogFileName& name)
{
    m_namePieces.clear();
    for (const QrvLogFileName::Piece& piece : name.pieces())
        m_namePieces.push_back(NamePiece{piece.kind, piece.format});
    m_sequencePlaceholder = name.placeholder();
}

QrvLogFileName QrvLogConfig::fileName() const
{
    QrvLogFileName name;
    std::vector<QrvLogFileName::Piece> pieces;
    for (const NamePiece& piece : m_namePieces)
        pieces.push_back(QrvLogFileName::Piece{piece.kind, piece.format});
    name.assign(std::move(pieces), m_sequencePlaceholder);
    return name;
}

// ---- helpers -----------------------------------------------------------------------------------

ArConfigNodePtr QrvLogConfig::loadLoggerXml(const ArString& folder)
{
    ArString path;
    if (!ArFileUtil::combinePath(folder, ArString(kLoggerFileName), path, false, false))
        return ArConfigNodePtr();
    return ArConfig::processFile(path, true);
}

ArString QrvLogConfig::executableDirectory()
{
    {
        ExecutableDirectoryOverride& o = executableDirectoryOverride();
        std::lock_guard<std::mutex> g(o.mutex);
        if (!o.folder.isEmpty())
            return o.folder;
    }
    ArString folder;
    try {
        ArFileUtil::getExecutableDirectory(folder);
    } catch (const ArException&) {
        folder.clear(); // relative directories are then taken from the working directory
    }
    return folder;
}

void QrvLogConfig::setExecutableDirectoryForTest(const ArString& folder)
{
    ExecutableDirectoryOverride& o = executableDirectoryOverride();
    std::lock_guard<std::mutex> g(o.mutex);
    o.folder = folder;
}

// ---- record builders ----------------------------------------------------------------------------

void QrvLogConfig::formatDateTime(ArString& date, ArString& time) const
{
    const ArTime now = QrvLogClock::now();
    date = QrvLogClock::dateText(now, m_utc);
    time = QrvLogClock::timeText(now, m_utc);
}

void QrvLogConfig::timeZoneName(ArString& out) const
{
    out = QrvLogClock::zoneName(QrvLogClock::now(), m_utc);
}

ArString QrvLogConfig::dateLine() const
{
    ArString line(u"#Date: ");
    line += QrvLogClock::dateText(QrvLogClock::now(), m_utc);
    line += m_lineTerminator;
    return line;
}

void QrvLogConfig::noteLineTime(const ArTime& now)
{
    // The local day, whatever the log's zone.
    if (!m_dateLineDue && QrvLogClock::localDay(m_lastRecordTime) != QrvLogClock::localDay(now))
        m_dateLineDue = true;
    m_lastRecordTime = now;
}

void QrvLogConfig::queueLine(const ArString& line, bool header)
{
    m_queueList->lines.push_back(QueuedLine{line, header});
    ++m_queueList->count;
}

int QrvLogConfig::addDiagnosticLine(const ArString& text, int level, int category, uint32_t id)
{
    ScopedMutexLock lock(&m_logLock);
    if (text.isEmpty())
        return m_queueList->count;
    const ArTime now = QrvLogClock::now();
    noteLineTime(now);
    const ArString date = QrvLogClock::dateText(now, m_utc);
    const ArString time = QrvLogClock::timeText(now, m_utc);
    if (m_dateLineDue) {
        m_dateLineDue = false;
        queueLine(dateLine(), true);
        m_dateLineQueued = true;
        queueLine(m_fieldsLine, true);
        m_fieldsLineQueued = true;
    }
    ArString line = QrvLogFields::diagnosticBody(date, time, static_cast<int>(getpid()), level, category, id,
                                                 text, m_delimiter);
    line += m_lineTerminator;
    queueLine(line);
    return m_queueList->count;
}

int QrvLogConfig::addAccessRecord(int mode, int event, IQrvLogRecord& record, int value)
{
    return addEventRecord(false, mode, event, record, value, 0, 0, 0);
}

void QrvLogConfig::addAuthEventRecord(int mode, int event, IQrvLogRecord& record, int value, int64_t a1,
                                      int64_t a2, int64_t a3)
{
    addEventRecord(true, mode, event, record, value, a1, a2, a3);
}

int QrvLogConfig::addEventRecord(bool auth, int mode, int event, IQrvLogRecord& record, int value, int64_t a1,
                                 int64_t a2, int64_t a3)
{
    std::vector<int32_t> fields;
    ArString date, time, delimiter, terminator;
    {
        ScopedMutexLock lock(&m_logLock);
        m_fieldsLineDue = false;
        m_dateLineDue = false;
        if (!auth) {
            if (event == QrvLogFields::kServerStart || (mode == 1 && event == QrvLogFields::kVhostStart))
                m_fieldsLineDue = m_dateLineDue = true;
        } else if (event == QrvLogFields::kAppStart) {
            m_authHeaderDue = false;
            m_fieldsLineDue = m_dateLineDue = true;
        } else if (m_authHeaderDue) {
            m_authHeaderDue = false;
            m_fieldsLineDue = m_dateLineDue = true;
        }
        const ArTime now = QrvLogClock::now();
        noteLineTime(now);
        if (m_dateLineDue) {
            queueLine(dateLine(), true);
            m_fieldsLineDue = true;
            m_dateLineQueued = true;
        }
        if (m_fieldsLineDue) {
            queueLine(m_fieldsLine, true);
            m_fieldsLineQueued = true;
        }
        if (m_eventSet.count(event) == 0)
            return m_queueList->count;
        date = QrvLogClock::dateText(now, m_utc);
        time = QrvLogClock::timeText(now, m_utc);
        fields = m_fieldList;
        delimiter = m_delimiter;
        terminator = m_lineTerminator;
    }
    ArString tz;
    timeZoneName(tz);
    NTEventLogger::instance()->logService().quoteField(tz, false);
    ArString line =
        QrvLogFields::recordBody(fields, event, date, time, tz, record, auth, value, a1, a2, a3, delimiter);
    line += terminator;
    ScopedMutexLock lock(&m_logLock);
    queueLine(line);
    return m_queueList->count;
}

// ---- the file side ------------------------------------------------------------------------------

namespace {

ArString inFolder(const ArString& folder, const ArString& name)
{
    ArString path;
    ArFileUtil::combinePath(folder, name, path, false, true);
    return path;
}

constexpr int kAppend = O_WRONLY | O_APPEND | O_CREAT;

} // namespace

bool QrvLogConfig::writeLine(int fd, const ArString& line, bool toServer)
{
    const ArStringA bytes = line.toUTF8();
    bool ok = true;
    if (m_fileOutput && fd >= 0) {
        ok = QrvLogFiles::writeAll(fd, std::string(bytes.c_str(), static_cast<size_t>(bytes.length())));
        if (!ok) {
            m_batchWriteFailed = true;
            m_batchErrno = errno;
        }
    }
    if (toServer && m_logServer) {
        if (++m_serverLineCounter == m_displayFieldsHeader) {
            m_logServer->send(m_fieldsLine.toUTF8());
            m_serverLineCounter = 0;
        }
        ok = m_logServer->send(bytes) && ok;
    }
    return ok;
}

void QrvLogConfig::writeHeaders(int fd)
{
    ArString date, time;
    formatDateTime(date, time);
    writeLine(fd, QrvLogFiles::versionLine(m_lineTerminator), false);
    writeLine(fd, QrvLogFiles::startDateLine(date, time, m_lineTerminator), false);
    writeLine(fd, QrvLogFiles::softwareLine(m_lineTerminator), false);
}

void QrvLogConfig::writeStateFile(double nextRotation)
{
    if (!m_fileOutput)
        return;
    QrvLogState state;
    state.nextRotation = nextRotation;
    state.pattern = m_fileNamePattern;
    state.currentName = m_currentFileName;
    state.dateKey = m_dateKey;
    state.sequence = m_sequence;
    state.write(inFolder(m_directory, m_stateFileName));
}

void QrvLogConfig::scheduleNextRotation(const ArTime& now)
{
    m_nextRotationTime = QrvLogSchedule::next(m_scheduleKind, now, m_duration, m_dailyTime, m_cronText);
    writeStateFile(m_nextRotationTime);
}

bool QrvLogConfig::needsRotation(const ArTime& now, int64_t sizeKiB) const
{
    return sizeKiB >= m_maxSize || now.seconds() >= m_nextRotationTime;
}

void QrvLogConfig::rotate(ArString& path, const ArTime& now)
{
    ArString date, time;
    formatDateTime(date, time);
    {
        ArFdHolder old(ArFileUtil::open(path, O_WRONLY | O_APPEND, QrvLogFiles::kMode));
        if (old.get() >= 0)
            writeLine(old.get(), QrvLogFiles::endDateLine(date, time, m_lineTerminator), false);
    }
    const QrvLogFileName name = fileName();
    bool fresh = true;
    if (!m_rename)
        path = QrvLogFiles::rotateNumbered(m_directory, name, now, m_history, m_sequence);
    else
        fresh = QrvLogFiles::rotateRenaming(m_directory, name, now, m_history, path);
    ArFdHolder fd(
        ArFileUtil::open(path, O_WRONLY | O_CREAT | (fresh ? O_TRUNC : O_APPEND), QrvLogFiles::kMode));
    if (fd.get() >= 0) {
        writeHeaders(fd.get());
        if (!m_batchDateLine)
            writeLine(fd.get(), dateLine(), false);
        if (!m_batchFieldsLine)
            writeLine(fd.get(), m_fieldsLine, false);
        ArString folder, file;
        ArFileUtil::splitPath(path, folder, file);
        m_currentFileName = file;
    }
    scheduleNextRotation(now);
}

int QrvLogConfig::openForAppend(int retryNumber, int retrySleepMs)
{
    if (!m_fileOutput)
        return -1;
    const ArTime now = QrvLogClock::now();
    QrvLogState state;
    const bool read = state.read(inFolder(m_directory, m_stateFileName));
    m_currentFileName = state.currentName;
    m_dateKey = state.dateKey;
    m_sequence = state.sequence;
    if (read)
        m_nextRotationTime = state.nextRotation;
    const QrvLogFileName name = fileName();
    const ArString keyNow = name.build(now, -1);
    const bool changed = !state.pattern.isEmpty() && (!state.pattern.equals(m_fileNamePattern) ||
                                                      (!m_dateKey.isEmpty() && !m_dateKey.equals(keyNow)));
    if (changed && !m_currentFileName.isEmpty()) {
        ArString date, time;
        formatDateTime(date, time);
        ArFdHolder old(QrvLogFiles::open(inFolder(m_directory, m_currentFileName), O_WRONLY | O_APPEND,
                                         retryNumber, retrySleepMs));
        if (old.get() >= 0)
            writeLine(old.get(), QrvLogFiles::endDateLine(date, time, m_lineTerminator), false);
    }
    if (state.pattern.isEmpty() || changed || m_currentFileName.isEmpty()) {
        m_dateKey = keyNow;
        m_sequence = 0;
        m_currentFileName = name.build(now, 0);
        scheduleNextRotation(now);
    }
    ArString path = inFolder(m_directory, m_currentFileName);
    bool headersDue = false;
    struct stat st {};
    if (ArFileUtil::stat64(path, st) != 0) {
        scheduleNextRotation(now);
        headersDue = true;
    } else if (needsRotation(now, static_cast<int64_t>(st.st_size) / 1024)) {
        rotate(path, now);
    } else {
        headersDue = st.st_size == 0;
    }
    const int fd = QrvLogFiles::open(path, kAppend, retryNumber, retrySleepMs);
    m_currentPath = path;
    if (fd < 0)
        return -1;
    if (headersDue) {
        // A file that is new or was emptied gets the full headers at once, not only the next day.
        writeHeaders(fd);
        if (!m_batchDateLine)
            writeLine(fd, dateLine(), false);
        if (!m_batchFieldsLine)
            writeLine(fd, m_fieldsLine, false);
        m_sequence = 0;
    }
    return fd;
}

void QrvLogConfig::reportUnwritable(int recordsNumber)
{
    if (!m_fileOutput) {
        m_maxSize.store(0, std::memory_order_relaxed);
        return;
    }
    if (recordsNumber >= 0 && m_writeList->count >= recordsNumber) {
        ErrorMessage error(kLogCategory, msgid::kLogFileUnwritable);
        NTEventLogger::instance()->report(error, nullptr);
    }
}

bool QrvLogConfig::flush(int retryNumber, int retrySleepMs, int recordsNumber)
{
    {
        ScopedMutexLock lock(&m_logLock);
        if (m_writeList->count == 0) {
            std::swap(m_queueList, m_writeList);
        } else {
            m_writeList->lines.splice(m_writeList->lines.end(), m_queueList->lines);
            m_writeList->count += m_queueList->count;
            m_queueList->count = 0;
        }
        if (m_writeList->count == 0)
            return false;
        // From here the flags describe this batch; a caller's header lines queued meanwhile set
        // them again for the next one.
        m_batchDateLine = m_batchDateLine || m_dateLineQueued;
        m_batchFieldsLine = m_batchFieldsLine || m_fieldsLineQueued;
        m_dateLineQueued = false;
        m_fieldsLineQueued = false;
    }
    if (m_processMutex)
        m_processMutex->lock();
    m_batchWriteFailed = false;
    const int fd = openForAppend(retryNumber, retrySleepMs);
    if (fd >= 0 || m_logServer) {
        // The collector gets records only; it sees the fields line every DisplayFieldsHeader
        // records instead.
        for (const QueuedLine& line : m_writeList->lines)
            writeLine(fd, line.text, !line.header);
    }
    if (fd < 0) {
        // Without file output a log server still takes the lines; only a log with neither is off.
        if (m_fileOutput || !m_logServer)
            reportUnwritable(recordsNumber);
    } else {
        ArFileUtil::close(fd);
        if (m_batchWriteFailed && !m_writeFailureReported) {
            WarningMessage warning(kLogCategory, msgid::kText,
                                   ArString(arFormatted, u"Failed to write log file %S errno=%d",
                                            m_currentPath.c_str(), m_batchErrno));
            NTEventLogger::instance()->report(warning, nullptr);
        }
        m_writeFailureReported = m_batchWriteFailed;
    }
    if (m_processMutex)
        m_processMutex->unlock(); // a refused release is a failed check of its own
    {
        ScopedMutexLock lock(&m_logLock);
        m_writeList->lines.clear();
        m_writeList->count = 0;
    }
    m_batchDateLine = false;
    m_batchFieldsLine = false;
    return fd >= 0;
}

void QrvLogConfig::recheck(int retryNumber, int retrySleepMs, int recordsNumber)
{
    if (m_processMutex)
        m_processMutex->lock();
    {
        // The queued lines go into the file this may start, with the next batch: it leaves
        // their header lines to them.
        ScopedMutexLock lock(&m_logLock);
        m_batchDateLine = m_dateLineQueued;
        m_batchFieldsLine = m_fieldsLineQueued;
    }
    const int fd = openForAppend(retryNumber, retrySleepMs);
    if (fd >= 0)
        ArFileUtil::close(fd);
    else
        reportUnwritable(recordsNumber);
    m_batchDateLine = false;
    m_batchFieldsLine = false;
    if (m_processMutex)
        m_processMutex->unlock(); // a refused release is a failed check of its own
}
