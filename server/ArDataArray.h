// ArDataArray: the container behind every AMF object and array: parallel lists of member
// names and values plus a kind word that tells what the container stands for in the codec's
// reference tables (AMF0 marker 3/8/16, AMF3 marker 7/8/9/10/11/12; 6 for a new one).
//
// Reference counted. Members hold their values by value, so nested containers are shared.
// Lists grow geometrically.
//
// Freeing: values may chain containers to any depth (one argument holding the previous one's
// container, and so on), so destruction never recurses: a dying container hands its member
// containers to a per-thread work list that the outermost destruction drains.
//
// Cycles (a vector whose item refers back to the vector) keep their containers alive for
// good: reference counting never frees them. A codec caller that keeps no decoded value
// breaks them with ArCSerializer::clearTableMembers.
//
// Not synchronised: a container belongs to one thread while it changes.
#pragma once

#include "server/ArValue.h"
#include "util/core/ArObject.h"
#include "util/core/ArPtr.h"
#include "util/core/ArStringA.h"

#include <cstdint>
#include <vector>

class ArDataArray : public ArObject {
public:
    // Room for `capacity` members; 0 or less is a failed check (and no room is reserved).
    // Throws std::bad_alloc (also through the allocation test hook).
    explicit ArDataArray(int capacity);
    // Members copied (values by reference for containers) and the kind.
    ArDataArray(const ArDataArray& other);
    ArDataArray& operator=(const ArDataArray&) = delete;
    ~ArDataArray() override;

    // Copies the other's kind and members into this one, by setMember from index 0.
    void assign(const ArDataArray& other);

    // Members; a count of 2^31 or more is reported as a positive overflow, then narrowed.
    int count() const;
    // Out of range: the empty name / the undefined value.
    const ArStringA& nameAt(unsigned index) const;
    const ArValue& valueAt(unsigned index) const;
    // As above, but first grow the lists to index + 1 members.
    ArStringA& nameRef(unsigned index);
    ArValue& valueRef(unsigned index);
    // Grows the lists to index + 1 when needed, then replaces name and value; always true.
    bool setMember(unsigned index, const ArStringA& name, const ArValue& value);
    // Appends a member.
    void append(const ArStringA& name, const ArValue& value);
    // First index from `start` (0 when negative) whose name equals `name` with ASCII case
    // folded (the same in every locale); -1 for a null name or no match.
    int indexOf(const char* name, int start = 0) const;
    // The value found by indexOf from 0, or the undefined value.
    const ArValue& find(const char* name) const;
    void reserve(unsigned count);
    // Out of range does nothing.
    void removeAt(unsigned index);
    // Releases every member (names and values); the kind stays.
    void clearMembers();

    int kind() const { return m_kind; }
    void setKind(int kind) { m_kind = kind; }

    // Same count, kind and names (values are not compared).
    bool equals(const ArDataArray& other) const;

    // Member slots allocated (for tests of reservation limits).
    size_t capacity() const { return m_values.capacity(); }

    // Counts one allocation of the codec against the allocation-failure test seam
    // (ArAllocationFailure); throws std::bad_alloc when the seam makes it fail.
    static void checkAllocation(size_t size);

private:
    void grow(size_t count);

    std::vector<ArStringA> m_names;
    std::vector<ArValue> m_values;
    ArValue m_none;
    int m_kind = 6;
};

AR_DECLARE_PTR(ArDataArray);
