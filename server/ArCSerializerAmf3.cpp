// ArCSerializer: the AMF3 half.
#include "server/ArCSerializer.h"

#include "util/core/ArOutOfMemory.h"
#include "util/core/ArMemory.h"
#include "util/core/ArNumberRead.h"
#include "util/core/ArReport.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

namespace {

// AMF3 markers.
enum : int {
    kUndefined = 0,
    kNull = 1,
    kFalse = 2,
    kTrue = 3,
    kInteger = 4,
    kDouble = 5,
    kString = 6,
    kXmlDoc = 7,
    kDate = 8,
    kArray = 9,
    kObject = 10,
    kXml = 11,
    kByteArray = 12,
    kVectorInt = 13,
    kVectorUInt = 14,
    kVectorDouble = 15,
    kVectorObject = 16,
    kDictionary = 17,
};

// Whole numbers from -2^28 to 2^28 - 1 pass. NaN fails both range comparisons and infinities fail
// one of them, so neither reaches the integer form.
bool fitsU29Integer(double d)
{
    return d >= -268435456.0 && d <= 268435455.0 && d == std::trunc(d);
}

std::string text(const char* a, uint64_t n, const char* b, uint64_t m)
{
    return std::string(a) + std::to_string(n) + b + std::to_string(m);
}

} // namespace

// Both directions share one signature: value is the source when writing and the destination when
// reading. The readers below call this for their nested items, which is how containers recurse.
void ArCSerializer::serializeAmf3(ArValue& value)
{
    if (isWriter())
        writeAmf3(value);
    else
        readAmf3(value);
}

// --- writer ------------------------------------------------------------------------------------

void ArCSerializer::writeAmf3(ArValue& value)
{
    // A kind that the switch does not list keeps this marker and goes out as the single byte 0
    // with no body.
    int marker = kUndefined;
    const int kind = value.type();
    switch (kind) {
    case ArValue::kNumber:
        // A number tagged as a double stays one even when it is whole, so its wire form survives a
        // read and a write. Otherwise the value decides: 5 becomes an integer, while 5.5 and
        // 268435456 become doubles.
        marker = value.amf3Type() != kDouble && fitsU29Integer(value.toDouble()) ? kInteger : kDouble;
        break;
    case ArValue::kInt64:
        marker = kDouble; // as the AMF0 writer does
        break;
    case ArValue::kBoolean:
        marker = value.toBool() ? kTrue : kFalse;
        break;
    case ArValue::kString:
    case 4:
        marker = kString;
        break;
    case ArValue::kObject:
    case ArValue::kTypedObject:
    case ArValue::kAmf3Object:
        // Vectors and dictionaries are stored as ordinary containers, and only the AMF3 type set
        // by newSizedAmf3 tells them apart. Without that tag in the range 13 to 17 the container
        // is written as a plain object.
        marker =
            value.amf3Type() >= kVectorInt && value.amf3Type() <= kDictionary ? value.amf3Type() : kObject;
        break;
    case ArValue::kNull:
        marker = kNull;
        break;
    case ArValue::kEcmaArray:
    case ArValue::kStrictArray:
        marker = kArray;
        break;
    case ArValue::kDate:
        marker = kDate;
        break;
    case ArValue::kXml:
        // XML that carries neither of the two AMF3 XML types goes out as a plain string, which
        // takes no object index.
        marker = value.amf3Type() == kXmlDoc || value.amf3Type() == kXml ? value.amf3Type() : kString;
        break;
    case ArValue::kBlob:
        marker = kByteArray;
        break;
    default:
        break;
    }
    // The marker precedes everything else, including a reference: the reader needs it to choose
    // the method that interprets the header.
    pushU8(static_cast<uint8_t>(marker));
    switch (marker) {
    case kInteger:
        // The mask keeps the low 29 bits of the two's complement form: -1 becomes 0x1FFFFFFF.
        // readAmf3 restores the sign from bit 28.
        writeU29(static_cast<uint32_t>(value.toInt()) & 0x1FFFFFFF);
        break;
    case kDouble:
        pushDouble(value.toDouble());
        break;
    case kString:
        writeString(value.toString());
        break;
    case kXmlDoc:
    case kXml: {
        // XML, dates and byte arrays are written inline here each time, without a search for an
        // earlier copy. They must still take an index, because the reader takes one for each of
        // them, and skipping it would shift the later references.
        const ArDataArrayPtr e = makeEntry(marker, "xml", value);
        takeIndex(e.get());
        writeInlineString(value.toString());
        break;
    }
    case kDate: {
        const ArDataArrayPtr e = makeEntry(kDate, "time", value);
        takeIndex(e.get());
        // A header of 1 has just the inline bit set; the date itself follows as a double.
        writeU29(1);
        pushDouble(value.getDate());
        break;
    }
    case kArray:
        writeAmf3Array(value);
        break;
    case kObject:
        writeAmf3Object(value);
        break;
    case kByteArray: {
        const ArDataArrayPtr e = makeEntry(kByteArray, "bytes", value);
        takeIndex(e.get());
        const ArBuffer view = value.getBlob();
        writeU29Header(view.length(), true);
        if (view.length())
            pushBytes(view.beginPtr(), view.length());
        break;
    }
    case kVectorInt:
    case kVectorUInt:
    case kVectorDouble:
    case kVectorObject:
        writeVector(value, marker);
        break;
    case kDictionary:
        writeDictionary(value);
        break;
    default:
        break;
    }
}

