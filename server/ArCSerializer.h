// ArCSerializer: AMF0 and AMF3 values to and from ArValue, with the reference tables both
// formats share.
//
// One direction for life (see ArAMF3Parser): every serialize operation writes the value it is
// given on a writer and replaces it with what it reads on a reader. One object table serves
// AMF0 and AMF3 across all values of one serializer: every object, array, date, XML document
// and byte array takes the next index, containers before their members.
//
// Hardening against hostile input:
// - nesting: one depth counter over both formats; a container deeper than 256 levels is
//   refused ("AMF nesting deeper than 256 levels") on reading and dropped on writing;
// - up-front reservations are capped at 1024 members, whatever count the data announces;
// - std::bad_alloc inside the codec becomes ArOutOfMemory; serializeNamed drops the value
//   (writer: rewinds the buffer and the tables) and a reader stops as failed;
// - loops stop as soon as the parser has failed.
//
// Cycles through references (an item that refers back to its vector) are never freed by
// counting. A caller that keeps no decoded value calls clearTableMembers before the
// serializer goes, which breaks them.
#pragma once

#include "server/ArAMF3Parser.h"
#include "server/ArDataArray.h"
#include "server/ArValue.h"
#include "shared_arserver/ArBreakConnection.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

class ArCSerializer : public ArAMF3Parser {
public:
    ArCSerializer();
    ArCSerializer(const uint8_t* data, int length, bool throwOnError);
    ArCSerializer(const ArMessagePtr& message, bool throwOnError);
    // Resets the tables (releasing their entries).
    ~ArCSerializer();

    // One whole value (AMF0, switching to AMF3 through marker 17); then resetTables when
    // `reset` is set.
    void serializeValue(ArValue& value, bool reset = false);
    // One value with its member name first when `name` is given; the marker (as int). Writer:
    // on ArOutOfMemory the partly written value is dropped (buffer and tables rewound) and 9
    // is returned, ending the enclosing list. Reader: 9 once the parser has failed.
    int serializeNamed(ArValue& value, ArStringA* name);
    // One AMF3 value, marker first.
    void serializeAmf3(ArValue& value);
    // Reader: moves past one AMF0 value without storing it or touching a table; the marker
    // read, 9 at the end of the data or after a failure. The position never passes the end.
    // Markers without a payload of their own (17 among them) move past the marker only.
    // Nesting is bounded as in serializeValue.
    int skipAmf0();

    // Releases the object and traits tables; the object count restarts at 0. The string table
    // stays.
    void resetTables();
    // Clears the members of every container in the object table (breaking reference cycles).
    void clearTableMembers();
    // Stores `array` (with a reference) at `index`; null does nothing.
    void putObject(ArDataArray* array, uint32_t index);
    // First index holding `array`, or -1 (null included).
    int findObject(const ArDataArray* array) const;
    bool hasObject(const ArDataArray* array) const { return findObject(array) >= 0; }
    // First table index whose entry is of kind 11 with exactly one member, "time", equal
    // (ArValue::compare) to member 0 of `date`; -1 for a null `date`, one of another kind or
    // no match.
    int findDateEntry(const ArDataArray* date) const;
    // The same over kind 15 and the member "xml".
    int findXmlEntry(const ArDataArray* xml) const;
    uint32_t objectCount() const { return m_objectCount; }

    // Member slots allocated by every container of the object table (tests of reservation caps).
    size_t tableMemberCapacityForTest() const;
    // Members held by every container of the object table.
    size_t tableMemberCountForTest() const;

    static constexpr int kMaxDepth = 256;
    static constexpr unsigned kMaxReservation = 1024;

protected:
    // Empties the writer's buffer and the three tables, so the next value starts afresh.
    void resetWriter();
    // Reader: stop everything (failed, at the end) after memory ran out mid-value.
    void stopReading();

private:
    // Counts one container level for its scope.
    class Depth {
    public:
        explicit Depth(ArCSerializer& s) : m_s(s) { ++m_s.m_depth; }
        ~Depth() { --m_s.m_depth; }
        Depth(const Depth&) = delete;
        Depth& operator=(const Depth&) = delete;
        // Beyond the limit: a reader reports (false), a writer throws ArOutOfMemory.
        bool admit();

    private:
        ArCSerializer& m_s;
    };

