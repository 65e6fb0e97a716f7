// ArPoolList: a first-in first-out list of pooled units, linked through the units themselves.
//
// The global list of a pool and each thread cache's list are ArPoolLists; the link field is
// the unit kind's (ArPoolTraits<T>::link). A unit is on at most one list; a unit off every list
// has a null link. Not synchronised: the owner (the pool's lock, or the cache's thread) guards it.
#pragma once

#include "util/core/ArPoolTraits.h"
#include "util/core/ArReport.h"

template <class T> class ArPoolList {
public:
    ArPoolList() = default;
    ArPoolList(const ArPoolList&) = delete;
    ArPoolList& operator=(const ArPoolList&) = delete;

    bool empty() const { return m_head == nullptr; }

    // The first unit; null (with a failed check) when the list is empty.
    T* front() const
    {
        if (m_head == nullptr)
            AR_CHECK_FAILED();
        return m_head;
    }

    // Appends `unit` (not null, on no list) at the tail.
    void pushBack(T* unit)
    {
        ArPoolTraits<T>::link(*unit) = nullptr;
        if (m_tail != nullptr)
            ArPoolTraits<T>::link(*m_tail) = unit;
        else
            m_head = unit;
        m_tail = unit;
    }

    // Takes the first unit off the list, its link cleared; null (with a failed check) when the
    // list is empty.
    T* popFront()
    {
        if (m_head == nullptr) {
            AR_CHECK_FAILED();
            return nullptr;
        }
        T* unit = m_head;
        m_head = ArPoolTraits<T>::link(*unit);
        if (m_head == nullptr)
            m_tail = nullptr;
        ArPoolTraits<T>::link(*unit) = nullptr;
        return unit;
    }

private:
    T* m_head = nullptr;
    T* m_tail = nullptr;
};
