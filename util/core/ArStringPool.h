// ArStringPool: the process-wide store behind ArString and ArStringA, and the buffer
// operations both strings are built on.
//
// Texts of 1 to pooledLength() units (bytes for the narrow half) are interned: equal texts share
// one reference-counted buffer that is never written. Longer texts, and every text a string
// writes into, live in private buffers owned by one string. The pooled length comes once from
// the environment (PYL_STRING_POOL, else WDX_STRING_POOL; 0 = pooling off, only the empty
// text shared). Each length of each half has its own lock and map, so threads working on texts
// of different lengths never wait for each other. Entries stay at count 0 until collect()
// frees them; a text interned again before that gets its old buffer back.
//
// Buffer operations: all accept the shared empty buffer. Lengths are in units; -1 means "up to
// the terminator". Texts longer than 16,777,215 units are cut (with a check report). An
// operation that returns a buffer may have released the one it was given: callers store the
// result. The ...A forms are the narrow twins.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

template <class U>
struct ArStringPoolHalf;

class ArStringPool {
public:
    // The pool, created on first use (also during static initialisation); never destroyed.
    static ArStringPool& instance();

    // Units of the longest pooled text; fixed once the pool exists.
    static int pooledLength() { return instance().m_pooledLength; }

    // Pooled lengths above this are cut (a huge value would make millions of buckets).
    static constexpr int kMaxPooledLength = 65535;

    // The shared empty buffer for null or empty text; for 1 to pooledLength() units the pooled
    // buffer of that text (its count raised by 1, or a new one at count 1); else a private copy.
    static char16_t* intern(const char16_t* text, int64_t length = -1);
    // Private buffers are freed, pooled ones lose one count (they stay pooled), the shared
    // empty buffer is kept.
    static void release(char16_t* buffer);
    // A private buffer with the same text: `buffer` itself when it is private, otherwise a
    // copy (length 0 for the shared empty buffer), after which `buffer` is released.
    static char16_t* makePrivate(char16_t* buffer);
    // Replaces the text. A private buffer keeps its block when the new text fits in place
    // (`text` may point into it); otherwise the text is interned, then `buffer` released.
    static char16_t* assign(char16_t* buffer, const char16_t* text, int64_t length = -1);
    // Appends; the result is always private, also when nothing was added. `text` may point
    // into `buffer`.
    static char16_t* append(char16_t* buffer, const char16_t* text, int64_t length = -1);
    static int length(const char16_t* buffer);
    // 0 pooled, 1 private, 3 the shared empty buffer.
    static int flag(const char16_t* buffer);
    // Private buffers only, and only within the buffer's room (a check report otherwise):
    // stores the length and writes the terminator there.
    static void setLength(char16_t* buffer, int length);
    // Counts the units up to the first terminator, stores that count with setLength and
    // returns it.
    static int recomputeLength(char16_t* buffer);

    static char* internA(const char* text, int64_t length = -1);
    static void releaseA(char* buffer);
    static char* makePrivateA(char* buffer);
    static char* assignA(char* buffer, const char* text, int64_t length = -1);
    static char* appendA(char* buffer, const char* text, int64_t length = -1);
    static int lengthA(const char* buffer);
    static int flagA(const char* buffer);
    static void setLengthA(char* buffer, int length);
    static int recomputeLengthA(char* buffer);

    // Frees the entries at count 0, the UTF-8 half first, and returns the summed lengths of
    // the freed texts. Reports (event msgid::kText) a line per slow bucket, or one summary line
    // when something was freed. Returns 0 at once while another collection runs.
    int collect();
    // Removes every entry of both halves; buffers still held by strings stay with them and are
    // never freed. For the end of the process, when no other thread uses strings.
    void clear();
    // clear() on the pool when it exists.
    static void clearAll();
    // At trace level 4: one trace line per length whose allocated counter is not 0.
    void printStatistics();

    // Read-only views for statistics and tests.
    struct Counters {
        int allocated = 0; // units handed out in new pooled buffers of this length
        int hits = 0;      // requests answered with an existing buffer
        int misses = 0;    // requests that made a new buffer
        int entries = 0;   // entries in the map of this length
    };
    Counters counters(int length) const;
    Counters countersA(int length) const;
    // The count of the entry that holds exactly this buffer; -1 when there is none.
    int64_t entryCount(const char16_t* buffer) const;
    int64_t entryCountA(const char* buffer) const;

    // The millisecond clock of the collection (arGetTickMs unless a test sets another).
    using TickSource = int64_t (*)();
    static void setTickSource(TickSource source);

private:
    ArStringPool();
    ArStringPool(const ArStringPool&) = delete;
    ArStringPool& operator=(const ArStringPool&) = delete;

    template <class U>
    ArStringPoolHalf<U>& half() const;

    int m_pooledLength = 0;
    std::unique_ptr<ArStringPoolHalf<char>> m_utf8;
    std::unique_ptr<ArStringPoolHalf<char16_t>> m_ucs2;
    std::atomic<int> m_collecting{0};
};