// Writes either a back reference or nothing. A null result means the reference is already on the
// wire and the caller must stop; otherwise the caller has to write the returned container inline,
// header first.
ArDataArrayPtr ArCSerializer::tableOrReferenceAmf3(const ArValue& value)
{
    // A negative result means that this container has not been written before.
    const int reference = findObject(value.getArray());
    if (reference >= 0) {
        writeU29Header(static_cast<uint64_t>(reference), false);
        return ArDataArrayPtr();
    }
    ArDataArrayPtr array = containerOf(value);
    // The index is taken before the members are written. A member that leads back to this
    // container then becomes a reference, which ends the recursion on cyclic data, and the
    // numbering matches the reader's.
    takeIndex(array.get());
    return array;
}

void ArCSerializer::writeAmf3Array(ArValue& value)
{
    Depth depth(*this);
    depth.admit();
    const ArDataArrayPtr array = tableOrReferenceAmf3(value);
    if (!array)
        return;
    // The header says inline with a dense count of 0. The members, numbered ones included, follow
    // as named items, so a strict array goes out with names as well.
    writeU29(1);
    writeMembersAmf3(*array, 0);
}

void ArCSerializer::writeAmf3Object(ArValue& value)
{
    Depth depth(*this);
    depth.admit();
    const ArDataArrayPtr array = tableOrReferenceAmf3(value);
    if (!array)
        return;
    // 0x0B is binary 1011: inline object, inline traits, dynamic, and a count of 0 in the bits
    // from 4 up. So no property names are declared, and the members follow as name and value
    // pairs.
    writeU29(0x0B);
    unsigned from = 0;
    // readAmf3Object stores the class name as a first member called "constructor". Here it goes
    // back into the traits, and from = 1 keeps it from being written a second time as a member.
    // The name counts as the class only in slot 0.
    if (array->count() > 0 && std::strcmp(array->nameAt(0).c_str(), "constructor") == 0) {
        const ArStringA className = array->valueAt(0).toString();
        // The class name "Object" is written as the empty name, the same as a container without a
        // class.
        writeString(std::strcmp(className.c_str(), "Object") == 0 ? ArStringA() : className);
        from = 1;
    } else {
        writeString(ArStringA());
    }
    writeMembersAmf3(*array, from);
}

