// ArPoolTraits: what ArPool<T> needs to know about a unit kind.
//
// ArPool and ArPoolThreadCache are written once; everything that differs between memory
// blocks, segment tables and messages is asked of ArPoolTraits<T>, which each unit kind
// specialises (usually deriving from ArPoolStandardPoints<T> for the common answers):
//
//   static uint64_t accountedSize(const T& unit);
//       what one unit costs the pool's byte accounting; never sizeof, the kinds name their
//       overheads as constants.
//   static int64_t handedOutBytes(uint32_t request);
//       the bytes counted as handed out for a request of that size.
//   static T* create(uint32_t request, ArPool<T>* pool);
//       a new pooled unit for the request, counted 1 (the pool's hold); may throw
//       std::bad_alloc.
//   static void prepareReuse(T& unit, uint32_t request);
//       readies a unit taken from a free list for the request (it is unlinked afterwards by
//       the pool; a kind may clear its link here as well). May throw std::bad_alloc, leaving
//       the unit as it was.
//   static T*& link(T& unit);
//       the unit's free-list link.
//   static uint32_t giveBackBatch(uint32_t perThreadMaximum, uint32_t lowMark, uint32_t count);
//       how many units an overflowing thread list of `count` units hands to the global list.
//   static void recomputeLimits(ArPool<T>& pool);
//       the limit recomputation, called with the pool lock held.
//   static bool isOversizedRequest(uint32_t request, uint32_t maximumUnitSize);
//   static bool isOversizedUnit(uint64_t accountedSize, uint32_t maximumUnitSize);
//       the two size tests: a request that bypasses the lists, and a unit that is deleted on
//       its way back instead of being cached.
//
// The unit kind's own release must call the pool's put when only the pool's hold is left.
#pragma once

#include <algorithm>
#include <cstdint>

template <class T> class ArPool;

template <class T> struct ArPoolTraits;

template <class T> struct ArPoolStandardPoints {
    // At least one unit moves, also when the maximum and the low mark are equal, and never
    // fewer than the list's excess over the maximum: the thread list stays bounded.
    static uint32_t giveBackBatch(uint32_t perThreadMaximum, uint32_t lowMark, uint32_t count)
    {
        const int64_t keep = static_cast<int64_t>(perThreadMaximum) - lowMark;
        const int64_t excess = static_cast<int64_t>(count) - perThreadMaximum;
        return static_cast<uint32_t>(std::max<int64_t>({keep, excess, 1}));
    }

    static void recomputeLimits(ArPool<T>& pool) { pool.recomputeStandardLimits(); }

    static bool isOversizedRequest(uint32_t request, uint32_t maximumUnitSize)
    {
        return request > maximumUnitSize;
    }

    static bool isOversizedUnit(uint64_t accountedSize, uint32_t maximumUnitSize)
    {
        return accountedSize > maximumUnitSize;
    }
};
