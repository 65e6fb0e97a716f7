/*
 * Keeps short texts in shared, counted buffers and does the work behind the string operations,
 * once for both unit types through templates. A request first resolves its length, which decides
 * between the shared empty buffer, a pooled one and a private copy; the flag stored with a buffer
 * later tells the other operations which kind they hold. Pooled texts sit in one map per length,
 * beside a bucket with that length's lock and counters. Releasing a pooled buffer only lowers its
 * count, and its memory comes back when a collection finds the count at 0.
 */
#include "util/core/ArStringPool.h"

#include "util/core/ArNumberRead.h"
#include "util/core/ArReport.h"
#include "util/core/ArStringBuffer.h"
#include "util/core/ArTime.h"
#include "util/core/ArUtf8.h"
#include "util/core/MessageIds.h"
#include "util/thread/ArThreadOnlyMutex.h"
#include "util/thread/ScopedMutexLock.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace buf = arstringbuffer;

// Texts of one length, ordered by their bytes; the map stores the length it was made for.
template <class U>
struct ArStringPoolKeyLess {
    int length;
    bool operator()(const U* a, const U* b) const
    {
        // memcmp does not stop at a 0 unit, so texts with embedded zeros stay distinct. Only
        // `length` units are read and no terminator is looked at, which lets internPooled search
        // with a piece of a longer text.
        return std::memcmp(a, b, sizeof(U) * static_cast<size_t>(length)) < 0;
    }
};

// One half of the pool, for one unit type. Both arrays have pooledLength + 1 slots, so a text's
// length is its index without any offset. Slot 0 never gets a map, since internUnits answers empty
// text before the maps are reached; with pooling off it is the only slot.
template <class U>
struct ArStringPoolHalf {
    using Map = std::map<const U*, uint32_t, ArStringPoolKeyLess<U>>;

    // The lock is held while a text of this length is interned, released or collected, so that a
    // count cannot rise while its buffer is being freed.
    struct Bucket {
        ArThreadOnlyMutex lock{true};
        // Counted in units: two new texts of length 5 add 10, a hit adds nothing. Collection does
        // not lower it.
        int allocated = 0;
        int hits = 0;
        int misses = 0;
        Bucket() { lock.setSpinCount(1000); }
    };

    ArStringPoolHalf(int pooledLength, const char* header, const char* statisticsLabel)
        : buckets(new Bucket[static_cast<size_t>(pooledLength) + 1]),
          maps(new std::unique_ptr<Map>[static_cast<size_t>(pooledLength) + 1]), header(header),
          statisticsLabel(statisticsLabel)
    {
    }

    std::unique_ptr<Bucket[]> buckets;
    std::unique_ptr<std::unique_ptr<Map>[]> maps; // null until the first text of that length
    const char* header;
    const char* statisticsLabel;
};