void ArCSerializer::writeMembersAmf3(const ArDataArray& array, unsigned from)
{
    const unsigned n = static_cast<unsigned>(array.count());
    for (unsigned i = from; i < n; ++i)
        writeNamedAmf3(array.nameAt(i), array.valueAt(i));
    // The empty name ends the list and is needed even when there are no members, since
    // readNamedAmf3 reads until it finds one.
    writeString(ArStringA());
}

void ArCSerializer::writeNamedAmf3(const ArStringA& name, const ArValue& value)
{
    // The empty name ends a member list in AMF3: such a member cannot be written.
    if (name.isEmpty())
        return;
    writeString(name);
    // The cast is needed because writeAmf3 takes the same non-const reference as the reader does.
    writeAmf3(const_cast<ArValue&>(value));
}

// Relies on the slot order that readVector builds: size, fixed flag, the class name for object
// vectors only, then the items. Slots are used by position and their names are ignored.
void ArCSerializer::writeVector(ArValue& value, int marker)
{
    Depth depth(*this);
    depth.admit();
    const ArDataArrayPtr array = tableOrReferenceAmf3(value);
    if (!array)
        return;
    const unsigned first = marker == kVectorObject ? 3 : 2;
    const int size = array->valueAt(0).toInt();
    // Never more items than the container holds: a decoded "size" may exceed what was read.
    const unsigned available = array->count() > static_cast<int>(first) ? array->count() - first : 0;
    // With a stored size of 5 but 3 items present, n is 3, so the header agrees with what follows.
    // A size of zero or less writes an empty vector.
    const unsigned n = size > 0 ? std::min(static_cast<unsigned>(size), available) : 0;
    writeU29Header(n, true);
    pushU8(array->valueAt(1).toBool() ? 1 : 0);
    if (marker == kVectorObject)
        writeString(array->valueAt(2).toString());
    // Only object vectors write a marker per item. The numeric ones write bare values, 8 bytes for
    // a double and 4 for an integer, whose type the vector's own marker already gives.
    for (unsigned i = 0; i < n; ++i) {
        const ArValue& item = array->valueAt(first + i);
        if (marker == kVectorDouble)
            pushDouble(item.toDouble());
        else if (marker == kVectorObject)
            writeAmf3(const_cast<ArValue&>(item));
        else
            pushU32(item.toUInt());
    }
}

// Slots 0 and 1 hold the size and the weak flag; keys and values alternate from slot 2, so pair i
// sits at 2 + 2i and 3 + 2i.
void ArCSerializer::writeDictionary(ArValue& value)
{
    Depth depth(*this);
    depth.admit();
    const ArDataArrayPtr array = tableOrReferenceAmf3(value);
    if (!array)
        return;
    const int size = array->valueAt(0).toInt();
    // Only whole pairs count: a container of 7 slots gives (7 - 2) / 2 = 2 pairs, and the last
    // lone key is left out.
    const unsigned available = array->count() > 2 ? (array->count() - 2) / 2 : 0;
    const unsigned n = size > 0 ? std::min(static_cast<unsigned>(size), available) : 0;
    writeU29Header(n, true);
    pushU8(array->valueAt(1).toBool() ? 1 : 0);
    for (unsigned i = 0; i < n; ++i) {
        writeAmf3(const_cast<ArValue&>(array->valueAt(2 + 2 * i)));
        writeAmf3(const_cast<ArValue&>(array->valueAt(3 + 2 * i)));
    }
}

// --- reader ------------------------------------------------------------------------------------

