// ArCSerializer: the reference tables, the whole-value entry points and the AMF0 half.
#include "server/ArCSerializer.h"

#include "util/core/ArMemory.h"
#include "util/core/ArOutOfMemory.h"
#include "util/core/ArReport.h"
#include "util/core/MessageIds.h"
#include "util/log/DiagnosticLogger.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

namespace {

// AMF0 markers.
enum : int {
    kNumber = 0,
    kBoolean = 1,
    kString = 2,
    kObject = 3,
    kMovieClip = 4,
    kNull = 5,
    kUndefined = 6,
    kReference = 7,
    kEcmaArray = 8,
    kObjectEnd = 9,
    kStrictArray = 10,
    kDate = 11,
    kLongString = 12,
    kUnsupported = 13,
    kXmlDocument = 15,
    kTypedObject = 16,
    kAvmPlus = 17,
    kBlob = 32,
    kInt64 = 34,
};

// AMF0 references are 16-bit; a container tabled beyond is written inline again.
constexpr int kMaxAmf0Reference = 0xFFFF;

} // namespace

bool ArCSerializer::Depth::admit()
{
    if (m_s.m_depth <= kMaxDepth)
        return true;
    if (m_s.isWriter())
        throw ArOutOfMemory(); // dropped like a value that does not fit
    m_s.fail(m_s.position(), ArString(std::string("AMF nesting deeper than 256 levels")));
    return false;
}

ArCSerializer::ArCSerializer() = default;

ArCSerializer::ArCSerializer(const uint8_t* data, int length, bool throwOnError)
    : ArAMF3Parser(data, length, throwOnError)
{
}

ArCSerializer::ArCSerializer(const ArMessagePtr& message, bool throwOnError)
    : ArAMF3Parser(message, throwOnError)
{
}

ArCSerializer::~ArCSerializer()
{
    resetTables();
    m_strings.clear();
}

// --- tables ------------------------------------------------------------------------------------

void ArCSerializer::resetTables()
{
    std::vector<ArDataArray*> objects;
    objects.swap(m_objects);
    std::vector<ArDataArray*> traits;
    traits.swap(m_traits);
    m_objectIndex.clear();
    m_objectCount = 0;
    for (ArDataArray* a : objects)
        if (a)
            a->release();
    for (ArDataArray* a : traits)
        a->release();
}

void ArCSerializer::clearTableMembers()
{
    for (ArDataArray* a : m_objects)
        if (a)
            a->clearMembers();
}

void ArCSerializer::putObject(ArDataArray* array, uint32_t index)
{
    if (!array)
        return;
    if (index >= m_objects.size())
        m_objects.resize(size_t{index} + 1, nullptr);
    array->addRef();
    ArDataArray* old = m_objects[index];
    m_objects[index] = array;
    m_objectIndex.emplace(array, index);
    if (old) {
        auto it = m_objectIndex.find(old);
        if (it != m_objectIndex.end() && it->second == index)
            m_objectIndex.erase(it);
        old->release();
    }
}

void ArCSerializer::truncateTable(uint32_t count)
{
    for (size_t i = count; i < m_objects.size(); ++i) {
        ArDataArray* a = m_objects[i];
        if (!a)
            continue;
        auto it = m_objectIndex.find(a);
        if (it != m_objectIndex.end() && it->second == i)
            m_objectIndex.erase(it);
        a->release();
    }
    if (m_objects.size() > count)
        m_objects.resize(count);
    m_objectCount = count;
}

int ArCSerializer::findObject(const ArDataArray* array) const
{
    if (!array)
        return -1;
    const auto it = m_objectIndex.find(array);
    return it == m_objectIndex.end() ? -1 : static_cast<int>(it->second);
}

uint32_t ArCSerializer::takeIndex(ArDataArray* array)
{
    const uint32_t index = m_objectCount;
    putObject(array, index);
    ++m_objectCount;
    return index;
}