namespace {

std::atomic<ArStringPool::TickSource> g_tickSource{&arGetTickMs};

int64_t tickMs() { return g_tickSource.load(std::memory_order_relaxed)(); }

// Bytes one entry of `n` units accounts for: the exact pooled buffer.
template <class U>
int64_t entrySize(int n)
{
    // Units, terminator and the 4 bytes in front: a text of 10 units takes 1 * 11 + 4 = 15 bytes
    // as char and 2 * 11 + 4 = 26 as char16_t. Has to match the allocation in exactPooledBuffer.
    return static_cast<int64_t>(sizeof(U)) * (n + 1) + 4;
}

// Makes the block a map entry owns, without spare room because a pooled text is never extended.
// The result points 4 bytes into the block, so it must go back through buf::freeBlock and never
// straight to operator delete. `text` needs no terminator of its own.
template <class U>
U* exactPooledBuffer(const U* text, int n)
{
    auto* block = static_cast<unsigned char*>(::operator new(4 + sizeof(U) * (static_cast<size_t>(n) + 1)));
    block[3] = buf::kPooled;
    U* copy = reinterpret_cast<U*>(block + 4);
    std::memcpy(copy, text, sizeof(U) * static_cast<size_t>(n));
    copy[n] = 0;
    buf::storeLength(copy, n);
    return copy;
}

// A missing or negative setting gives 0, which makes internUnits copy every non-empty text
// privately. A value of 70000 is traced and cut to 65535, which bounds the slot arrays of both
// halves.
int readPooledLength()
{
    // The first variable that exists wins, even when it is empty.
    const char* value = std::getenv("PYL_STRING_POOL");
    if (!value)
        value = std::getenv("WDX_STRING_POOL");
    if (!value)
        return 0;
    const int n = arAtoi(value);
    if (n < 0)
        return 0;
    if (n > ArStringPool::kMaxPooledLength) {
        char line[128];
        std::snprintf(line, sizeof line, "String pool length %d is too large, using %d", n,
                      ArStringPool::kMaxPooledLength);
        std::u16string text;
        ArUtf8::decodeLenient(line, static_cast<int64_t>(std::strlen(line)), text);
        arreport::trace(text.c_str());
        return ArStringPool::kMaxPooledLength;
    }
    return n;
}

void reportCollectionLine(const std::string& line)
{
    std::u16string text;
    ArUtf8::decodeLenient(line.data(), static_cast<int64_t>(line.size()), text);
    const char16_t* params[1] = {text.c_str()};
    arreport::event(arreport::EventKind::Information, 258, msgid::kText, arreport::kReport, params, 1);
}

// snprintf returns the length it wanted, not the length it stored: a result of 300 is cut to the
// 255 characters in the buffer, and a negative one gives an empty string.
template <class... A>
std::string formatLine(const char* format, A... args)
{
    char line[256];
    const int n = std::snprintf(line, sizeof line, format, args...);
    return std::string(line, n < 0 ? 0 : n >= static_cast<int>(sizeof line) ? sizeof line - 1 : static_cast<size_t>(n));
}

// --- the buffer operations, once for both unit types -----------------------------------------

template <class U>
U* internPooled(ArStringPoolHalf<U>& half, const U* text, int n)
{
    // `n` is used as an index unchecked and must lie between 1 and the pooled length. The lock
    // spans look-up and insertion, so two threads bringing the same new text cannot both add it. A
    // first "abc" counts a miss, 3 allocated units and count 1; a second counts a hit and returns
    // the same pointer at count 2.
    auto& bucket = half.buckets[n];
    ScopedMutexLock lock(&bucket.lock);
    auto& map = half.maps[n];
    if (map) {
        auto it = map->find(text);
        if (it != map->end()) {
            // This may revive an entry at count 0. Collection needs the same lock, so it cannot
            // free the buffer between the look-up and this step.
            ++it->second;
            ++bucket.hits;
            return const_cast<U*>(it->first);
        }
    } else {
        map.reset(new typename ArStringPoolHalf<U>::Map(ArStringPoolKeyLess<U>{n}));
    }
    // The map keeps the pointer, not the text, so the key must point into the pooled copy; the
    // caller's text may be gone by the next look-up.
    U* fresh = exactPooledBuffer(text, n);
    map->emplace(fresh, 1u);
    ++bucket.misses;
    bucket.allocated += n;
    return fresh;
}

// Lowers the count and frees nothing: an entry at 0 waits for collectHalf or for the next request
// of its text. The stored length leads straight to the right bucket, which works because
// setBufferLength and the in-place writes leave pooled buffers alone.
template <class U>
void releasePooled(ArStringPoolHalf<U>& half, U* buffer)
{
    const int n = buf::length(buffer);
    auto& bucket = half.buckets[n];
    ScopedMutexLock lock(&bucket.lock);
    auto& map = half.maps[n];
    if (!map)
        return;
    auto it = map->find(buffer);
    // Only the entry that holds this very buffer: after clear() an orphaned buffer must not
    // lower the count of a newer entry of the same text.
    if (it == map->end() || it->first != buffer)
        return;
    if (!AR_CHECK(it->second > 0))
        return;
    --it->second;
}

// Chooses the kind of buffer by length. With a pooled length of 32, "abc" goes to the map of
// length 3, a text of 33 units gets a private copy, and an empty one gets the shared buffer
// without taking a lock.
template <class U>
U* internUnits(ArStringPoolHalf<U>& half, int pooledLength, const U* text, int64_t length)
{
    const int n = buf::resolveLength(text, length);
    if (n == 0)
        return buf::emptyText<U>();
    if (n > pooledLength)
        return buf::privateCopy(text, n);
    return internPooled(half, text, n);
}

// Gives up one hold on a buffer. The caller must not use the pointer afterwards: a private block
// is gone at once, and a pooled one may go with the next collection.
template <class U>
void releaseBuffer(ArStringPoolHalf<U>& half, U* buffer)
{
    switch (buf::flag(buffer)) {
    case buf::kPrivate:
        buf::freeBlock(buffer);
        break;
    case buf::kPooled:
        releasePooled(half, buffer);
        break;
    default:
        break; // the shared empty buffer
    }
}

// The copy is taken before the release, because a pooled buffer that drops to count 0 may be
// collected by another thread at any moment.
template <class U>
U* makePrivateBuffer(ArStringPoolHalf<U>& half, U* buffer)
{
    if (buf::flag(buffer) == buf::kPrivate)
        return buffer;
    U* copy = buf::privateCopy(buffer, buf::length(buffer));
    releaseBuffer(half, buffer);
    return copy;
}

template <class U>
U* assignUnits(ArStringPoolHalf<U>& half, int pooledLength, U* buffer, const U* text, int64_t length)
{
    const int n = buf::resolveLength(text, length);
    if (buf::flag(buffer) == buf::kPrivate && buf::fitsInPlace(buf::length(buffer), n)) {
        // The move comes before the terminator because the ranges may overlap. Assigning 3 units
        // from buffer + 2 to "abcdef" gives "cde"; a 0 written to buffer[3] first would have
        // destroyed the "d".
        if (n > 0)
            std::memmove(buffer, text, sizeof(U) * static_cast<size_t>(n));
        buffer[n] = 0;
        buf::storeLength(buffer, n);
        return buffer;
    }
    // Interned before the old buffer goes: `text` may point into it.
    U* fresh = internUnits(half, pooledLength, text, n);
    releaseBuffer(half, buffer);
    return fresh;
}

template <class U>
U* appendUnits(ArStringPoolHalf<U>& half, U* buffer, const U* text, int64_t length)
{
    const int oldLength = buf::length(buffer);
    // Resolved before anything is written: when `text` is the buffer itself, the move below
    // overwrites the terminator that a length of -1 relies on.
    int added = buf::resolveLength(text, length);
    // Compared by subtraction so that the sum cannot overflow. With 16,777,210 units present and
    // 10 to add, only 5 are taken.
    if (added > buf::kMaxLength - oldLength) {
        AR_CHECK_FAILED();
        added = buf::kMaxLength - oldLength;
    }
    const int joined = oldLength + added;
    if (buf::flag(buffer) == buf::kPrivate && buf::fitsInPlace(oldLength, joined)) {
        if (added > 0)
            std::memmove(buffer + oldLength, text, sizeof(U) * static_cast<size_t>(added));
        buffer[joined] = 0;
        buf::storeLength(buffer, joined);
        return buffer;
    }
    // The joined text is not interned even when it is short enough for the pool, so that later
    // appends can use the block's spare room.
    U* fresh = buf::allocatePrivate<U>(buf::capacityFor(joined));
    if (oldLength > 0)
        std::memcpy(fresh, buffer, sizeof(U) * static_cast<size_t>(oldLength));
    if (added > 0)
        std::memcpy(fresh + oldLength, text, sizeof(U) * static_cast<size_t>(added));
    fresh[joined] = 0;
    buf::storeLength(fresh, joined);
    // Released last, since `text` may point into the old buffer and both copies above read from
    // it.
    releaseBuffer(half, buffer);
    return fresh;
}

// Pooled and shared buffers are skipped silently, because other strings may hold them. Growing
// does not fill the gap: going from 3 to 5 exposes two units that the caller must already have
// written.
template <class U>
void setBufferLength(U* buffer, int length)
{
    if (buf::flag(buffer) != buf::kPrivate)
        return;
    const int oldLength = buf::length(buffer);
    // Growing is allowed only as far as an in-place append could go.
    if (length < 0 || (length > oldLength && !buf::fitsInPlace(oldLength, length))) {
        AR_CHECK_FAILED();
        return;
    }
    buffer[length] = 0;
    buf::storeLength(buffer, length);
}

// Meant for a buffer whose units were written directly. The scan ends at the stored length, so it
// can shorten a text but never lengthen it: a stored length of 5 with a 0 at index 2 becomes 2.
// For a pooled buffer the count is returned but not stored.
template <class U>
int recomputeBufferLength(U* buffer)
{
    const int stored = buf::length(buffer);
    int n = 0;
    while (n < stored && buffer[n] != 0)
        ++n;
    setBufferLength(buffer, n);
    return n;
}

// --- collection and clearing ------------------------------------------------------------------

template <class U>
int collectHalf(ArStringPoolHalf<U>& half, int pooledLength)
{
    // The walk holds one bucket's lock at a time, so strings of other lengths keep working
    // meanwhile. The result counts units, not entries: three freed texts of length 5 add 15.
    const int64_t start = tickMs();
    std::vector<std::string> lines{half.header};
    bool anySlow = false;
    int64_t freed = 0, visited = 0, freedBytes = 0, bytes = 0, freedLength = 0;
    for (int n = 0; n <= pooledLength; ++n) {
        const int64_t bucketStart = tickMs();
        int64_t bFreed = 0, bVisited = 0, bFreedBytes = 0, bBytes = 0;
        bool slow = false;
        auto& bucket = half.buckets[n];
        ScopedMutexLock lock(&bucket.lock);
        if (auto& map = half.maps[n]) {
            const int64_t size = entrySize<U>(n);
            for (auto it = map->begin(); it != map->end();) {
                ++bVisited;
                bBytes += size;
                if (it->second == 0) {
                    // The key dangles until the next line, which is harmless because erasing by
                    // iterator compares no keys.
                    buf::freeBlock(const_cast<U*>(it->first));
                    it = map->erase(it);
                    ++bFreed;
                    bFreedBytes += size;
                    freedLength += n;
                } else {
                    ++it;
                }
                // The clock is read once per 100 entries, so a bucket with fewer is never marked
                // slow.
                if (bVisited % 100 == 0 && !slow && tickMs() - bucketStart >= 100)
                    slow = true;
            }
        }
        if (slow) {
            anySlow = true;
            lines.push_back(formatLine("  %5d: %lld/%lld (%lld/%lld bytes) in %lldms", n, (long long)bFreed,
                                       (long long)bVisited, (long long)bFreedBytes, (long long)bBytes,
                                       (long long)(tickMs() - bucketStart)));
        }
        freed += bFreed;
        visited += bVisited;
        freedBytes += bFreedBytes;
        bytes += bBytes;
    }
    const int64_t elapsed = tickMs() - start;
    // Reports go out here, when no bucket lock is held any more. One slow bucket brings the
    // header, a line for each slow bucket and the total; otherwise a run that freed something
    // gives a single line and an idle run none.
    if (anySlow) {
        for (const std::string& line : lines)
            reportCollectionLine(line);
        reportCollectionLine(formatLine("  Total: %lld/%lld (%lld/%lld bytes) in %lldms", (long long)freed,
                                        (long long)visited, (long long)freedBytes, (long long)bytes,
                                        (long long)elapsed));
    } else if (freed > 0) {
        reportCollectionLine(formatLine("%s %lldms", half.header, (long long)elapsed));
    }
    return static_cast<int>(freedLength);
}

template <class U>
void clearHalf(ArStringPoolHalf<U>& half, int pooledLength)
{
    for (int n = 0; n <= pooledLength; ++n) {
        auto& bucket = half.buckets[n];
        ScopedMutexLock lock(&bucket.lock);
        auto& map = half.maps[n];
        if (!map)
            continue;
        // Neither stepping through the map nor clear() compares keys, so freed texts may stay in
        // it until the loop ends.
        for (const auto& [text, count] : *map) {
            bucket.allocated -= n;
            // Buffers still held stay with their strings.
            if (count == 0)
                buf::freeBlock(const_cast<U*>(text));
        }
        map->clear();
    }
    // Back to null, as before the first text: releasing a buffer that outlived its entry then
    // finds no map and changes nothing.
    for (int n = 0; n <= pooledLength; ++n)
        half.maps[n].reset();
}

template <class U>
void printHalf(const ArStringPoolHalf<U>& half, int pooledLength)
{
    for (int n = 0; n <= pooledLength; ++n) {
        const auto& b = half.buckets[n];
        if (b.allocated == 0)
            continue;
        const std::string line = formatLine("%s : Size %d, Hits %d, Miss %d, Alloc : %d\n", half.statisticsLabel, n,
                                            b.hits, b.misses, b.allocated);
        std::u16string text;
        ArUtf8::decodeLenient(line.data(), static_cast<int64_t>(line.size()), text);
        arreport::trace(text.c_str());
    }
}

// A length outside the slots gives all zeros instead of reading past the arrays.
template <class U>
ArStringPool::Counters countersOf(const ArStringPoolHalf<U>& half, int pooledLength, int n)
{
    ArStringPool::Counters c;
    if (n < 0 || n > pooledLength)
        return c;
    // A const unique_ptr still hands out a non-const element, so the lock can be taken through a
    // const half.
    auto& bucket = half.buckets[n];
    ScopedMutexLock lock(&bucket.lock);
    c.allocated = bucket.allocated;
    c.hits = bucket.hits;
    c.misses = bucket.misses;
    c.entries = half.maps[n] ? static_cast<int>(half.maps[n]->size()) : 0;
    return c;
}

template <class U>
int64_t entryCountOf(const ArStringPoolHalf<U>& half, const U* buffer)
{
    if (buf::flag(buffer) != buf::kPooled)
        return -1;
    const int n = buf::length(buffer);
    auto& bucket = half.buckets[n];
    ScopedMutexLock lock(&bucket.lock);
    const auto& map = half.maps[n];
    if (!map)
        return -1;
    auto it = map->find(buffer);
    return it != map->end() && it->first == buffer ? static_cast<int64_t>(it->second) : -1;
}

} // namespace