void ArCSerializer::readAmf3(ArValue& value)
{
    // Each withContext call names the step being decoded, and the nested calls add the kind of
    // atom to it.
    withContext(u"while processing AMF3 object data type", [&] {
        const int marker = readU8();
        // Without this check a failed read of the marker would be taken for a real one. The value
        // stays as the caller passed it.
        if (isFailed())
            return;
        switch (marker) {
        case kNull:
            value.setNull();
            break;
        case kFalse:
        case kTrue:
            value.setBool(marker == kTrue);
            break;
        case kInteger:
            withContext(u"while processing integer data atom", [&] {
                const uint32_t u = readU29();
                // Bit 28 is the sign of the 29-bit integer, and setting the three bits above it
                // extends the sign to 32 bits. 0x1FFFFFFF becomes 0xFFFFFFFF, which is -1, and
                // 0x10000000 becomes -268435456.
                const int32_t v =
                    (u & 0x10000000u) ? static_cast<int32_t>(u | 0xE0000000u) : static_cast<int32_t>(u);
                value.setNumber(v);
            });
            break;
        case kDouble:
            withContext(u"while processing double data atom", [&] { value.setNumber(readDouble()); });
            break;
        case kString:
            withContext(u"while processing string data atom", [&] { value.setString(readString()); });
            break;
        case kXmlDoc:
        case kXml:
            withContext(u"while processing XML data atom", [&] { readAmf3Xml(value, marker); });
            break;
        case kDate:
            withContext(u"while processing date atom", [&] { readAmf3Date(value); });
            break;
        case kArray:
            withContext(u"while processing array atom", [&] { readAmf3Array(value); });
            break;
        case kObject:
            withContext(u"while processing object atom", [&] { readAmf3Object(value); });
            break;
        case kByteArray:
            withContext(u"while processing byte array", [&] { readByteArray(value); });
            break;
        case kVectorInt:
        case kVectorUInt:
        case kVectorDouble:
        case kVectorObject:
            withContext(u"while processing vector object atom", [&] { readVector(value, marker); });
            break;
        case kDictionary:
            withContext(u"while processing dictionary atom", [&] { readDictionary(value); });
            break;
        default: // 0 and markers above 17
            value.clear();
            break;
        }
    });
}

void ArCSerializer::readAmf3Xml(ArValue& value, int marker)
{
    // Taken before the header is read, so that an error about a reference points at the start of
    // the atom. The other readers do the same.
    const uint32_t start = position();
    const uint32_t header = readU29();
    if (isFailed())
        return;
    // The lowest header bit chooses the form: 1 means the content follows and the rest is its
    // length, 0 means the rest is an index into the table of earlier objects.
    if (header & 1) {
        char* xml = readXmlString(header);
        // The text is built in a local value, so a failed read leaves the caller's value alone.
        ArValue read;
        read.setText(xml, ArValue::kXml);
        // The buffer belongs to this method and is freed before the failure check, so the early
        // return has nothing left to release.
        delete[] xml;
        if (isFailed())
            return;
        read.setAmf3Type(marker);
        value = read;
        // The entry is filed under "xml", the name the reference branch looks up; the two must
        // stay the same.
        const ArDataArrayPtr e = makeEntry(marker, "xml", read);
        takeIndex(e.get());
        return;
    }
    const ArDataArray* e =
        referencedEntry(start, header >> 1, "While serializing the XML atom, the object index ", marker);
    if (!e)
        return;
    const ArValue& xml = e->find("xml");
    // A reference takes a few bytes on the wire but yields the whole text again, so its length is
    // charged first. If the charge is refused, the value stays unchanged.
    if (!chargeReferenceCopy(static_cast<size_t>(std::strlen(xml.textPtr()))))
        return;
    value.setText(xml.textPtr(), ArValue::kXml);
    value.setAmf3Type(marker);
}

void ArCSerializer::readAmf3Date(ArValue& value)
{
    // Set first, so that a failed header or a refused reference still leaves a date of 0.0 in the
    // value.
    value.setDate(0.0, 0);
    const uint32_t start = position();
    const uint32_t header = readU29();
    if (isFailed())
        return;
    if (header & 1) {
        value.setDate(readDouble(), 0);
        if (isFailed())
            return;
        // The index is taken only once the date has been read in full; a date has no nested items
        // that could refer to it earlier.
        const ArDataArrayPtr e = makeEntry(kDate, "time", value);
        takeIndex(e.get());
        return;
    }
    const ArDataArray* e =
        referencedEntry(start, header >> 1, "While serializing the date atom, the object index ", kDate);
    if (e)
        value.setDate(e->find("time").getDate(), 0);
}