int ArCSerializer::findSingleMemberEntry(const ArDataArray* probe, int kind, const char* member) const
{
    if (!probe || probe->kind() != kind)
        return -1;
    const ArValue& wanted = probe->valueAt(0);
    for (size_t i = 0; i < m_objects.size(); ++i) {
        const ArDataArray* e = m_objects[i];
        if (e && e->kind() == kind && e->count() == 1 && std::strcmp(e->nameAt(0).c_str(), member) == 0 &&
            e->valueAt(0).compare(wanted) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

int ArCSerializer::findDateEntry(const ArDataArray* date) const
{
    return findSingleMemberEntry(date, kDate, "time");
}

int ArCSerializer::findXmlEntry(const ArDataArray* xml) const
{
    return findSingleMemberEntry(xml, kXmlDocument, "xml");
}

ArDataArray* ArCSerializer::entry(uint32_t index) const
{
    return index < m_objects.size() ? m_objects[index] : nullptr;
}

ArDataArrayPtr ArCSerializer::makeEntry(int kind, const char* member, const ArValue& value)
{
    ArDataArrayPtr e(new ArDataArray(1));
    e->setKind(kind);
    e->append(member, value);
    return e;
}

ArDataArrayPtr ArCSerializer::containerOf(const ArValue& value)
{
    ArDataArray* a = value.getArray();
    return a ? ArDataArrayPtr(a) : ArDataArrayPtr(new ArDataArray(1));
}

void ArCSerializer::reserveCapped(ArDataArray* array, uint64_t count)
{
    array->reserve(static_cast<unsigned>(std::min<uint64_t>(count, kMaxReservation)));
}

size_t ArCSerializer::tableMemberCapacityForTest() const
{
    size_t total = 0;
    for (const ArDataArray* a : m_objects)
        if (a)
            total += a->capacity();
    return total;
}

size_t ArCSerializer::tableMemberCountForTest() const
{
    size_t total = 0;
    for (const ArDataArray* a : m_objects)
        if (a)
            total += static_cast<size_t>(a->count());
    return total;
}

void ArCSerializer::failIndex(uint32_t start, const char* what, uint32_t index)
{
    fail(start, ArString(std::string(what) + std::to_string(index) + " is found greater than refTable size " +
                         std::to_string(m_objects.size())));
}

ArDataArray* ArCSerializer::referencedEntry(uint32_t start, uint32_t index, const char* what, int kind)
{
    if (index >= m_objects.size()) {
        failIndex(start, what, index);
        return nullptr;
    }
    ArDataArray* e = entry(index);
    if (!e || (kind != kAnyKind && e->kind() != kind))
        return nullptr;
    return e;
}

void ArCSerializer::stopReading()
{
    // Memory ran out mid-value: the rest of the data cannot be read in step.
    m_failed = 1;
    m_pos = m_length;
}

void ArCSerializer::resetWriter()
{
    if (!requireWriter())
        return;
    m_pos = 0;
    resetTables();
    m_strings.clear();
}

// --- entry points ------------------------------------------------------------------------------

void ArCSerializer::serializeValue(ArValue& value, bool reset)
{
    serializeNamed(value, nullptr);
    if (reset)
        resetTables();
}

int ArCSerializer::serializeNamed(ArValue& value, ArStringA* name)
{
    if (isWriter()) {
        const uint32_t position = m_pos;
        const uint32_t objectCount = m_objectCount;
        const size_t strings = m_strings.size();
        try {
            return serializeAmf0(value, name);
        } catch (const std::bad_alloc&) {
        } catch (const ArOutOfMemory&) {
        }
        // Drop the partly written value, with what it added to the tables: a reader never
        // sees those indexes.
        m_pos = std::min(position, m_pos);
        truncateTable(objectCount);
        if (m_strings.size() > strings)
            m_strings.resize(strings);
        return kObjectEnd;
    }
    try {
        const int marker = serializeAmf0(value, name);
        return isFailed() ? kObjectEnd : marker;
    } catch (const ArBreakConnection& e) {
        if (e.code() == msgid::kConnectionBroken)
            addParseLog(u"while processing script variable");
        throw;
    } catch (const std::bad_alloc&) {
    } catch (const ArOutOfMemory&) {
    }
    stopReading();
    return kObjectEnd;
}

int ArCSerializer::serializeAmf0(ArValue& value, ArStringA* name)
{
    return isWriter() ? writeAmf0(value, name) : readAmf0(value, name);
}

// --- AMF0 writer -------------------------------------------------------------------------------

int ArCSerializer::writeAmf0(ArValue& value, ArStringA* name)
{
    const bool amf3 = objectEncoding() == 3;
    const int kind = value.type();
    int marker = kUnsupported;
    int reference = -1;
    switch (kind) {
    case ArValue::kNumber:
    case ArValue::kInt64:
        marker = kNumber;
        break;
    case ArValue::kBoolean:
        marker = kBoolean;
        break;
    case ArValue::kString:
        marker = value.stringLength() < 65536 ? kString : kLongString;
        break;
    case ArValue::kNull:
        marker = kNull;
        break;
    case ArValue::kUndefined:
        marker = kUndefined;
        break;
    case ArValue::kEcmaArray:
    case ArValue::kStrictArray:
    case ArValue::kObject:
    case ArValue::kTypedObject:
        if (amf3 && (kind == ArValue::kEcmaArray || kind == ArValue::kStrictArray)) {
            marker = kAvmPlus;
            break;
        }
        reference = findObject(value.getArray());
        marker = reference >= 0 && reference <= kMaxAmf0Reference ? kReference : kind;
        break;
    case ArValue::kDate:
    case ArValue::kXml:
    case ArValue::kBlob:
        marker = amf3 ? kAvmPlus : kind;
        break;
    case ArValue::kAmf3Object:
        marker = kAvmPlus;
        break;
    default:
        break;
    }
    if (name)
        serializeName(*name);
    pushU8(static_cast<uint8_t>(marker));
    switch (marker) {
    case kNumber:
        pushDouble(value.toDouble());
        break;
    case kBoolean:
        pushU8(value.toBool() ? 1 : 0);
        break;
    case kString:
        pushText(value.textPtr(), kShortText);
        break;
    case kLongString:
        pushText(value.textPtr(), kLongText);
        break;
    case kReference:
        pushU16(static_cast<uint16_t>(reference));
        break;
    case kEcmaArray:
        writeEcmaArray(value);
        break;
    case kStrictArray:
        writeStrictArray(value);
        break;
    case kObject:
    case kTypedObject:
        writeObjectAmf0(value, marker);
        break;
    case kDate:
        pushDouble(value.getDate());
        pushU16(static_cast<uint16_t>(value.dateZone() & 0xFFFF));
        break;
    case kXmlDocument:
        pushText(value.textPtr(), kLongText);
        break;
    case kBlob:
        serializeBlob(value);
        break;
    case kAvmPlus:
        writeAmf3(value);
        break;
    default:
        break;
    }
    return marker;
}

void ArCSerializer::writeMembers(ArDataArray* array, unsigned from)
{
    const unsigned n = static_cast<unsigned>(array->count());
    for (unsigned i = from; i < n; ++i) {
        ArStringA name = array->nameAt(i);
        // The writer only reads the value it is given.
        ArValue& member = const_cast<ArValue&>(array->valueAt(i));
        if (serializeNamed(member, &name) == kObjectEnd)
            break;
    }
    pushU16(0);
    pushU8(kObjectEnd);
}

void ArCSerializer::writeEcmaArray(ArValue& value)
{
    Depth depth(*this);
    depth.admit();
    const ArDataArrayPtr array = containerOf(value);
    takeIndex(array.get());
    pushU32(0);
    writeMembers(array.get(), 0);
}

void ArCSerializer::writeStrictArray(ArValue& value)
{
    Depth depth(*this);
    depth.admit();
    const ArDataArrayPtr array = containerOf(value);
    takeIndex(array.get());
    const unsigned n = static_cast<unsigned>(array->count());
    const uint32_t countAt = m_pos;
    pushU32(n);
    unsigned done = 0;
    for (; done < n; ++done)
        if (serializeNamed(const_cast<ArValue&>(array->valueAt(done)), nullptr) == kObjectEnd)
            break;
    if (done != n) {
        // An item was dropped: the count must say what was written, or a reader would take
        // the next value as the missing item.
        for (int i = 0; i < 4; ++i)
            m_data[countAt + static_cast<uint32_t>(i)] = static_cast<uint8_t>(done >> (24 - 8 * i));
    }
}

void ArCSerializer::writeObjectAmf0(ArValue& value, int marker)
{
    Depth depth(*this);
    depth.admit();
    const ArDataArrayPtr array = containerOf(value);
    takeIndex(array.get());
    unsigned from = 0;
    if (marker == kTypedObject) {
        ArStringA className("Object");
        if (array->count() > 0 && std::strcmp(array->nameAt(0).c_str(), "constructor") == 0) {
            className = array->valueAt(0).toString();
            from = 1;
        } else if (DiagnosticLogger::verboseLevel() == 4) {
            DiagnosticLogger::trace(array->count() > 0 ? u"Object serialization error - Unknown property!!!"
                                                       : u"Object serialization error - Missing ctor!!!");
        }
        serializeName(className);
    }
    writeMembers(array.get(), from);
}

void ArCSerializer::serializeBlob(ArValue& value)
{
    if (isWriter()) {
        const ArBuffer view = value.getBlob();
        pushU32(view.length());
        if (view.length())
            pushBytes(view.beginPtr(), view.length());
        return;
    }
    withContext(u"while processing blob data type", [&] {
        const uint32_t n = readU32();
        if (isFailed())
            return;
        if (remaining() < n) {
            fail(prefixPosition(), ArString(std::string("while serializing the blob type,length of blob data "
                                                        "is found longer than remaining bytes")));
            return;
        }
        ArDataArray::checkAllocation(n);
        ArMemoryPtr block(new ArMemory(n, nullptr));
        const uint8_t* bytes = readBytes(n, false);
        if (bytes && n)
            std::memcpy(block->data(), bytes, n);
        block->setLength(n);
        value.setBlob(ArBuffer(block.get(), 0, n));
    });
}

void ArCSerializer::serializeName(ArStringA& name)
{
    if (isWriter()) {
        if (name.length() > 0xFFFF) {
            // A 16-bit length cannot hold it: drop the value rather than corrupt the stream.
            AR_CHECK_FAILED();
            throw ArOutOfMemory();
        }
        pushU16(static_cast<uint16_t>(name.length()));
        pushBytes(name.c_str(), static_cast<uint32_t>(name.length()));
        return;
    }
    withContext(u"while processing name", [&] {
        char* text = readText(kShortText);
        name = ArStringA(text);
        delete[] text;
    });
}

// --- AMF0 reader -------------------------------------------------------------------------------

int ArCSerializer::readAmf0(ArValue& value, ArStringA* name)
{
    if (name) {
        serializeName(*name);
        if (isFailed())
            return kObjectEnd;
    }
    const int marker = readU8();
    if (isFailed())
        return kObjectEnd;
    switch (marker) {
    case kNumber:
        withContext(u"while reading number type", [&] { value.setNumber(readDouble()); });
        break;
    case kBoolean:
        withContext(u"while reading boolean type", [&] { value.setBool(readU8() == 1); });
        break;
    case kString:
    case kMovieClip:
    case kLongString:
        withContext(u"while processing string type",
                    [&] { value.adoptString(readText(marker == kLongString ? kLongText : kShortText)); });
        break;
    case kObject:
    case kTypedObject:
        withContext(u"while processing object data type", [&] { readObjectAmf0(value, marker); });
        break;
    case kNull:
        value.setNull();
        break;
    case kUndefined:
    case kUnsupported:
        value.clear();
        break;
    case kReference:
        withContext(u"while processing reference type", [&] {
            const uint16_t index = readU16();
            ArDataArray* target = isFailed() ? nullptr : entry(index);
            if (target)
                value.setArray(target, ArValue::kEcmaArray);
        });
        break;
    case kEcmaArray:
        withContext(u"while processing array type", [&] { readEcmaArray(value); });
        break;
    case kObjectEnd:
        break;
    case kStrictArray:
        withContext(u"while processing strict array type", [&] { readStrictArray(value); });
        break;
    case kDate:
        withContext(u"while processing date type", [&] {
            const double ms = readDouble();
            const uint16_t zone = readU16();
            value.setDate(ms, zone);
        });
        break;
    case kXmlDocument:
        withContext(u"while processing xml type", [&] {
            char* text = readText(kLongText);
            value.setText(text, ArValue::kXml);
            delete[] text;
        });
        break;
    case kAvmPlus:
        readAmf3(value);
        break;
    case kBlob:
        serializeBlob(value);
        break;
    case kInt64:
        withContext(u"while reading 64 bit integer type",
                    [&] { value.setInt64(static_cast<int64_t>(readU64())); });
        break;
    default:
        // Unknown markers are refused whatever the throw flag says.
        throw ArBreakConnection(msgid::kConnectionBroken);
    }
    return marker;
}

void ArCSerializer::readMembers(ArDataArray* array)
{
    while (!isFailed()) {
        ArStringA name;
        ArValue member;
        if (serializeNamed(member, &name) == kObjectEnd)
            break;
        array->append(name, member);
    }
}

void ArCSerializer::readEcmaArray(ArValue& value)
{
    Depth depth(*this);
    if (!depth.admit())
        return;
    ArDataArrayPtr array(new ArDataArray(10));
    array->setKind(kEcmaArray);
    value.setArray(array.get(), ArValue::kEcmaArray);
    takeIndex(array.get());
    readU32(); // the count is not trusted: the end mark ends the list
    readMembers(array.get());
}

void ArCSerializer::readStrictArray(ArValue& value)
{
    Depth depth(*this);
    if (!depth.admit())
        return;
    ArDataArrayPtr array(new ArDataArray(10));
    value.setArray(array.get(), ArValue::kEcmaArray);
    takeIndex(array.get());
    const uint32_t n = readU32();
    if (isFailed())
        return;
    if (remaining() < n) {
        fail(prefixPosition(),
             ArString(std::string(
                 "while serializing the array length,length of array is found longer than remaining bytes")));
        return;
    }
    for (uint32_t i = 0; i < n && !isFailed(); ++i) {
        ArValue item;
        if (serializeNamed(item, nullptr) == kObjectEnd)
            break;
        array->append(ArStringA::fromUInt(i), item);
    }
}

void ArCSerializer::readObjectAmf0(ArValue& value, int marker)
{
    Depth depth(*this);
    if (!depth.admit())
        return;
    ArDataArrayPtr array(new ArDataArray(10));
    array->setKind(marker);
    value.setArray(array.get(), marker);
    takeIndex(array.get());
    if (marker == kTypedObject) {
        ArStringA className;
        serializeName(className);
        if (isFailed())
            return;
        array->append("constructor", ArValue(className));
    }
    readMembers(array.get());
}

// --- AMF0 skipping -----------------------------------------------------------------------------

void ArCSerializer::skipBytes(uint32_t n)
{
    m_pos += std::min(n, remaining());
}

void ArCSerializer::skipMembers()
{
    while (!isFailed()) {
        const uint16_t nameLength = readU16();
        if (isFailed())
            break;
        skipBytes(nameLength);
        if (skipAmf0() == kObjectEnd)
            break;
    }
}

int ArCSerializer::skipAmf0()
{
    if (!requireReader() || remaining() == 0)
        return kObjectEnd;
    const int marker = readU8();
    switch (marker) {
    case kNumber:
    case kInt64:
        skipBytes(8);
        break;
    case kBoolean:
        skipBytes(1);
        break;
    case kReference:
        skipBytes(2);
        break;
    case kDate:
        skipBytes(10);
        break;
    case kString:
    case kMovieClip: {
        const uint16_t n = readU16();
        if (isFailed())
            return kObjectEnd;
        skipBytes(n);
        break;
    }
    case kLongString:
    case kXmlDocument:
    case kBlob: {
        // The blob is our own marker, laid out as a long string; skipping it as a bare marker
        // would take its length bytes for the next value.
        const uint32_t n = readU32();
        if (isFailed())
            return kObjectEnd;
        if (n > remaining()) {
            fail(prefixPosition(),
                 ArString(std::string(marker == kBlob ? "while serializing the blob type,length of blob data is "
                                                        "found longer than remaining bytes"
                                                      : "while parsing the long string type,length of string is "
                                                        "found greater than remaining bytes")));
            return kObjectEnd;
        }
        skipBytes(n);
        break;
    }
    case kStrictArray: {
        Depth depth(*this);
        if (!depth.admit())
            return kObjectEnd;
        const uint32_t n = readU32();
        if (isFailed())
            return kObjectEnd;
        if (n > remaining()) {
            fail(prefixPosition(), ArString(std::string("while parsing the strict array type,length of array is "
                                                        "found greater than remaining bytes")));
            return kObjectEnd;
        }
        for (uint32_t i = 0; i < n && !isFailed(); ++i)
            skipAmf0();
        break;
    }
    case kTypedObject:
    case kEcmaArray:
    case kObject: {
        Depth depth(*this);
        if (!depth.admit())
            return kObjectEnd;
        if (marker == kTypedObject) {
            const uint16_t n = readU16();
            if (isFailed())
                return kObjectEnd;
            skipBytes(n);
        } else if (marker == kEcmaArray) {
            readU32();
            if (isFailed())
                return kObjectEnd;
        }
        skipMembers();
        break;
    }
    default:
        break;
    }
    return isFailed() ? kObjectEnd : marker;
}
