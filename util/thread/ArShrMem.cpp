/*
 * Runs a block allocator inside a named shared memory file that several processes map. Blocks form
 * one list in address order, free ones are also linked into bins by size, and links are offsets
 * from the start of the mapping, so they hold at whatever address a process maps it. allocate and
 * free work under a lock shared between processes and check links before following them; on a bad
 * one they rebuild the bins from the block list and try again. When the block list itself is
 * damaged, this object marks the segment broken and stops using it.
 */
#include "util/thread/ArShrMem.h"

#include "util/core/ArReport.h"
#include "util/core/MessageIds.h"
#include "util/platform/ArProcessExit.h"
#include "util/thread/ArIpcLayout.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <unistd.h>

using namespace aripc;

namespace {

constexpr uint64_t kNone = kBlockListHead; // the block list head ends the block list

uint64_t round4(uint64_t v)
{
    // Adding 3 and clearing the two low bits rounds up: 13 becomes 16, and 16 becomes 19 and then
    // 16 again.
    return (v + 3) & ~uint64_t(3);
}

// Stores "<what> at <offset>" for a caller that asked (may be null); false, for returning.
bool describeProblem(std::string* problem, const char* what, uint64_t at)
{
    if (problem) {
        char text[96];
        std::snprintf(text, sizeof text, "%s at %" PRIu64, what, at);
        *problem = text;
    }
    return false;
}

void reportEvent(arreport::EventKind kind, uint32_t id, const ArString& text)
{
    const char16_t* params[] = {text.c_str()};
    arreport::event(kind, 258, id, arreport::kReport, params, 1);
}

} // namespace