void ArCSerializer::readAmf3Array(ArValue& value)
{
    const uint32_t start = position();
    const uint32_t header = readU29();
    if (isFailed())
        return;
    // The same bits mean two things: header 7 is an inline array with 3 dense items, header 6 is a
    // reference to entry 3.
    const uint32_t n = header >> 1;
    if (!(header & 1)) {
        ArDataArray* e =
            referencedEntry(start, n, "While serializing the array atom, the object index ", kArray);
        // The value gets the table's own container and not a copy, so a change through one of them
        // shows in the other.
        if (e)
            value.setArray(e, ArValue::kEcmaArray);
        return;
    }
    // A dense item takes at least its marker byte, so a count above the remaining bytes cannot be
    // met. Checking here refuses it before space is reserved.
    if (remaining() < n) {
        fail(start,
             ArString(u"while serializing the array atom,array length found greater than remaining bytes"));
        return;
    }
    Depth depth(*this);
    if (!depth.admit())
        return;
    ArDataArrayPtr array(new ArDataArray(10));
    // The kind is recorded so that a later reference to this entry can be matched against the
    // marker it is used with.
    array->setKind(kArray);
    reserveCapped(array.get(), n);
    // The index is taken and the value attached before any item is read. Nested containers then
    // get later indexes, as on the writer's side, and an item may refer back to this array.
    takeIndex(array.get());
    value.setArray(array.get(), ArValue::kEcmaArray);
    // Associative items come first on the wire but last in the container: keep them aside so
    // a truncated dense part leaves no empty slots.
    std::vector<std::pair<ArStringA, ArValue>> associative;
    while (!isFailed()) {
        ArStringA name;
        ArValue item;
        if (!readNamedAmf3(name, item))
            break;
        associative.emplace_back(name, std::move(item));
    }
    for (uint32_t i = 0; i < n && !isFailed(); ++i) {
        ArValue item;
        serializeAmf3(item);
        if (isFailed())
            break;
        // Dense items are named by their position: "0", "1" and so on.
        array->append(ArStringA::fromInt(static_cast<int>(i)), item);
    }
    // This loop does not test for failure, so named items that were read whole are kept even if
    // the dense part broke off.
    for (const auto& [name, item] : associative)
        array->append(name, item);
}

