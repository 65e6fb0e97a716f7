// ArDataArray: members, lookups and the non-recursive destruction.
#include "server/ArDataArray.h"

#include "shared_arserver/ArAllocationFailure.h"
#include "util/core/ArReport.h"
#include "util/core/TypeConvertor.h"

#include <new>

namespace {

// Containers whose last reference a destruction on this thread has to drop.
struct PendingReleases {
    std::vector<ArDataArray*> list;
    bool draining = false;
};
thread_local PendingReleases t_pending;

// Folds only A to Z and ignores the locale, so a lookup gives the same answer on every machine;
// bytes outside that range pass unchanged.
char lowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The loop stops at the end of `a` or at the first difference, so the last comparison succeeds
// only when both texts end together. "Level" equals "level"; for "level" and "levels" it compares
// the terminator with 's' and fails.
bool equalsFolded(const char* a, const char* b)
{
    for (; *a && lowerAscii(*a) == lowerAscii(*b); ++a, ++b) {
    }
    return lowerAscii(*a) == lowerAscii(*b);
}

const ArStringA& emptyName()
{
    static const ArStringA empty;
    return empty;
}

} // namespace

// The size is ignored: the seam counts calls, so one call stands for one allocation however large
// it is.
void ArDataArray::checkAllocation(size_t)
{
    if (ArAllocationFailure::shouldFail())
        throw std::bad_alloc();
}

ArDataArray::ArDataArray(int capacity)
{
    // The check comes before the cast, because a negative capacity turned into size_t would ask
    // for an enormous reservation.
    if (AR_CHECK(capacity > 0))
        grow(static_cast<size_t>(capacity));
}

// The base is default-constructed rather than copied, which keeps the other object's reference
// count out of the new one.
ArDataArray::ArDataArray(const ArDataArray& other) : ArObject()
{
    grow(other.m_values.size());
    m_names = other.m_names;
    m_values = other.m_values;
    m_kind = other.m_kind;
}

// With A holding the last reference to B and B that to C, A queues B and drains; releasing B runs
// its destructor, which only queues C and returns, and A's loop then takes C. The stack depth
// stays the same however long the chain is.
ArDataArray::~ArDataArray()
{
    PendingReleases& pending = t_pending;
    for (ArValue& v : m_values) {
        ArDataArray* child = v.getArray();
        if (!child) {
            v.clear();
            continue;
        }
        // Take the value's reference over without releasing it here.
        try {
            // Queued before the value lets go: if push_back throws, the value still owns the
            // reference and can release it.
            pending.list.push_back(child);
            v.setUndefined();
        } catch (const std::bad_alloc&) {
            v.clear(); // no room to queue it: release in place
        }
    }
    m_none.clear();
    m_names.clear();
    // A destructor further out on this thread is already draining and will reach what was just
    // queued.
    if (pending.draining)
        return;
    pending.draining = true;
    while (!pending.list.empty()) {
        ArDataArray* next = pending.list.back();
        // Popped before the release, since the release may run a destructor that pushes onto this
        // same list.
        pending.list.pop_back();
        next->release();
    }
    pending.draining = false;
}

void ArDataArray::grow(size_t count)
{
    // The capacity of m_values stands for both lists and is reserved last. If that reservation
    // throws after the names got their room, the next call still sees the old capacity and tries
    // again.
    if (count <= m_values.capacity())
        return;
    checkAllocation(count * (sizeof(ArStringA) + sizeof(ArValue)));
    m_names.reserve(count);
    m_values.reserve(count);
}

// Members past the other's count stay: assigning 2 members to a container of 5 leaves 5.
void ArDataArray::assign(const ArDataArray& other)
{
    reserve(static_cast<unsigned>(other.m_values.size()));
    m_kind = other.m_kind;
    for (size_t i = 0; i < other.m_values.size(); ++i)
        setMember(static_cast<unsigned>(i), other.m_names[i], other.m_values[i]);
}

int ArDataArray::count() const
{
    const uint64_t n = m_values.size();
    if (n > static_cast<uint64_t>(INT32_MAX))
        typeconvertor::reportOverflow(typeconvertor::kPositiveOverflow);
    return static_cast<int>(n);
}

const ArStringA& ArDataArray::nameAt(unsigned index) const
{
    return index < m_names.size() ? m_names[index] : emptyName();
}

const ArValue& ArDataArray::valueAt(unsigned index) const
{
    return index < m_values.size() ? m_values[index] : m_none;
}

// Skipped indexes get default names and values. With 10 members in a capacity of 10, index 10
// reserves 20 slots, while index 50 reserves 51. Growth may move both lists, so references
// obtained earlier must not be used afterwards.
ArStringA& ArDataArray::nameRef(unsigned index)
{
    if (index >= m_names.size()) {
        // Geometric growth: a run of appends must not reallocate every time.
        if (size_t{index} + 1 > m_values.capacity())
            grow(std::max<size_t>(size_t{index} + 1, m_values.capacity() * 2));
        m_names.resize(size_t{index} + 1);
        m_values.resize(size_t{index} + 1);
    }
    return m_names[index];
}

ArValue& ArDataArray::valueRef(unsigned index)
{
    nameRef(index);
    return m_values[index];
}

bool ArDataArray::setMember(unsigned index, const ArStringA& name, const ArValue& value)
{
    // Copy first: `name` or `value` may live in this container.
    ArStringA newName(name);
    ArValue newValue(value);
    // nameRef brings both lists to the needed size, which makes the plain index into m_values on
    // the next line valid.
    nameRef(index) = std::move(newName);
    m_values[index] = std::move(newValue);
    return true;
}

void ArDataArray::append(const ArStringA& name, const ArValue& value)
{
    setMember(static_cast<unsigned>(m_values.size()), name, value);
}

int ArDataArray::indexOf(const char* name, int start) const
{
    if (!name)
        return -1;
    for (size_t i = start < 0 ? 0 : static_cast<size_t>(start); i < m_names.size(); ++i)
        if (m_names[i].c_str() == name || equalsFolded(m_names[i].c_str(), name))
            return static_cast<int>(i);
    return -1;
}

const ArValue& ArDataArray::find(const char* name) const
{
    const int i = indexOf(name, 0);
    return i < 0 ? m_none : m_values[static_cast<size_t>(i)];
}

void ArDataArray::reserve(unsigned count)
{
    grow(count);
}

void ArDataArray::removeAt(unsigned index)
{
    if (index >= m_values.size())
        return;
    // Both lists are erased at the same index to stay parallel; later members move down by one, so
    // a forward loop that removes must not advance.
    m_names.erase(m_names.begin() + index);
    m_values.erase(m_values.begin() + index);
}

// The swaps also give up the reserved room, so the next append allocates again.
void ArDataArray::clearMembers()
{
    // Move the members out first: releasing them may reach this container again.
    std::vector<ArValue> values;
    values.swap(m_values);
    std::vector<ArStringA> names;
    names.swap(m_names);
}

bool ArDataArray::equals(const ArDataArray& other) const
{
    // Equal sizes must be established first: the loop indexes the other's names without a bounds
    // check.
    if (m_values.size() != other.m_values.size() || m_kind != other.m_kind)
        return false;
    for (size_t i = 0; i < m_names.size(); ++i)
        if (!m_names[i].equals(other.m_names[i]))
            return false;
    return true;
}
