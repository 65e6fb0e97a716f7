// ArCommand: decoding, building and writing commands.
#include "server/ArCommand.h"

#include "server/ArDataArray.h"
#include "shared_arserver/ArBreakConnection.h"
#include "util/core/ArOutOfMemory.h"
#include "util/core/ArMemory.h"
#include "util/core/ArReport.h"
#include "util/core/ArString.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string>

namespace {

// arg() returns a reference, so the fallback for a missing argument has to be an object that
// outlives the call.
const ArValue kUndefinedArg;

// Relaxed access is enough: the flag stands alone and no other data is published through it.
std::atomic<bool> g_strictParsing{false};

// Ascending under ASCII case folding, which the binary search relies on.
const char* const kCommandNames[] = {
    "",           "@getStats",     "closeStream", "connect",       "createStream", "deleteStream",
    "initStream", "loadSegment",   "onMCastJoin", "onStatus",      "pause",        "pauseRaw",
    "play",       "play2",         "publish",     "receiveAudio",  "receiveVideo", "seek",
    "seekRaw",    "setFarAddress", "setPeerInfo", "startTransmit", "stopTransmit",
};

// Folds only A to Z, independent of the locale, and compares bytes as unsigned so that those above
// 127 sort after ASCII. A prefix sorts first, because its ending zero is the smaller byte: "play"
// comes before "play2".
int compareFolded(const char* a, const char* b)
{
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : int{c}; };
    for (;; ++a, ++b) {
        const int x = lower(static_cast<unsigned char>(*a));
        const int y = lower(static_cast<unsigned char>(*b));
        if (x != y)
            return x < y ? -1 : 1;
        if (x == 0)
            return 0;
    }
}

// These two types carry a format byte ahead of the values; toMessage writes it and the raw-body
// constructor reads it.
bool isExType(int type)
{
    return type == 15 || type == 17;
}

// Copies the bytes into a block of its own, so the result does not depend on the source staying
// alive. Null or zero bytes give an empty blob, which still has the blob type.
ArValue blobOf(const uint8_t* bytes, uint32_t n)
{
    ArValue blob;
    if (n == 0 || !bytes) {
        blob.setBlob(ArBuffer());
        return blob;
    }
    ArMemoryPtr block(new ArMemory(n, nullptr));
    std::memcpy(block->data(), bytes, n);
    block->setLength(n);
    blob.setBlob(ArBuffer(block.get(), 0, n));
    return blob;
}

// Runs a constructor's reading `step`. Memory running out stops the reader (`stop`): the
// command stays, failed. A broken connection passes on after breaking the cycles of what was
// read: nobody can hold the values of a command that was never made.
template <class Step, class Stop> void readGuarded(ArCSerializer& reader, Step&& step, Stop&& stop)
{
    try {
        step();
    } catch (const std::bad_alloc&) {
        stop();
    } catch (const ArOutOfMemory&) {
        stop();
    } catch (const ArBreakConnection&) {
        reader.clearTableMembers();
        throw;
    }
}

// "transaction: name[id](", the start of both printed forms of a command.
std::string printedHead(const ArValue& transactionId, const ArValue& name, int commandId)
{
    // Transaction 1 with the command connect prints as "1: connect[3](", where 3 is the index of
    // the name in kCommandNames.
    return std::to_string(transactionId.toUInt()) + ": " + name.textPtr() + "[" + std::to_string(commandId) +
           "](";
}

// Appends the arguments separated by ", ", stopping once the text has reached the print limit.
void printArgs(std::string& out, const std::vector<ArValue>& args)
{
    // The limit is tested before each argument and not inside it, so the last one printed may
    // carry the text past the limit.
    for (size_t i = 0; i < args.size() && out.size() < ArValue::kPrintLimit; ++i) {
        if (i > 0)
            out += ", ";
        ArValue::print(out, args[i]);
    }
}

} // namespace

bool ArCommand::strictParsing()
{
    return g_strictParsing.load(std::memory_order_relaxed);
}