// --- the pool ---------------------------------------------------------------------------------

ArStringPool::ArStringPool()
    : m_pooledLength(readPooledLength()),
      m_utf8(new ArStringPoolHalf<char>(m_pooledLength, "String Pool GC(UTF-8):", "UTF-8")),
      m_ucs2(new ArStringPoolHalf<char16_t>(m_pooledLength, "String Pool GC(UCS-2):", "Unicode"))
{
}

ArStringPool& ArStringPool::instance()
{
    // Never destroyed: strings are used until the very end of the process.
    static ArStringPool* const pool = new ArStringPool();
    return *pool;
}

template <>
ArStringPoolHalf<char>& ArStringPool::half<char>() const
{
    return *m_utf8;
}

template <>
ArStringPoolHalf<char16_t>& ArStringPool::half<char16_t>() const
{
    return *m_ucs2;
}

// Only the caller that raises the counter from 0 collects; a later one takes back its own raise
// and leaves. Guard lowers the counter also when a half throws, as a counter stuck above 0 would
// turn away every later collection.
int ArStringPool::collect()
{
    if (m_collecting.fetch_add(1) != 0) {
        m_collecting.fetch_sub(1);
        return 0;
    }
    struct Guard {
        std::atomic<int>& counter;
        ~Guard() { counter.fetch_sub(1); }
    } guard{m_collecting};
    const int freed = collectHalf(*m_utf8, m_pooledLength);
    return freed + collectHalf(*m_ucs2, m_pooledLength);
}