// Holds the allocator lock; a lock abandoned by a dead process first gets the allocator
// checked and its bins rebuilt.
class ArShrMem::Locked {
public:
    explicit Locked(ArShrMem& shm) : m_shm(shm)
    {
        m_shm.m_lock.lock();
        // takeAbandoned comes first so that the flag is cleared even when the segment is not
        // usable. A failed rebuild marks the segment broken, which is why allocate and free ask
        // isUsable again once they hold the guard.
        if (m_shm.m_lock.takeAbandoned() && m_shm.isUsable())
            m_shm.checkAndRebuild();
    }
    ~Locked() { m_shm.m_lock.unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    ArShrMem& m_shm;
};

// With initNow false only the lock exists; m_base stays null until init is called.
ArShrMem::ArShrMem(const ArString& name, unsigned userAreaLength, unsigned size, bool initNow)
    : m_name(name), m_lock(name + u"_shm_mtx", -1), m_base(nullptr), m_size(0), m_userLength(0),
      m_initialised(false), m_created(false), m_warn(true), m_broken(false)
{
    if (initNow)
        init(name, userAreaLength, size);
}

ArShrMem::~ArShrMem() = default; // the file object unmaps and closes

// Needs the allocator lock held by the caller. It is given back before the exit so that the next
// process finds it free and not abandoned. init relies on this not returning: it uses the mapped
// view right after the null test.
void ArShrMem::fail(uint32_t id)
{
    const ArString pid = ArString::fromInt(static_cast<int>(getpid()));
    const ArString mapping = m_name + u"_shm_mem";
    const char16_t* params[] = {pid.c_str(), mapping.c_str()};
    arreport::event(arreport::EventKind::Error, 258, id, arreport::kReport, params, 2);
    m_lock.unlock();
    arplatform::exitProcess(100);
}

void ArShrMem::init(const ArString& name, unsigned userAreaLength, unsigned size)
{
    if (m_initialised)
        return;
    // Set before the work starts; a second call returns at once, whatever its arguments.
    m_initialised = true;
    if (size == 0)
        AR_CHECK_FAILED();
    m_name = name;
    m_size = size;
    m_userLength = userAreaLength;
    m_lock.lock();
    // Only remembered here, because nothing is mapped yet that could be checked; the check follows
    // at the end of init.
    const bool abandoned = m_lock.takeAbandoned();
    if (m_file.open((name + u"_shm_mem").toUTF8().c_str()) != 0)
        fail(msgid::kSharedSegmentNotCreated);
    // Summed in 64 bits, so a huge user area cannot wrap round to a small minimum.
    const uint64_t smallest = kHeaderSize + uint64_t(m_userLength) + kBlockHeader;
    bool mappable = true;
    // Whoever gets the exclusive file lock counts as the creator and lays the segment out afresh,
    // even over a file left from earlier. Other users keep a shared lock on the file, which makes
    // this attempt fail while one of them has it open.
    m_created = m_file.lockExclusiveNow();
    if (m_created) {
        if (m_file.resize(m_size) != 0)
            fail(msgid::kSharedSegmentNotCreated);
    } else {
        const int64_t existing = m_file.fileSize();
        if (existing < 0)
            fail(msgid::kSharedSegmentNotCreated);
        if (static_cast<uint64_t>(existing) != m_size) {
            reportEvent(arreport::EventKind::Warning, msgid::kText,
                        ArString(arFormatted,
                                 u"shared segment %S has %lld bytes, not the %u asked for; using it as it is",
                                 m_name, static_cast<long long>(existing), m_size));
            mappable = existing <= static_cast<int64_t>(UINT32_MAX);
            // A file of more than 4294967295 bytes does not fit the 32-bit size; the 0 goes with
            // mappable being false, and the segment is marked broken instead of mapped.
            m_size = mappable ? static_cast<uint32_t>(existing) : 0;
        }
    }
    // A size of 0 goes on to fail in the mapping; one too small for the header is not used.
    if (!mappable || (m_size != 0 && m_size < smallest)) {
        markBroken("too small or too large");
    } else {
        int error = 0;
        uint8_t* const view = m_file.map(m_size, &error);
        if (view == nullptr)
            fail(msgid::kSharedSegmentNotMapped);
        m_base = view;
        if (m_created)
            layOut();
    }
    // Converting the exclusive flock is not atomic; holding the lock keeps other openers from
    // taking the gap for "nobody maps it".
    if (m_file.lockShared() != 0)
        fail(msgid::kSharedSegmentNotCreated);
    // A joining process checks what it found. The creator has just written the layout itself and
    // checks it only when the lock came to it abandoned.
    if (m_base != nullptr && !m_broken.load() && (!m_created || abandoned))
        checkAndRebuild();
    m_lock.unlock();
}

void ArShrMem::layOut()
{
    // The block area is left as it is, because allocateLocked writes the whole header of a block
    // it makes at top. The size test in init has made sure that the cleared range fits.
    std::memset(m_base, 0, kHeaderSize + m_userLength);
    m_base[kMark] = 1;
    // Top need not be a multiple of 4: a user area of 10 bytes can leave it unaligned, and the
    // first block then starts at round4 of it.
    store32(m_base, kTop, static_cast<uint32_t>(kHeaderSize + m_userLength));
    // An empty list is a head whose two links point to itself, so inserting and unlinking need no
    // null cases.
    store64(m_base, kBlockListHead + kLinkNext, kBlockListHead);
    store64(m_base, kBlockListHead + kLinkPrev, kBlockListHead);
    for (int i = 0; i < kBinCount; ++i) {
        store64(m_base, binHead(i) + kLinkNext, binHead(i));
        store64(m_base, binHead(i) + kLinkPrev, binHead(i));
    }
    store64(m_base, kHighestBin, binHead(0));
    store64(m_base, kUserAreaOffset, kHeaderSize);
}

// ---- checked reads ----------------------------------------------------------------------------

uint64_t ArShrMem::blockAreaStart() const
{
    return round4(kHeaderSize + m_userLength);
}

uint32_t ArShrMem::blockSize(uint64_t b) const
{
    return load32(m_base, b + kBlockSize);
}

uint32_t ArShrMem::blockTag(uint64_t b) const
{
    return load32(m_base, b + kBlockTag);
}

// A block header at b, inside the block area and below top, whose size keeps it below top.
bool ArShrMem::isBlock(uint64_t b) const
{
    // The order of the tests matters: b above top is ruled out before top - b, which would wrap,
    // and the header at b is read only once it is known to lie below top and so inside the
    // mapping.
    const uint64_t top = load32(m_base, kTop);
    if (top > m_size || b < blockAreaStart() || b % 4 != 0 || b > top || top - b < kBlockHeader)
        return false;
    const uint32_t size = blockSize(b);
    const uint32_t tag = blockTag(b);
    return size >= kBlockHeader && size <= top - b && (tag == kTagUsed || tag == kTagFree);
}

bool ArShrMem::isFreeBlock(uint64_t b) const
{
    return isBlock(b) && blockTag(b) == kTagFree;
}

bool ArShrMem::isBinHead(uint64_t link) const
{
    // Heads lie 16 bytes apart, one next and one prev link each, so kBinHeads + 16 passes and
    // kBinHeads + 8 is refused.
    return link >= kBinHeads && link < binHead(kBinCount) && (link - kBinHeads) % 16 == 0;
}

// A bin list element: a bin head, or the bin link of a free block.
bool ArShrMem::isLink(uint64_t link) const
{
    // Testing link against kBinLink first keeps the subtraction from wrapping below zero.
    return isBinHead(link) || (link >= kBinLink && isFreeBlock(link - kBinLink));
}

// A block list element: the head, or a block.
bool ArShrMem::isListEnd(uint64_t b) const
{
    return b == kNone || isBlock(b);
}

void ArShrMem::reportBad(const char* what) const
{
    AR_CHECK_FAILED();
    arreport::trace(ArString(arFormatted, u"shared segment %S: %s", m_name, what).c_str());
}

uint8_t* ArShrMem::usedBlock(uint64_t offset, uint64_t need) const
{
    if (usedCapacity(offset) < need || need > m_size) {
        reportBad("bad offset of a record");
        return nullptr;
    }
    return m_base + offset;
}

// Takes no lock and measures against m_size, not against the shared top. The result can exceed the
// length once asked for: 5 bytes were rounded up to 8, and a reused block too small to split keeps
// its surplus.
uint64_t ArShrMem::usedCapacity(uint64_t offset) const
{
    if (!isUsable() || offset < blockAreaStart() + kBlockHeader || offset % 4 != 0 || offset > m_size)
        return 0;
    // An offset of at most m_size has its whole header in front of it inside the mapping, so the
    // size and tag can be read.
    const uint64_t b = offset - kBlockHeader;
    const uint32_t size = blockSize(b);
    if (blockTag(b) != kTagUsed || size < kBlockHeader || size > m_size - b)
        return 0;
    return size - kBlockHeader;
}

// ---- list changes (every link is checked before anything is written) -------------------------

bool ArShrMem::grow(uint64_t t)
{
    // Reaching the size exactly is refused too, because checkBlockList demands a top below it:
    // with 1000 bytes, 996 is accepted and 1000 is not.
    if (t >= m_size)
        return false;
    // Repeats with every accepted change that leaves top above nine tenths while m_warn is set,
    // also when free lowers top: of 1000 bytes, 904 warns and 900 does not.
    if (m_warn && m_size != 0 && static_cast<double>(t) / m_size > 0.9)
        reportEvent(arreport::EventKind::Warning, msgid::kSharedSegmentNearlyFull, m_name);
    store32(m_base, kTop, static_cast<uint32_t>(t));
    return true;
}

bool ArShrMem::unlinkBin(uint64_t b)
{
    const uint64_t link = b + kBinLink;
    const uint64_t next = load64(m_base, link + kLinkNext);
    const uint64_t prev = load64(m_base, link + kLinkPrev);
    if (!isLink(next) || !isLink(prev))
        return false;
    store64(m_base, prev + kLinkNext, next);
    store64(m_base, next + kLinkPrev, prev);
    store64(m_base, link + kLinkNext, 0);
    store64(m_base, link + kLinkPrev, 0);
    return true;
}

bool ArShrMem::pushBin(uint64_t b)
{
    // The size must be final before the call, since it picks the bin.
    const uint64_t head = binHead(binOf(blockSize(b)));
    const uint64_t first = load64(m_base, head + kLinkNext);
    if (!isLink(first))
        return false;
    store64(m_base, b + kBinLink + kLinkNext, first);
    store64(m_base, b + kBinLink + kLinkPrev, head);
    // In an empty bin first is the head itself, so this sets the head's own back link.
    store64(m_base, first + kLinkPrev, b + kBinLink);
    store64(m_base, head + kLinkNext, b + kBinLink);
    // The highest bin in use only ever rises; searches stop there.
    if (head > load64(m_base, kHighestBin))
        store64(m_base, kHighestBin, head);
    return true;
}

bool ArShrMem::unlinkBlock(uint64_t b)
{
    const uint64_t next = load64(m_base, b + kBlockNext);
    const uint64_t prev = load64(m_base, b + kBlockPrev);
    if (!isListEnd(next) || !isListEnd(prev))
        return false;
    // A neighbour may be a block or the list head and is written through the same kLink offsets,
    // so a block's own next and prev must sit at those offsets.
    store64(m_base, prev + kLinkNext, next);
    store64(m_base, next + kLinkPrev, prev);
    return true;
}

// ---- allocate and free --------------------------------------------------------------------------

void* ArShrMem::allocate(uint64_t n)
{
    // Refusing more than the whole segment first also keeps the rounding and the added header from
    // overflowing.
    if (!isUsable() || n > m_size)
        return nullptr;
    // A request of 5 bytes takes 8 plus the header; a request of 0 still takes a bare header.
    const uint64_t a = round4(n) + kBlockHeader;
    Locked guard(*this);
    // The second pass runs only after a successful rebuild. A null without corrupt means the
    // segment is full and is returned at once.
    for (int attempt = 0; attempt < 2 && isUsable(); ++attempt) {
        bool corrupt = false;
        void* const p = allocateLocked(a, corrupt);
        if (!corrupt)
            return p;
        reportBad("bad link met by allocate");
        if (!checkAndRebuild())
            break;
    }
    return nullptr;
}

void* ArShrMem::allocateLocked(uint64_t a, bool& corrupt)
{
    const uint64_t highest = load64(m_base, kHighestBin);
    const uint64_t top = load32(m_base, kTop);
    // Both values come from shared memory and steer what follows: highest ends the bin loop, top
    // is where a new block would go.
    if (!isBinHead(highest) || top < kHeaderSize + m_userLength || top >= m_size) {
        corrupt = true;
        return nullptr;
    }
    uint64_t steps = 0;
    // Searches upwards from the bin of the wanted size and takes the first block large enough, not
    // the tightest. A bin can hold blocks smaller than a, hence the size test inside.
    for (uint64_t head = binHead(binOf(a)); head <= highest; head += 16) {
        for (uint64_t link = load64(m_base, head + kLinkNext); link != head;
             link = load64(m_base, link + kLinkNext)) {
            // Meeting another bin's head means that the chain has run into a different list. The
            // step count runs on over all bins of one search and stops a chain that circles.
            if (++steps > walkLimit() || isBinHead(link) || !isLink(link)) {
                corrupt = true;
                return nullptr;
            }
            const uint64_t b = link - kBinLink;
            const uint32_t size = blockSize(b);
            if (size < a)
                continue;
            const uint64_t next = load64(m_base, b + kBlockNext);
            if (!isListEnd(next) || !unlinkBin(b)) {
                corrupt = true;
                return nullptr;
            }
            // Splits only when the rest is more than a bare header. Writing H for kBlockHeader and
            // wanting H + 8, a block of 2H + 8 is handed out whole, while one of 2H + 12 becomes H
            // + 8 and H + 4.
            if (size - a > kBlockHeader) {
                // The rest takes its place between b and b's old successor. Its size has to be
                // written before pushBin reads it.
                const uint64_t rest = b + a;
                store64(m_base, rest + kBlockNext, next);
                store64(m_base, rest + kBlockPrev, b);
                store32(m_base, rest + kBlockTag, kTagFree);
                store32(m_base, rest + kBlockSize, static_cast<uint32_t>(size - a));
                store64(m_base, next + kLinkPrev, rest);
                store64(m_base, b + kBlockNext, rest);
                store32(m_base, b + kBlockSize, static_cast<uint32_t>(a));
                if (!pushBin(rest)) {
                    // b still carries the free tag here, so the rebuild puts both halves back into
                    // bins.
                    corrupt = true;
                    return nullptr;
                }
            }
            store32(m_base, b + kBlockTag, kTagUsed);
            return m_base + b + kBlockHeader;
        }
    }
    // Nothing fits: a new block at top.
    const uint64_t start = round4(top);
    // The last block must end at or before start, or the new block would overlap memory already in
    // use. A gap between them is accepted.
    const uint64_t last = load64(m_base, kBlockListHead + kLinkPrev);
    if (!isListEnd(last) || (last != kNone && last + blockSize(last) > start)) {
        corrupt = true;
        return nullptr;
    }
    // Top rises before the block is linked in. A process that dies between the two leaves only
    // unused room below top, which checkBlockList accepts; a linked block above top would fail
    // isBlock.
    if (!grow(start + a))
        return nullptr;
    store64(m_base, start + kBlockNext, kNone);
    store64(m_base, start + kBlockPrev, last);
    store64(m_base, start + kBinLink + kLinkNext, 0);
    store64(m_base, start + kBinLink + kLinkPrev, 0);
    store32(m_base, start + kBlockTag, kTagUsed);
    store32(m_base, start + kBlockSize, static_cast<uint32_t>(a));
    store64(m_base, last + kLinkNext, start);
    store64(m_base, kBlockListHead + kLinkPrev, start);
    return m_base + start + kBlockHeader;
}

void ArShrMem::free(void* p)
{
    if (p == nullptr || !isUsable())
        return;
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    const uintptr_t base = reinterpret_cast<uintptr_t>(m_base);
    // The pointer must have room for a header between it and the start of the block area, so the
    // subtraction below cannot wrap and the header read lies in the mapping.
    if (at < base + blockAreaStart() + kBlockHeader || at >= base + m_size) {
        AR_CHECK_FAILED();
        arreport::trace(u"attempt to free memory not allocated with malloc!");
        return;
    }
    const uint64_t b = static_cast<uint64_t>(at - base) - kBlockHeader;
    Locked guard(*this);
    for (int attempt = 0; attempt < 2 && isUsable(); ++attempt) {
        bool corrupt = false;
        freeLocked(b, corrupt);
        if (!corrupt)
            return;
        reportBad("bad link met by free");
        if (!checkAndRebuild())
            break;
    }
}

void ArShrMem::freeLocked(uint64_t b, bool& corrupt)
{
    const uint32_t tag = blockTag(b);
    if (tag == kTagFree)
        return; // freeing a free block changes nothing
    if (tag != kTagUsed || !isBlock(b)) {
        // Not a block of this allocator: refusing it keeps the segment intact.
        AR_CHECK_FAILED();
        arreport::trace(u"attempt to free memory not allocated with malloc!");
        return;
    }
    const uint64_t prev = load64(m_base, b + kBlockPrev);
    const uint64_t next = load64(m_base, b + kBlockNext);
    if (!isListEnd(prev) || !isListEnd(next)) {
        corrupt = true;
        return;
    }
    uint64_t block = b;
    // Neighbours in the list need not touch in memory, so the end is compared as well: a free
    // block at 4000 with size 64 is joined only to one at 4064.
    if (prev != kNone && blockTag(prev) == kTagFree && prev + blockSize(prev) == b) {
        // prev leaves its bin before it grows, because the new size may belong in another one;
        // pushBin files it again below.
        if (!unlinkBin(prev) || !unlinkBlock(b)) {
            corrupt = true;
            return;
        }
        store32(m_base, prev + kBlockSize, blockSize(prev) + blockSize(b));
        // The old header stays inside the merged block. Until that memory is reused, the tag makes
        // a second free of the same pointer fail the test above.
        store32(m_base, b + kBlockTag, kTagMerged);
        block = prev;
    }
    // Read again from block: after a merge that is prev, whose next link unlinkBlock has just
    // changed.
    const uint64_t after = load64(m_base, block + kBlockNext);
    if (!isListEnd(after)) {
        corrupt = true;
        return;
    }
    if (after != kNone && blockTag(after) == kTagFree && block + blockSize(block) == after) {
        if (!unlinkBin(after) || !unlinkBlock(after)) {
            corrupt = true;
            return;
        }
        store32(m_base, block + kBlockSize, blockSize(block) + blockSize(after));
        store32(m_base, after + kBlockTag, kTagMerged);
    }
    // A block in a bin must carry the free tag, or the next walk would take its link for a bad
    // one.
    store32(m_base, block + kBlockTag, kTagFree);
    if (!pushBin(block)) {
        corrupt = true;
        return;
    }
    // Trim: a free last block that ends at top gives its room back to top.
    const uint64_t last = load64(m_base, kBlockListHead + kLinkPrev);
    const uint64_t top = load32(m_base, kTop);
    if (last != kNone && isFreeBlock(last) && last + blockSize(last) == top) {
        if (!unlinkBlock(last) || !unlinkBin(last)) {
            corrupt = true;
            return;
        }
        store32(m_base, last + kBlockTag, kTagMerged);
        // The block is out of both lists before top drops, since a listed block above top would
        // fail isBlock. With the last block at 4000 and top at 4096, top returns to 4000; grow
        // cannot refuse this, because last lies below the size.
        grow(last);
    }
}

// ---- checks and repair ----------------------------------------------------------------------

bool ArShrMem::checkBlockList(std::string* problem, std::vector<uint64_t>* freeBlocks) const
{
    auto bad = [problem](const char* what, uint64_t at) { return describeProblem(problem, what, at); };
    // The fixed header fields are tested before the walk, because isBlock and the order test build
    // on them.
    const uint64_t top = load32(m_base, kTop);
    if (m_base[kMark] != 1)
        return bad("header not laid out", kMark);
    if (load64(m_base, kUserAreaOffset) != kHeaderSize)
        return bad("user area not after the header", kUserAreaOffset);
    if (top < kHeaderSize + m_userLength || top >= m_size)
        return bad("top outside the block area", kTop);
    if (!isBinHead(load64(m_base, kHighestBin)))
        return bad("highest bin is no bin head", kHighestBin);
    uint64_t prev = kNone;
    // Each block must start at or after the end of the one before, which rules out overlaps but
    // lets gaps pass.
    uint64_t lowest = blockAreaStart();
    uint64_t steps = 0;
    for (uint64_t b = load64(m_base, kBlockListHead + kLinkNext); b != kNone;
         b = load64(m_base, b + kBlockNext)) {
        if (++steps > walkLimit())
            return bad("block list does not end", b);
        if (b < lowest || !isBlock(b))
            return bad("block out of order or outside the block area", b);
        if (load64(m_base, b + kBlockPrev) != prev)
            return bad("block's back link is wrong", b);
        // Collected during the walk, so the list is complete only when the function returns true.
        if (freeBlocks && blockTag(b) == kTagFree)
            freeBlocks->push_back(b);
        lowest = b + blockSize(b);
        prev = b;
    }
    // For an empty list prev is still kNone, so the head has to point back at itself.
    if (load64(m_base, kBlockListHead + kLinkPrev) != prev)
        return bad("block list head's back link is wrong", kBlockListHead);
    return true;
}

bool ArShrMem::checkBins(std::string* problem) const
{
    auto bad = [problem](const char* what, uint64_t at) { return describeProblem(problem, what, at); };
    std::vector<uint64_t> freeBlocks;
    if (!checkBlockList(problem, &freeBlocks))
        return false;
    const uint64_t highest = load64(m_base, kHighestBin);
    uint64_t binned = 0;
    for (int i = 0; i < kBinCount; ++i) {
        const uint64_t head = binHead(i);
        uint64_t prev = head;
        uint64_t steps = 0;
        for (uint64_t link = load64(m_base, head + kLinkNext); link != head;
             link = load64(m_base, link + kLinkNext)) {
            if (++steps > walkLimit())
                return bad("bin list does not end", head);
            if (isBinHead(link) || !isLink(link))
                return bad("bin link is no free block", link);
            if (binOf(blockSize(link - kBinLink)) != i)
                return bad("block in the wrong bin", link - kBinLink);
            if (load64(m_base, link + kLinkPrev) != prev)
                return bad("bin link's back link is wrong", link);
            // allocateLocked stops at the highest bin, so it would not find a free block filed
            // above it.
            if (head > highest)
                return bad("free block above the highest bin", link - kBinLink);
            prev = link;
            ++binned;
        }
        if (load64(m_base, head + kLinkPrev) != prev)
            return bad("bin head's back link is wrong", head);
    }
    // Each entry counted was a free block in the right bin with a matching back link, so equal
    // counts show that no free block is missing from the bins.
    if (binned != freeBlocks.size())
        return bad("free blocks and bins disagree", binned);
    return true;
}

bool ArShrMem::checkAndRebuild()
{
    std::vector<uint64_t> freeBlocks;
    std::string problem;
    if (!checkBlockList(&problem, &freeBlocks)) {
        markBroken(problem.c_str());
        return false;
    }
    // The caller must hold the allocator lock. The bins hold nothing that the block list does not
    // also tell, so they are emptied and refilled from it. The highest bin keeps its value, which
    // checkBlockList has found to be a bin head, and pushBin raises it where needed.
    for (int i = 0; i < kBinCount; ++i) {
        store64(m_base, binHead(i) + kLinkNext, binHead(i));
        store64(m_base, binHead(i) + kLinkPrev, binHead(i));
    }
    // The result can be ignored: a bin's first link is now either its own head or a free block
    // pushed a moment before.
    for (uint64_t b : freeBlocks)
        pushBin(b);
    return true;
}

void ArShrMem::markBroken(const char* why)
{
    // The exchange lets only the first caller report, however many threads meet the damage.
    if (m_broken.exchange(true))
        return;
    reportEvent(arreport::EventKind::Error, msgid::kText,
                ArString(arFormatted, u"shared segment %S is damaged (%s); this process no longer uses it",
                         m_name, why));
}

bool ArShrMem::validate(std::string* problem)
{
    if (!isUsable()) {
        if (problem)
            *problem = "segment not usable";
        return false;
    }
    // Taking the guard can itself rebuild the bins after an abandoned lock, so the check sees the
    // state after that repair.
    Locked guard(*this);
    return checkBins(problem);
}

ArShrMem::Layout ArShrMem::layout()
{
    Layout out;
    // Asks for a mapping and not for isUsable, so a segment marked broken after it was mapped can
    // still be examined.
    if (m_base == nullptr)
        return out;
    Locked guard(*this);
    out.mark = m_base[kMark];
    out.top = load32(m_base, kTop);
    out.highestBin = load64(m_base, kHighestBin);
    out.userAreaOffset = load64(m_base, kUserAreaOffset);
    out.complete = true;
    uint64_t steps = 0;
    for (uint64_t b = load64(m_base, kBlockListHead + kLinkNext); b != kNone;
         b = load64(m_base, b + kBlockNext)) {
        if (++steps > walkLimit() || !isBlock(b)) {
            out.complete = false;
            break;
        }
        out.blocks.push_back(Block{b, blockSize(b), blockTag(b)});
    }
    out.bins.resize(kBinCount);
    for (int i = 0; i < kBinCount; ++i) {
        const uint64_t head = binHead(i);
        steps = 0;
        for (uint64_t link = load64(m_base, head + kLinkNext); link != head;
             link = load64(m_base, link + kLinkNext)) {
            if (++steps > walkLimit() || isBinHead(link) || !isLink(link)) {
                out.complete = false;
                // Leaves only this bin's walk; the remaining bins are still listed, with complete
                // already false.
                break;
            }
            out.bins[i].push_back(link - kBinLink);
        }
    }
    return out;
}

// ---- plain accessors ----------------------------------------------------------------------

uint64_t ArShrMem::offsetOf(const void* p) const
{
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    const uintptr_t base = reinterpret_cast<uintptr_t>(m_base);
    if (at <= base)
        AR_CHECK_FAILED();
    return static_cast<uint64_t>(at - base);
}

void* ArShrMem::at(uint64_t offset) const
{
    // Covers the first byte only: m_size - 1 passes whatever length the caller has in mind.
    // usedBlock also checks the length of a record.
    if (m_base == nullptr || offset >= m_size) {
        AR_CHECK_FAILED();
        return nullptr;
    }
    return m_base + offset;
}

void* ArShrMem::userArea() const
{
    return isUsable() ? m_base + kHeaderSize : nullptr;
}

double ArShrMem::usage()
{
    if (m_base == nullptr || m_size == 0)
        return 0.0;
    Locked guard(*this);
    // Top covers the header, the user area and free blocks below it, so this is how far the
    // segment has been filled and not the bytes in use: a top of 750 in 1000 gives 0.75 even when
    // blocks below it are free.
    return static_cast<double>(load32(m_base, kTop)) / m_size;
}