    int serializeAmf0(ArValue& value, ArStringA* name);
    int writeAmf0(ArValue& value, ArStringA* name);
    int readAmf0(ArValue& value, ArStringA* name);
    void writeMembers(ArDataArray* array, unsigned from);
    void readMembers(ArDataArray* array);
    void serializeName(ArStringA& name);
    void readObjectAmf0(ArValue& value, int marker);
    void writeObjectAmf0(ArValue& value, int marker);
    void readStrictArray(ArValue& value);
    void writeStrictArray(ArValue& value);
    void readEcmaArray(ArValue& value);
    void writeEcmaArray(ArValue& value);
    void serializeBlob(ArValue& value);
    // skipAmf0's helpers: n bytes on, stopping at the end; a member list up to its end mark.
    void skipBytes(uint32_t n);
    void skipMembers();
    // Shared rule of findDateEntry and findXmlEntry.
    int findSingleMemberEntry(const ArDataArray* probe, int kind, const char* member) const;
    // Runs `step`; an ArBreakConnection passing through adds `context` to the parse log.
    template <class F> void withContext(const char16_t* context, F&& step);

    void writeAmf3(ArValue& value);
    void readAmf3(ArValue& value);
    void readAmf3Xml(ArValue& value, int marker);
    void readAmf3Date(ArValue& value);
    void readAmf3Array(ArValue& value);
    void readAmf3Object(ArValue& value);
    // One member of an associative or dynamic part; false at the part's empty-name end or on a
    // failure.
    bool readNamedAmf3(ArStringA& name, ArValue& item);
    void readByteArray(ArValue& value);
    // A vector's or dictionary's container of `n` items: tabled, held by `value` with AMF3
    // type `type`, with its "size" and the flag byte read next under `flagName`.
    ArDataArrayPtr newSizedAmf3(ArValue& value, int type, uint32_t n, const char* flagName);
    void readVector(ArValue& value, int marker);
    void readDictionary(ArValue& value);
    // Vectors and dictionaries: true when the header is a reference (handled here).
    bool readObjectReference(ArValue& value, uint32_t& header, uint32_t start);
    // One dynamic or associative member; one with the empty name is left out.
    void writeNamedAmf3(const ArStringA& name, const ArValue& value);
    // The members of `array` from index `from` on, then the empty name that ends the list.
    void writeMembersAmf3(const ArDataArray& array, unsigned from);
    // A container written before: its reference is written and the result is empty. Otherwise
    // the container (an empty one for a null value) takes the next object index and is answered.
    ArDataArrayPtr tableOrReferenceAmf3(const ArValue& value);
    void writeAmf3Array(ArValue& value);
    void writeAmf3Object(ArValue& value);
    void writeVector(ArValue& value, int marker);
    void writeDictionary(ArValue& value);
    // The next object index for `array` (null consumes an index too, as a reader takes one).
    uint32_t takeIndex(ArDataArray* array);
    // A container made for a table entry (XML, date, byte array) holding `value` as `member`.
    ArDataArrayPtr makeEntry(int kind, const char* member, const ArValue& value);
    ArDataArray* entry(uint32_t index) const;
    // Text of an out-of-range reference failure.
    void failIndex(uint32_t start, const char* what, uint32_t index);
    // The table entry a reference names: an index past the table fails the read (`what` leads the
    // failure text) and answers null; so does, silently, an entry of another kind (any kind with
    // kAnyKind).
    static constexpr int kAnyKind = -1;
    ArDataArray* referencedEntry(uint32_t start, uint32_t index, const char* what, int kind);
    // A value's container, or a new empty one for a null container (written as empty).
    static ArDataArrayPtr containerOf(const ArValue& value);
    // Drops the table entries from `count` on (a writer's rewind).
    void truncateTable(uint32_t count);
    // Capped reservation for a container about to receive `count` members.
    static void reserveCapped(ArDataArray* array, uint64_t count);

    std::vector<ArDataArray*> m_objects;
    // First index of each tabled container, so a writer's lookups stay cheap.
    std::unordered_map<const ArDataArray*, uint32_t> m_objectIndex;
    uint32_t m_objectCount = 0;
    std::vector<ArDataArray*> m_traits;
    int m_depth = 0;
};

template <class F> void ArCSerializer::withContext(const char16_t* context, F&& step)
{
    try {
        step();
    } catch (const ArBreakConnection&) {
        addParseLog(context);
        throw;
    }
}