void ArCommand::setStrictParsingForTest(bool on)
{
    g_strictParsing.store(on, std::memory_order_relaxed);
}

// A command built from scratch starts as a "_result" with transaction 0 and a null command object;
// callers replace what they need.
ArCommand::ArCommand()
{
    m_name.setString("_result");
    m_transactionId.setNumber(0);
    m_commandObject.setNull();
}

// Copies the decoded values but default-constructs the serializer base, so the copy does not go on
// with the other's buffer or position. toMessage depends on this to write a command that was read.
ArCommand::ArCommand(const ArCommand& other)
    : ArCSerializer(), m_commandId(other.m_commandId), m_name(other.m_name),
      m_transactionId(other.m_transactionId), m_commandObject(other.m_commandObject), m_args(other.m_args)
{
}

ArCommand::ArCommand(const ArMessagePtr& message, bool throwOnError) : ArCSerializer(message, throwOnError)
{
    init(throwOnError);
    // The mask clears bits 0x20 and 0x80 before the type is compared: 0x34 becomes 0x14, which is
    // 20. A null message is treated as type 18.
    const int type = message ? (message->type() & 0x5F) : 18;
    readGuarded(
        *this, [&] { parse(type, length()); }, [this] { stopReading(); });
}

ArCommand::ArCommand(int type, const uint8_t* body, int length, bool throwOnError)
    : ArCSerializer(body, body ? length : 0, throwOnError)
{
    // Must come before any read, since it decides whether a failing read throws.
    init(throwOnError);
    readGuarded(
        *this,
        [&] {
            if (isExType(type)) {
                const uint8_t format = readU8();
                // A format byte other than 0, or none at all, leaves a command with cleared values
                // and no arguments; the body is not parsed.
                if (format != 0 || isFailed()) {
                    m_name.clear();
                    m_transactionId.clear();
                    m_commandObject.clear();
                    return;
                }
            }
            parse(type, this->length());
        },
        [this] { stopReading(); });
}

void ArCommand::init(bool throwOnError)
{
    // The caller's wish is kept apart from the reader's setting. Strict parsing makes the reader
    // throw even for a caller that did not ask for it; parse() then logs the failure and uses
    // m_callerThrows to decide whether to pass it on.
    m_callerThrows = throwOnError ? 1 : 0;
    setThrowOnError(throwOnError || strictParsing());
}

ArCommand::~ArCommand()
{
    m_args.clear();
    m_commandObject.clear();
    m_transactionId.clear();
    m_name.clear();
}

// Any index is accepted: a negative one or one past the end yields the shared undefined value, so
// callers can read optional arguments without checking argCount() first.
const ArValue& ArCommand::arg(int index) const
{
    return index >= 0 && static_cast<size_t>(index) < m_args.size() ? m_args[static_cast<size_t>(index)]
                                                                    : kUndefinedArg;
}

int ArCommand::argCount() const
{
    // Checked before the cast, so that the count fits in an int.
    AR_CHECK(m_args.size() <= 0x7FFFFFFEu);
    return static_cast<int>(m_args.size());
}

void ArCommand::setName(const char* name)
{
    m_name.setString(name ? name : "");
}

void ArCommand::setObjectMember(const ArStringA& name, const ArValue& value)
{
    // The first member replaces a command object that has no container, such as the initial null,
    // with a new object; later calls append to it.
    if (!m_commandObject.getArray())
        m_commandObject.setArray(new ArDataArray(10), ArValue::kObject);
    m_commandObject.getArray()->append(name, value);
}

// The kind matters only when this call creates argument 0. An existing argument keeps its own
// kind, so mixing setArgMember and setArgArrayMember leaves the kind of the first call.
void ArCommand::appendToArg0(const ArStringA& name, const ArValue& value, int kind)
{
    if (m_args.empty())
        m_args.emplace_back(new ArDataArray(10), kind);
    ArDataArray* array = m_args[0].getArray();
    // Argument 0 may already be a plain value such as a string; the member is then dropped and the
    // argument is left alone.
    if (!AR_CHECK(array != nullptr))
        return;
    array->append(name, value);
}

