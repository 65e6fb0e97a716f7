// ArShrMem: a named shared-memory segment and the heap allocator that lives inside it.
//
// The processes of the family that use one name map one segment, each at its own address, so
// everything inside names other places by byte offset from the segment start (0: none); the
// layout is in ArIpcLayout.h. The named mutex "<name>_shm_mtx" guards the segment's creation
// and every allocation and release, across threads and processes.
//
// The segment is a file beside the other named objects; each process that maps it holds a
// shared flock on it. Opening takes an exclusive flock without waiting first: when that
// succeeds no living process maps the segment (a killed one has lost its flock), so the
// opener lays it out afresh. Otherwise the opener uses it as it is, at the size it has.
//
// Nothing read from the segment is trusted: every offset is checked (inside the block area,
// the whole field inside the segment, the expected tag) before it is followed, every walk
// stops after size / 40 steps, and nothing is ever written through a bad offset. A bad value
// is a failed check; the allocator then checks its block list and rebuilds every bin from
// it. A block list that is itself broken is reported once and the segment is not used by
// this process again (allocations give null). The same check and rebuild runs when the lock
// was abandoned by a process that died holding it, and when an existing segment is opened.
#pragma once

#include "util/core/ArString.h"
#include "util/platform/ArSegmentFile.h"
#include "util/thread/ArProcessMutex.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class ArShrMem {
public:
    // One block as the block list shows it.
    struct Block {
        uint64_t offset; // of the block header
        uint32_t size;   // whole block, header included
        uint32_t tag;
    };
    // The allocator state, for diagnostics and tests.
    struct Layout {
        uint8_t mark = 0;
        uint32_t top = 0;
        uint64_t highestBin = 0;
        uint64_t userAreaOffset = 0;
        std::vector<Block> blocks;               // block list order
        std::vector<std::vector<uint64_t>> bins; // per bin, the block offsets in list order
        bool complete = false;                   // false when a walk met a bad link
    };

    // Stores the name and builds the lock "<name>_shm_mtx" (which ends the process when it
    // cannot be made); with initNow also init(name, userAreaLength, size).
    ArShrMem(const ArString& name, unsigned userAreaLength, unsigned size, bool initNow);
    // Unmaps the view (which gives up this process's share of the segment).
    ~ArShrMem();
    ArShrMem(const ArShrMem&) = delete;
    ArShrMem& operator=(const ArShrMem&) = delete;

    // Creates or opens the segment "<name>_shm_mem" and maps it, under the lock; once per
    // object, later calls return at once. A new segment gets `size` bytes, the header and a
    // zeroed user area of `userAreaLength` bytes; an existing one is taken as it is, at its
    // own size (a different size asked for is a warning). A size of 0 is a failed check.
    // When the file cannot be made or sized: the error report msgid::kSharedSegmentNotCreated
    // (pid, name); when it cannot be mapped: msgid::kSharedSegmentNotMapped (pid, name); both
    // end the process with exit code 100.
    void init(const ArString& name, unsigned userAreaLength, unsigned size);

    // n usable bytes (a block of n rounded up to 4, plus 40), or null when the segment has no
    // room, is not usable, or n cannot fit it at all. First fit from the bin of the block
    // size up to the highest bin in use; a block is split when more than 40 bytes would be
    // left; else the block is made at top. Takes the lock.
    void* allocate(uint64_t n);

    // Gives a block back, merging it with free neighbours and trimming a free last block from
    // top. Null and already free blocks are ignored; a pointer that is not a block of this
    // segment is refused (a failed check and the trace "attempt to free memory not allocated
    // with malloc!"). Takes the lock.
    void free(void* p);

    // The offset of a pointer into the view; a pointer not above the base is a failed check.
    uint64_t offsetOf(const void* p) const;
    // The address of an offset; null (and a failed check) for one not below the size.
    void* at(uint64_t offset) const;
    // The user area, or null when the segment is not usable.
    void* userArea() const;
    // top / size (under the lock).
    double usage();

    // ---- for the segment's users ----

    // The caller's bytes of the block in use at `offset` (as offsetOf gives it for what
    // allocate returned) when it holds at least `need` bytes; null otherwise (a failed check).
    // Takes no lock: the caller's own lock keeps the block alive.
    uint8_t* usedBlock(uint64_t offset, uint64_t need) const;
    // The usable bytes of the block in use at `offset` (0 when it is not one); no report.
    uint64_t usedCapacity(uint64_t offset) const;

    // A bad value met by a user of the segment: a failed check and a trace naming it.
    void reportBad(const char* what) const;

    bool isUsable() const { return m_base != nullptr && !m_broken.load(); }
    // Whether init laid the segment out (nobody mapped it before).
    bool wasCreated() const { return m_created; }
    uint8_t* base() const { return m_base; }
    uint32_t size() const { return m_size; }
    // The longest walk any list of the segment may take.
    uint64_t walkLimit() const { return m_size / 40; }
    const ArString& name() const { return m_name; }
    const std::string& filePath() const { return m_file.path(); }

    // Checks header, block list and bins under the lock without changing anything. False
    // with a short description in *problem (may be null) when anything is off.
    bool validate(std::string* problem = nullptr);
    // The allocator state under the lock.
    Layout layout();

private:
    class Locked;

    bool isBlock(uint64_t b) const;
    bool isFreeBlock(uint64_t b) const;
    bool isBinHead(uint64_t link) const;
    bool isLink(uint64_t link) const;
    bool isListEnd(uint64_t b) const;
    uint64_t blockAreaStart() const;
    uint32_t blockSize(uint64_t b) const;
    uint32_t blockTag(uint64_t b) const;

    void layOut();
    bool grow(uint64_t t);
    bool unlinkBin(uint64_t b);
    bool pushBin(uint64_t b);
    bool unlinkBlock(uint64_t b);
    // The lock is held. `corrupt` tells a bad value from an ordinary result.
    void* allocateLocked(uint64_t a, bool& corrupt);
    void freeLocked(uint64_t b, bool& corrupt);
    // Checks the block list and rebuilds every bin from it; false (and the segment unusable)
    // when the block list is broken.
    bool checkAndRebuild();
    bool checkBlockList(std::string* problem, std::vector<uint64_t>* freeBlocks) const;
    bool checkBins(std::string* problem) const;
    void markBroken(const char* why);
    [[noreturn]] void fail(uint32_t id);

    ArString m_name;
    ArProcessMutex m_lock;
    arplatform::ArSegmentFile m_file;
    uint8_t* m_base;
    uint32_t m_size;
    uint32_t m_userLength;
    bool m_initialised;
    bool m_created;
    bool m_warn;
    std::atomic<bool> m_broken;
};