// Order matters here: the object takes its index, then the traits are resolved, then the declared
// properties are read, and the dynamic members come last.
void ArCSerializer::readAmf3Object(ArValue& value)
{
    const uint32_t start = position();
    const uint32_t header = readU29();
    if (isFailed())
        return;
    if (!(header & 1)) {
        ArDataArray* e = referencedEntry(start, header >> 1,
                                         "While serializing the object atom, the object index ", kObject);
        if (e)
            value.setArray(e, ArValue::kAmf3Object);
        return;
    }
    Depth depth(*this);
    if (!depth.admit())
        return;
    ArDataArrayPtr array(new ArDataArray(10));
    array->setKind(kObject);
    takeIndex(array.get());

    // Header bits from the lowest: inline object, inline traits, externalizable, dynamic, then the
    // property count. 0x2B, binary 101011, is an inline dynamic object with 2 declared properties.
    uint32_t traits = header;
    ArDataArray* record = nullptr;
    const bool inlineTraits = (header & 2) != 0;
    if (!inlineTraits) {
        // With referenced traits, two flag bits precede the index: header 5, binary 101, refers to
        // record 1.
        const uint32_t index = header >> 2;
        if (index >= m_traits.size()) {
            fail(start,
                 ArString(text("While serializing the object atom, class info index ", index,
                               " is found greater than class reference table size ", m_traits.size())));
            return;
        }
        record = m_traits[index];
        // The record keeps the header it was first read with as decimal text in the name of slot
        // 0, so count and dynamic flag come from there and not from the current header.
        traits = static_cast<uint32_t>(arAtoi(record->nameAt(0).c_str()));
    }
    const uint32_t count = traits >> 4;
    const bool dynamic = (traits & 8) != 0;
    // A property value takes at least one byte, so a larger count is refused before the record and
    // the object are sized by it.
    if (remaining() < count) {
        fail(position(), ArString(text("While serializing the object atom, the property index count ", count,
                                       " is found greater than remaining bytes ", remaining())));
        return;
    }
    // All three low bits set means that the class writes its own body. Its length is not on the
    // wire, so the reader cannot skip it and fails.
    if (inlineTraits && (traits & 7) == 7) {
        fail(position(),
             ArString("While serializing the object atom, the property index count " +
                      std::string(" externalizable flag is found on ( last 3 bits of value ") +
                      std::to_string(header) + "). Server doesn't has support for IExternalizable yet."));
        return;
    }
    ArDataArrayPtr recordHold;
    if (inlineTraits) {
        // A record uses only slot names: header text, class name, then the property names from
        // slot 2. That is the reason for the extra 2 in the reservation.
        recordHold = new ArDataArray(10);
        reserveCapped(recordHold.get(), uint64_t{count} + 2);
        recordHold->append(ArStringA::fromUInt(header), ArValue());
        recordHold->append(readString(), ArValue());
        for (uint32_t i = 0; i < count && !isFailed(); ++i)
            recordHold->append(readString(), ArValue());
        if (isFailed())
            return;
        // Reached only after the names have been read in full, so a failed read adds no partial
        // record to the table. The table holds a plain pointer, and addRef gives it a reference of
        // its own that outlives recordHold.
        m_traits.push_back(recordHold.get());
        recordHold->addRef();
        record = recordHold.get();
    }
    // Attached only now, so the errors above leave the value as it was. From here on a failure
    // leaves an object with the members read so far.
    value.setArray(array.get(), ArValue::kAmf3Object);
    reserveCapped(array.get(), uint64_t{count} + 1);
    // Stored first even when the class name is empty. writeAmf3Object looks for it in slot 0, and
    // a class property of the same name comes after it.
    array->append("constructor", ArValue(record->nameAt(1)));
    for (uint32_t i = 0; i < count && !isFailed(); ++i) {
        ArValue member;
        serializeAmf3(member);
        if (isFailed())
            break;
        array->append(record->nameAt(i + 2), member);
    }
    while (dynamic && !isFailed()) {
        ArStringA name;
        ArValue member;
        if (!readNamedAmf3(name, member))
            break;
        array->append(name, member);
    }
}

// False means either the end of the list or a failure; callers that need to know which ask
// isFailed(). On true both name and item are complete.
bool ArCSerializer::readNamedAmf3(ArStringA& name, ArValue& item)
{
    name = readString();
    if (isFailed() || name.isEmpty())
        return false;
    serializeAmf3(item);
    return !isFailed();
}

void ArCSerializer::readByteArray(ArValue& value)
{
    const uint32_t start = position();
    const uint32_t header = readU29();
    if (isFailed())
        return;
    const uint32_t n = header >> 1;
    if (header & 1) {
        // The length is compared with the data at hand before a block of that size is allocated.
        if (remaining() < n) {
            fail(prefixPosition(),
                 ArString(u"while serializing the byte array atom,length of data is found greater "
                          u"than remaining bytes\n"));
            return;
        }
        ArDataArray::checkAllocation(n);
        ArMemoryPtr block(new ArMemory(n, nullptr));
        const uint8_t* bytes = readBytes(n, false);
        if (bytes && n)
            std::memcpy(block->data(), bytes, n);
        block->setLength(n);
        ArValue blob;
        blob.setBlob(ArBuffer(block.get(), 0, n));
        blob.setAmf3Type(kByteArray);
        value = blob;
        const ArDataArrayPtr e = makeEntry(kByteArray, "bytes", blob);
        takeIndex(e.get());
        return;
    }
    const ArDataArray* e =
        referencedEntry(start, n, "While serializing the byte array atom, the object index ", kByteArray);
    if (!e)
        return;
    const ArValue& bytes = e->find("bytes");
    if (bytes.type() != ArValue::kBlob)
        return;
    const ArBuffer view = bytes.getBlob();
    // The new buffer refers to the same memory block as the entry, so no bytes are copied and,
    // unlike for XML, nothing is charged.
    value.setBlob(ArBuffer(view.memory().get(), 0, view.end()));
}