void ArCommand::setArgMember(const ArStringA& name, const ArValue& value)
{
    appendToArg0(name, value, ArValue::kObject);
}

void ArCommand::setArgArrayMember(const ArStringA& name, const ArValue& value)
{
    appendToArg0(name, value, ArValue::kEcmaArray);
}

void ArCommand::setErrorInfo(const char* level, const char* code, const char* description,
                             const char* details)
{
    // Level and code are present in every case, with null turned into an empty string. A
    // description is left out when null or empty, details only when null, so empty details are
    // still sent.
    setArgMember("level", ArValue(level ? level : ""));
    setArgMember("code", ArValue(code ? code : ""));
    if (description && *description)
        setArgMember("description", ArValue(description));
    if (details)
        setArgMember("details", ArValue(details));
}

// Adds exactly two arguments, header and payload, even for a null message. getMessage steps by
// two, so the pairs must not slip.
void ArCommand::addMessage(const ArMessagePtr& message)
{
    if (!message) {
        m_args.push_back(blobOf(nullptr, 0));
        m_args.push_back(blobOf(nullptr, 0));
        return;
    }
    m_args.push_back(blobOf(message->header(), arheader::kHeaderSize));
    // The announced size may be larger than the payload held, so the copy is limited to the
    // capacity.
    const uint32_t size = std::min(message->size(), message->payloadCapacity());
    m_args.push_back(blobOf(message->payloadData(), size));
}

ArMessagePtr ArCommand::getMessage(int& index) const
{
    const ArValue& header = arg(index);
    const ArValue& body = arg(index + 1);
    // Advanced before the checks, so a caller that loops over several messages moves past a pair
    // that yields null.
    index += 2;
    if (header.type() != ArValue::kBlob || body.type() != ArValue::kBlob)
        return nullptr;
    const ArBuffer head = header.getBlob();
    const ArBuffer payload = body.getBlob();
    if (head.isEmpty() || payload.isEmpty())
        return nullptr;
    ArMessagePtr message;
    // A header blob shorter than a full header copies only the bytes it has, and a longer one is
    // cut to the header size.
    std::memcpy(message->header(), head.beginPtr(), std::min<uint32_t>(head.length(), arheader::kHeaderSize));
    // The size is set before the payload is copied, because the copy needs room for that many
    // bytes; a refusal gives null.
    if (!message->setSize(payload.length()))
        return nullptr;
    std::memcpy(message->payloadData(), payload.beginPtr(), payload.length());
    return message;
}

// The id is the index in kCommandNames, so adding a name shifts the ids after it. Null and unknown
// names give 0, the slot of the empty name. "Play" is compared with the entries at 11, 17, 14 and
// 12, and returns 12.
int ArCommand::lookupCommandId(const char* name)
{
    if (!name)
        return 0;
    int low = 0;
    int high = static_cast<int>(std::size(kCommandNames)) - 1;
    while (low <= high) {
        const int middle = (low + high) / 2;
        const int c = compareFolded(name, kCommandNames[middle]);
        if (c == 0)
            return middle;
        if (c < 0)
            high = middle - 1;
        else
            low = middle + 1;
    }
    return 0;
}