void ArStringPool::clear()
{
    clearHalf(*m_ucs2, m_pooledLength);
    clearHalf(*m_utf8, m_pooledLength);
}

void ArStringPool::clearAll()
{
    instance().clear();
}

void ArStringPool::printStatistics()
{
    if (arreport::verboseLevel() != 4)
        return;
    printHalf(*m_ucs2, m_pooledLength);
    printHalf(*m_utf8, m_pooledLength);
}

ArStringPool::Counters ArStringPool::counters(int length) const
{
    return countersOf(*m_ucs2, m_pooledLength, length);
}

ArStringPool::Counters ArStringPool::countersA(int length) const
{
    return countersOf(*m_utf8, m_pooledLength, length);
}

int64_t ArStringPool::entryCount(const char16_t* buffer) const { return entryCountOf(*m_ucs2, buffer); }

int64_t ArStringPool::entryCountA(const char* buffer) const { return entryCountOf(*m_utf8, buffer); }

// Null restores arGetTickMs, so tickMs always has a function to call.
void ArStringPool::setTickSource(TickSource source) { g_tickSource.store(source ? source : &arGetTickMs); }

// --- buffer operations ------------------------------------------------------------------------

#define AR_POOL_BUFFER_OPS(U, Suffix)                                                                   \
    U* ArStringPool::intern##Suffix(const U* text, int64_t length)                                      \
    {                                                                                                   \
        ArStringPool& pool = instance();                                                                \
        return internUnits(pool.half<U>(), pool.m_pooledLength, text, length);                          \
    }                                                                                                   \
    void ArStringPool::release##Suffix(U* buffer) { releaseBuffer(instance().half<U>(), buffer); }      \
    U* ArStringPool::makePrivate##Suffix(U* buffer) { return makePrivateBuffer(instance().half<U>(), buffer); } \
    U* ArStringPool::assign##Suffix(U* buffer, const U* text, int64_t length)                           \
    {                                                                                                   \
        ArStringPool& pool = instance();                                                                \
        return assignUnits(pool.half<U>(), pool.m_pooledLength, buffer, text, length);                  \
    }                                                                                                   \
    U* ArStringPool::append##Suffix(U* buffer, const U* text, int64_t length)                           \
    {                                                                                                   \
        return appendUnits(instance().half<U>(), buffer, text, length);                                 \
    }                                                                                                   \
    int ArStringPool::length##Suffix(const U* buffer) { return buf::length(buffer); }                   \
    int ArStringPool::flag##Suffix(const U* buffer) { return buf::flag(buffer); }                       \
    void ArStringPool::setLength##Suffix(U* buffer, int length) { setBufferLength(buffer, length); }    \
    int ArStringPool::recomputeLength##Suffix(U* buffer) { return recomputeBufferLength(buffer); }

// The empty suffix defines the UTF-16 members and `A` the narrow ones. Both expand to the same
// templates, so a change there reaches both string types.
AR_POOL_BUFFER_OPS(char16_t, )
AR_POOL_BUFFER_OPS(char, A)

#undef AR_POOL_BUFFER_OPS