// True means that the caller is finished: the header could not be read, or it was a reference,
// whether found or refused. False means inline content, with the item count in header >> 1.
bool ArCSerializer::readObjectReference(ArValue& value, uint32_t& header, uint32_t start)
{
    header = readU29();
    if (isFailed())
        return true;
    if (header & 1)
        return false;
    // Any kind is accepted because newSizedAmf3 records no kind on the containers it creates.
    ArDataArray* e = referencedEntry(
        start, header >> 1, "While reading the object from reference table, the object index ", kAnyKind);
    if (e)
        value.setArray(e, ArValue::kObject);
    return true;
}

// Builds the part that vectors and dictionaries share, in the order the writers expect: size in
// slot 0, flag in slot 1. The index is taken before any item is read, so items can refer back to
// the container.
ArDataArrayPtr ArCSerializer::newSizedAmf3(ArValue& value, int type, uint32_t n, const char* flagName)
{
    ArDataArrayPtr array(new ArDataArray(10));
    takeIndex(array.get());
    value.setArray(array.get(), ArValue::kAmf3Object);
    value.setAmf3Type(type);
    array->append("size", ArValue(n));
    // Only the byte 1 counts as true; any other value reads as false.
    array->append(flagName, ArValue(readU8() == 1));
    return array;
}

void ArCSerializer::readVector(ArValue& value, int marker)
{
    uint32_t header = 0;
    // The position is evaluated before the call reads the header, so it marks the start of the
    // atom.
    if (readObjectReference(value, header, position()))
        return;
    Depth depth(*this);
    if (!depth.admit())
        return;
    const uint32_t n = header >> 1;
    const ArDataArrayPtr array = newSizedAmf3(value, marker, n, "fixed");
    if (marker == kVectorObject)
        array->append("closure", ArValue(readString()));
    // The 3 covers size, flag and class name. If the data ends early the loop stops, but "size"
    // keeps the announced count, which is why writeVector limits it.
    reserveCapped(array.get(), uint64_t{n} + 3);
    for (uint32_t i = 0; i < n && !isFailed(); ++i) {
        ArValue item;
        switch (marker) {
        case kVectorInt:
            // The 32 bits are taken as signed: 0xFFFFFFFF becomes -1 here but 4294967295 in the
            // unsigned case.
            item.setNumber(static_cast<int>(static_cast<int32_t>(readU32())));
            break;
        case kVectorUInt:
            item.setNumber(readU32());
            break;
        case kVectorDouble:
            item.setNumber(readDouble());
            break;
        default:
            serializeAmf3(item);
            break;
        }
        if (isFailed())
            break;
        // All items share one name, so they can be told apart only by slot.
        array->append("value", item);
    }
}

void ArCSerializer::readDictionary(ArValue& value)
{
    uint32_t header = 0;
    if (readObjectReference(value, header, position()))
        return;
    Depth depth(*this);
    if (!depth.admit())
        return;
    const uint32_t n = header >> 1;
    const ArDataArrayPtr array = newSizedAmf3(value, kDictionary, n, "weak");
    // Two slots per pair plus the two leading ones: 3 pairs need 8.
    reserveCapped(array.get(), 2 * uint64_t{n} + 2);
    for (uint32_t i = 0; i < n && !isFailed(); ++i) {
        ArValue key;
        serializeAmf3(key);
        if (isFailed())
            break;
        ArValue item;
        serializeAmf3(item);
        if (isFailed())
            break;
        // Key and value are appended together once both have been read, so a broken-off pair
        // cannot shift the alternation that writeDictionary relies on.
        array->append("key", key);
        array->append("value", item);
    }
}