void ArCommand::parse(int type, uint32_t length)
{
    m_commandId = 0;
    // Counts the parts read so far and picks the matching text in kStages if a read throws.
    int stage = 0;
    try {
        if (type != 15 && type != 17 && type != 18 && type != 20)
            AR_CHECK_FAILED();
        // Every part is optional: a body that ends early leaves the remaining values as they were,
        // without an error.
        if (position() < length) {
            serializeValue(m_name);
            m_commandId = lookupCommandId(m_name.textPtr());
            stage = 1;
        }
        if (type == 20 || type == 17) {
            if (position() < length) {
                serializeValue(m_transactionId);
                stage = 2;
                if (position() < length) {
                    serializeValue(m_commandObject);
                    stage = 3;
                }
            }
        } else {
            // Types 15 and 18 carry neither transaction id nor command object, so the arguments
            // follow the name directly.
            m_transactionId.setNumber(0);
            stage = 3;
        }
        while (position() < length) {
            // The slot is added before it is read, so a failing argument is already counted: if
            // the third one breaks, the logged number is 3.
            m_args.emplace_back();
            serializeValue(m_args.back());
        }
    } catch (const ArBreakConnection&) {
        // The log line and the dump of what was decoded are made only in strict mode; the rethrow
        // below depends on the caller alone.
        if (strictParsing()) {
            static const char* const kStages[] = {
                ", failed to read the command type (first arg)",
                ", failed to read the transaction id",
                ", failed to read the command data",
                ", failed to read the argument number",
            };
            std::string line =
                "while parsing buffer with message id " + std::to_string(type) + kStages[stage];
            if (stage == 3)
                line += std::to_string(m_args.size());
            m_parseLog.emplace_back(line);
            m_parseLog.emplace_back(std::string("Command parsed as \n") + dump().c_str());
            writeParseLog();
        }
        m_parseLog.clear();
        if (m_callerThrows)
            throw;
    }
}

// Writes the values in the order parse() reads them. Without command, the transaction id and
// command object are left out, as for types 15 and 18.
void ArCommand::writeValues(bool command)
{
    serializeValue(m_name);
    if (command) {
        serializeValue(m_transactionId);
        serializeValue(m_commandObject);
    }
    for (ArValue& a : m_args)
        serializeValue(a);
}

void ArCommand::writeCommand()
{
    if (!AR_CHECK(isWriter()))
        return;
    // Starts over, so that a second call does not append to the output of the first.
    resetWriter();
    writeValues(true);
}

void ArCommand::writeData()
{
    if (!AR_CHECK(isWriter()))
        return;
    resetWriter();
    writeValues(false);
}

ArMessagePtr ArCommand::toMessage(bool command)
{
    // A command that was read cannot write into its own buffer. The copy starts with a fresh base,
    // so the nested call goes on past this branch.
    if (!isWriter()) {
        ArCommand writer(*this);
        return writer.toMessage(command);
    }
    try {
        resetWriter();
        ArMessagePtr message;
        // AMF3 encoding uses type 17 for commands and 15 for data, with a leading format byte of
        // 0; otherwise the types are 20 and 18 without that byte.
        const bool amf3 = objectEncoding() == 3;
        message->setType(static_cast<uint8_t>(command ? (amf3 ? 17 : 20) : (amf3 ? 15 : 18)));
        message->setStreamId(0);
        if (amf3)
            pushU8(0);
        writeValues(command);
        if (!message->write(data(), position()))
            return nullptr;
        return message;
    } catch (const std::bad_alloc&) {
    } catch (const ArOutOfMemory&) {
    }
    // Both kinds of memory failure end up here, so callers get null and no exception, as when the
    // message cannot take the bytes.
    return nullptr;
}

ArMessagePtr ArCommand::toCommandMessage()
{
    return toMessage(true);
}

ArMessagePtr ArCommand::toDataMessage()
{
    return toMessage(false);
}

// The long form, which includes the command object; summary() prints only the head and the
// arguments. parse() logs this form after a strict failure, so it has to cope with a command that
// is only partly filled.
ArStringA ArCommand::dump() const
{
    std::string out = printedHead(m_transactionId, m_name, m_commandId) + "Command data";
    ArValue::print(out, m_commandObject);
    out += ")( Command args";
    printArgs(out, m_args);
    out += ")";
    return ArStringA(out.c_str(), static_cast<int64_t>(out.size()));
}

ArStringA ArCommand::summary() const
{
    std::string out = printedHead(m_transactionId, m_name, m_commandId);
    printArgs(out, m_args);
    out += ")";
    return ArStringA(out.c_str(), static_cast<int64_t>(out.size()));
}

void ArCommand::summary(std::ostream& out) const
{
    const ArStringA text = summary();
    // Written by length and not as a C string, so the stream gets exactly the bytes of the
    // summary.
    out.write(text.c_str(), text.length());
}
