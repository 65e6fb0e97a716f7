/*
 * Passes messages between processes through lists kept in one shared memory segment: process
 * records, each with an inbox, and durable entries that hold messages for names with no active
 * process. Senders link a message into the target's inbox and signal its condition; a reader
 * thread in the target copies the inbox out, frees the messages and calls onMessage with no lock
 * held. The queue lock guards both lists, and an inbox lock guards one inbox. Where both are held
 * the queue lock comes first, while the reader takes its inbox with the inbox lock alone. The
 * constructor registers the process, start moves durable messages over and launches the reader,
 * and close stops it and removes the record.
 */
#include "util/thread/ArIpcQueue.h"

#include "util/core/ArException.h"
#include "util/core/ArReport.h"
#include "util/core/ArTime.h"
#include "util/core/MessageIds.h"
#include "util/platform/ArThreadId.h"
#include "util/thread/ArIpcLayout.h"
#include "util/thread/ArIpcPeerTable.h"
#include "util/thread/ArProcess.h"
#include "util/thread/ArProcessCondition.h"
#include "util/thread/ArProcessMutex.h"
#include "util/thread/ArShrMem.h"
#include "util/thread/ArThreadEntry.h"
#include "util/thread/ArThreadUtils.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <unistd.h>

using namespace aripc;
using Visit = ArIpcRecords::Visit;

namespace {

// Longest time close waits for the reader, in milliseconds; shared by all queues of this process.
std::atomic<int> g_closeWaitMs{60000};

// A record whose process started this much after the record was written belongs to an
// earlier process of that pid. The slack covers the boot time's rounding.
constexpr int64_t kStartSlackSeconds = 5;

char foldAscii(char c)
{
    // Only the 26 capital letters move, so 'Q' becomes 'q', while digits and the bytes of
    // multi-byte UTF-8 characters pass through as they are.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Names compare with ASCII letters folded, byte for byte: the same in every process and
// locale, and never splitting a UTF-8 sequence.
bool sameName(const ArStringA& a, const ArStringA& b)
{
    // Folding never changes the length in bytes, so unequal lengths settle the matter and the loop
    // may index both strings with one counter.
    if (a.length() != b.length())
        return false;
    for (int i = 0; i < a.length(); ++i)
        if (foldAscii(a.c_str()[i]) != foldAscii(b.c_str()[i]))
            return false;
    return true;
}

} // namespace

// The state that the queue object and its reader thread share. It is a separate allocation because
// a reader stuck in a handler may outlive the ArIpcQueue, whose destructor then leaves the core in
// place.
struct ArIpcQueue::Core {
    Core(const ArString& queue, int limit, int processType, const ArString& name, int poolSize,
         int processSubtype, ArIpcQueue* queueObject)
        : segment(queue, kRootSize, 0, false), queueLock(queue + u"_mtx", -1),
          ownInbox(queue + u"_mtx." + ArString::fromInt(static_cast<int>(getpid())), -1),
          ownCondition(queue + u"_cnd." + ArString::fromInt(static_cast<int>(getpid()))),
          peers(queue, poolSize), records(segment), queueName(queue), processName(name.toUTF8()),
          pid(static_cast<int>(getpid())), type(processType), subtype(processSubtype), durableLimit(limit),
          owner(queueObject)
    {
    }

    // Declared before `records`, which is constructed from it: members are built in declaration
    // order and destroyed in reverse.
    ArShrMem segment;
    ArProcessMutex queueLock;
    // Has the same name as the inbox lock that a peer table builds for this pid, which is how
    // senders, this process included, and the reader exclude each other.
    ArProcessMutex ownInbox;
    ArProcessCondition ownCondition;
    ArIpcPeerTable peers;
    ArIpcRecords records;
    const ArString queueName;
    // Kept in UTF-8, the form in which names are stored in the segment and compared.
    const ArStringA processName;
    const int pid;
    const int type;
    const int subtype;
    const int durableLimit;
    // Used by the reader to call onMessage.
    ArIpcQueue* const owner;
    // Segment offset of this process's record; 0 before registration and after removal. Use it
    // through ownRecordBytes, which also checks the pid.
    std::atomic<uint64_t> ownRecord{0};
    // Goes from false to true once and is never lowered: by close, by a reader whose wait failed,
    // or by start when no thread could be made.
    std::atomic<bool> stop{false};
    // True from just before the thread is created until the reader's last step; close polls it,
    // and the destructor decides by it whether the core may be deleted.
    std::atomic<bool> readerRunning{false};
    // Lets close recognise that it was called from inside a handler.
    std::atomic<int32_t> readerThread{0};
    std::atomic<bool> started{false};
    std::atomic<bool> closed{false};

    // Holds the queue lock; one abandoned by a dead process gets the lists cut at their first
    // bad link first (once the segment is mapped).
    class QueueGuard {
    public:
        explicit QueueGuard(Core& core) : m_core(core)
        {
            // The abandoned mark can be asked for only once the lock is held, and the repair has
            // to finish before the guarded code walks a list.
            m_core.queueLock.lock();
            m_abandoned = m_core.queueLock.takeAbandoned();
            if (m_abandoned && m_core.segment.isUsable())
                m_core.repairLists();
        }
        ~QueueGuard() { m_core.queueLock.unlock(); }
        QueueGuard(const QueueGuard&) = delete;
        QueueGuard& operator=(const QueueGuard&) = delete;
        bool abandoned() const { return m_abandoned; }

    private:
        Core& m_core;
        bool m_abandoned;
    };

    // Cuts the process list (true) and then the durable list (false); the caller holds the queue
    // lock.
    void repairLists()
    {
        records.cutAtFirstBadLink(true);
        records.cutAtFirstBadLink(false);
    }

    // Locks an inbox lock; one abandoned by a dead process gets the record's inbox repaired.
    // `record` is read after the lock is held, so it may name a record that is gone (0).
    void lockInbox(ArProcessMutex& inbox, uint64_t recordOffset, int recordPid)
    {
        inbox.lock();
        if (inbox.takeAbandoned())
            if (uint8_t* const record = checkedRecord(recordOffset, recordPid))
                records.repairChain(record, kProcInboxFirst, kProcInboxLast);
    }

    // The record at the offset when it is a record of that pid; null (reported only when the
    // offset is bad) otherwise.
    uint8_t* checkedRecord(uint64_t offset, int recordPid) const
    {
        if (offset == 0)
            return nullptr;
        uint8_t* const record = records.process(offset);
        // The pid comparison catches an offset whose block has since been given to another
        // process's record.
        return record != nullptr && static_cast<int>(load32(record, kProcPid)) == recordPid ? record
                                                                                            : nullptr;
    }

    uint8_t* ownRecordBytes() const { return checkedRecord(ownRecord.load(), pid); }

    // Tells whether a remembered offset still belongs to the process list. It compares offsets
    // without touching the bytes at `offset`, which may already be freed. Needs the queue lock.
    bool isListed(uint64_t offset)
    {
        bool found = false;
        records.walk(true, [&](uint64_t at, uint8_t*) {
            found = at == offset;
            return found ? Visit::Stop : Visit::Next;
        });
        return found;
    }

    // ---- registration (queue lock held) ----

    bool registerProcess(const void* initData, int initLength)
    {
        uint8_t* const root = records.root();
        if (root == nullptr)
            return false;
        // Dead records go first, which makes room and also drops a stale record left under this
        // same pid.
        sweep();
        uint64_t init = 0;
        if (initData != nullptr && initLength > 0) {
            init = records.storeBytes(initData, static_cast<uint64_t>(initLength));
            // Nothing has been linked yet, so a failure here or below only has to give back the
            // blocks already taken.
            if (init == 0)
                return false;
        }
        uint8_t* const record = static_cast<uint8_t*>(segment.allocate(kProcSize));
        const uint64_t name = record != nullptr ? records.storeText(processName) : 0;
        // Covers both failures, since `name` stays 0 when the record itself could not be
        // allocated.
        if (name == 0) {
            segment.free(record);
            records.freeBlock(init);
            return false;
        }
        // Zeroing also gives the new record an empty inbox, because an offset of 0 means no
        // message.
        std::memset(record, 0, kProcSize);
        store64(record, kProcInitData, init);
        store32(record, kProcInitLength, init != 0 ? static_cast<uint32_t>(initLength) : 0);
        // Seconds since the epoch, which sweep later compares with the start time of whatever
        // process has this pid.
        store64(record, kProcStart, static_cast<uint64_t>(static_cast<int64_t>(std::time(nullptr))));
        store32(record, kProcPid, static_cast<uint32_t>(pid));
        store64(record, kProcName, name);
        store32(record, kProcType, static_cast<uint32_t>(type));
        store32(record, kProcSubtype, static_cast<uint32_t>(subtype));
        store32(record, kProcState, kStateActive);
        const uint64_t offset = segment.offsetOf(record);
        // The record is complete and points at the old head before the root points at it, so a
        // process that dies in between leaves the old list intact. New records go to the front:
        // with B then A listed, registering C gives C, B, A.
        store64(record, kProcNext, load64(root, kRootProcesses));
        store64(root, kRootProcesses, offset);
        ownRecord.store(offset);
        return true;
    }

    // Removes the records of processes that no longer run: the pid is gone (or a zombie), or
    // it now belongs to a process that started after the record was written. A process that
    // runs keeps its record, also one this process may not signal.
    void sweep()
    {
        std::vector<std::pair<uint64_t, int>> gone;
        const uint64_t own = ownRecord.load();
        records.walk(true, [&](uint64_t offset, uint8_t* record) {
            // This process is plainly running, so its own record needs no check.
            if (offset == own)
                return Visit::Next;
            const int recordPid = static_cast<int>(load32(record, kProcPid));
            const int64_t written = static_cast<int64_t>(load64(record, kProcStart));
            int error = 0;
            // A lookup that ended with an error proves nothing about the process, so its record
            // stays.
            bool dead = !ArProcess::isRunning(recordPid, &error) && error == 0;
            if (!dead && error == 0) {
                const int64_t started = ArProcess::startTime(recordPid);
                // A negative start time means unknown and keeps the record. For a record written
                // at second 1000, a process started at 1005 still counts as its writer, while one
                // started at 1006 shows that the pid was reused.
                dead = started >= 0 && started > written + kStartSlackSeconds;
            }
            if (!dead)
                return Visit::Next;
            // Only noted here and freed after the walk, since freeRecord takes inbox locks and
            // gives back the very blocks the walk is passing over.
            gone.emplace_back(offset, recordPid);
            return Visit::Unlink;
        });
        for (const auto& [offset, recordPid] : gone)
            freeRecord(offset, recordPid);
    }

    // Frees an unlinked record with its name, initial data and inbox (under its inbox lock).
    void freeRecord(uint64_t offset, int recordPid)
    {
        uint8_t* const record = records.process(offset);
        if (record == nullptr)
            return;
        records.freeBlock(load64(record, kProcName));
        records.freeBlock(load64(record, kProcInitData));
        ArProcessMutex& inbox = peers.get(recordPid).inbox;
        // Waits out a reader that is just emptying this inbox, so no message is freed by both
        // sides.
        lockInbox(inbox, offset, recordPid);
        records.freeChain(record, kProcInboxFirst, kProcInboxLast);
        records.freeBlock(offset);
        // Makes ownRecordBytes return null from here on, so the reader of this process no longer
        // touches the freed block. Done before the inbox lock is released, since the reader looks
        // under that lock.
        if (offset == ownRecord.load())
            ownRecord.store(0);
        inbox.unlock();
    }

    // ---- sending (queue lock held) ----

    // A new message from this process; when there is no room, the records of dead processes
    // are removed and the allocation tried once more.
    uint64_t newMessage(int number, int value, const void* payload, int length, bool& swept)
    {
        uint64_t message = records.createMessage(pid, number, value, payload, length);
        // A payload as large as the whole segment can never fit, so it does not cost a sweep. The
        // sign is tested before the cast, which would turn -1 into a huge number.
        const bool fits = length >= 0 && static_cast<uint64_t>(length) < segment.size();
        // One send operation sweeps at most once: with ten targets and a full segment, the first
        // failure sweeps and later failures just skip their target.
        if (message == 0 && fits && !swept && segment.isUsable()) {
            swept = true;
            sweep();
            message = records.createMessage(pid, number, value, payload, length);
        }
        return message;
    }

    // Links the message into the record's inbox and wakes its reader; frees it when that
    // fails.
    bool deliver(uint64_t recordOffset, int recordPid, uint64_t message, bool front)
    {
        ArIpcPeerTable::Peer& peer = peers.get(recordPid);
        lockInbox(peer.inbox, recordOffset, recordPid);
        // Looked up under the inbox lock and checked against the pid, so a message is not linked
        // into a block that has become something else.
        uint8_t* const record = checkedRecord(recordOffset, recordPid);
        bool done = record != nullptr;
        if (done && front)
            records.prepend(record, kProcInboxFirst, kProcInboxLast, message);
        else if (done)
            done = records.append(record, kProcInboxFirst, kProcInboxLast, message);
        if (done)
            peer.condition.signal();
        peer.inbox.unlock();
        if (!done)
            records.freeMessage(message);
        return done;
    }

    struct Target {
        uint64_t offset;
        int pid;
    };

    // Collects the active records that match, in list order, as offset and pid rather than as
    // pointers, because a later sweep may free some of them. Records in another state, such as
    // closing or reader failed, are passed over.
    template <class Match> std::vector<Target> activeRecords(Match&& match, bool firstOnly)
    {
        std::vector<Target> targets;
        records.walk(true, [&](uint64_t offset, uint8_t* record) {
            if (load32(record, kProcState) != kStateActive || !match(record))
                return Visit::Next;
            targets.push_back(Target{offset, static_cast<int>(load32(record, kProcPid))});
            return firstOnly ? Visit::Stop : Visit::Next;
        });
        return targets;
    }

    // Sends one message to each target; a target whose message cannot be made is skipped.
    int sendEach(const std::vector<Target>& targets, int number, int value, const void* payload, int length,
                 bool front)
    {
        // Counts the inboxes reached. Each target gets a message of its own, as the reader frees
        // what it takes.
        int sent = 0;
        bool swept = false;
        for (const Target& target : targets) {
            if (swept && !isListed(target.offset))
                continue; // removed as dead by the sweep
            const bool sweptBefore = swept;
            const uint64_t message = newMessage(number, value, payload, length, swept);
            if (message == 0)
                continue;
            // The sweep inside newMessage may have removed this very target. Say targets A, B and
            // C, where making B's message sweeps away B and C: the new message is freed here, and
            // C is skipped at the top of the loop before anything is allocated.
            if (swept && !sweptBefore && !isListed(target.offset)) {
                records.freeMessage(message);
                continue;
            }
            if (deliver(target.offset, target.pid, message, front))
                ++sent;
        }
        return sent;
    }

    // Keeps the message for a process of that name to collect in start. Owns the message only when
    // it returns true; on false the caller still has to free it. Needs the queue lock.
    bool queueDurable(const ArStringA& name, uint64_t message)
    {
        uint8_t* durable = nullptr;
        const bool walked = records.walk(false, [&](uint64_t, uint8_t* record) {
            ArStringA stored;
            const uint64_t text = load64(record, kDurName);
            // An entry whose name cannot be read is stepped over, so it does not hide a good one
            // further on.
            if (text == 0 || !records.readText(text, stored) || !sameName(stored, name))
                return Visit::Next;
            durable = record;
            return Visit::Stop;
        });
        uint8_t* const root = records.root();
        // A new entry is made only when the walk itself succeeded without a match; a walk that
        // failed cannot show that the name is absent.
        if (durable == nullptr && walked && root != nullptr) {
            uint8_t* const made = static_cast<uint8_t*>(segment.allocate(kDurSize));
            const uint64_t text = made != nullptr ? records.storeText(name) : 0;
            if (text == 0) {
                segment.free(made);
            } else {
                std::memset(made, 0, kDurSize);
                store64(made, kDurName, text);
                // Filled first and linked last, as in registerProcess.
                store64(made, kDurNext, load64(root, kRootDurable));
                store64(root, kRootDurable, segment.offsetOf(made));
                durable = made;
            }
        }
        if (durable != nullptr) {
            const int32_t count = static_cast<int32_t>(load32(durable, kDurCount));
            // -1 means no limit. With a limit of 2, messages are taken at counts 0 and 1 and
            // refused at count 2.
            if ((durableLimit == -1 || count < durableLimit) &&
                records.append(durable, kDurFirst, kDurLast, message)) {
                // Raised only after the append worked, so the count does not run ahead of the
                // chain.
                store32(durable, kDurCount, static_cast<uint32_t>(count + 1));
                return true;
            }
        }
        if (arreport::verboseLevel() == 4)
            arreport::trace(
                ArString(arFormatted, u"Failed to queue durable msg for %S", ArString(name.c_str())).c_str());
        return false;
    }

    // ---- the reader's side (own inbox lock held) ----

    void takeInbox(std::vector<ArIpcMessage>& taken)
    {
        uint8_t* const record = ownRecordBytes();
        if (record == nullptr)
            return;
        std::vector<uint64_t> messages;
        records.chain(record, kProcInboxFirst, messages);
        // The inbox is emptied before its messages are freed, so the record never points at a
        // freed block, even if this process dies within the loop.
        store64(record, kProcInboxFirst, 0);
        store64(record, kProcInboxLast, 0);
        for (uint64_t offset : messages) {
            ArIpcMessage message;
            if (records.readMessage(offset, message))
                taken.push_back(std::move(message));
            records.freeMessage(offset); // a bad message is dropped; the read reported it
        }
    }

    // Copies a chain without changing it, for inspection; unlike takeInbox it frees nothing. The
    // caller holds the lock that guards the chain.
    void readMessages(uint8_t* owner, uint64_t firstField, std::vector<ArIpcMessage>& out)
    {
        std::vector<uint64_t> messages;
        records.chain(owner, firstField, messages);
        for (uint64_t offset : messages) {
            ArIpcMessage message;
            if (records.readMessage(offset, message))
                out.push_back(std::move(message));
        }
    }
};

ArIpcQueue::ArIpcQueue(const ArString& queueName, unsigned segmentBytes, int durableLimit, int processType,
                       const ArString& processName, int conditionPoolSize, const void* initData,
                       int initDataLength, int processSubtype)
    : m_core(nullptr)
{
    // Held by unique_ptr until registration succeeds: when a constructor throws, the class's
    // destructor does not run, so the core has to clean up after itself.
    auto core = std::make_unique<Core>(queueName, durableLimit, processType, processName, conditionPoolSize,
                                       processSubtype, this);
    if (processName.isEmpty())
        AR_CHECK_FAILED();
    bool registered = false;
    {
        Core::QueueGuard guard(*core);
        // Done under the queue lock, so that processes starting together do not set up the segment
        // at the same time.
        core->segment.init(queueName, kRootSize, segmentBytes);
        // The guard took the lock before the segment was mapped and could not repair the lists
        // then, so a lock found abandoned is made good here, before registerProcess walks them.
        if (guard.abandoned() && core->segment.isUsable())
            core->repairLists();
        registered = core->registerProcess(initData, initDataLength);
    }
    if (!registered)
        throw ArIpcQException(queueName, static_cast<int>(msgid::kIpcQueueFull));
    m_core = core.release();
}

ArIpcQueue::~ArIpcQueue()
{
    Core& c = *m_core;
    // Has to come first: it removes this process's record, without which the list below could
    // never be found empty.
    close();
    {
        Core::QueueGuard guard(c);
        uint8_t* const root = c.records.root();
        if (root != nullptr && load64(root, kRootProcesses) == 0) {
            // The last process leaves: nobody is left to take the durable messages.
            std::vector<uint64_t> durables;
            c.records.walk(false, [&](uint64_t offset, uint8_t*) {
                durables.push_back(offset);
                return Visit::Next;
            });
            // The list is detached before its entries are freed, so the root does not lead to
            // freed blocks.
            store64(root, kRootDurable, 0);
            for (uint64_t offset : durables) {
                uint8_t* const durable = c.records.durable(offset);
                if (durable == nullptr)
                    continue;
                c.records.freeChain(durable, kDurFirst, kDurLast);
                c.records.freeBlock(load64(durable, kDurName));
                c.records.freeBlock(offset);
            }
        }
    }
    // A reader still inside a handler keeps using the core; it must outlive the queue. It is
    // kept where the process can still reach it, a leak by intent until the process ends.
    if (!c.readerRunning.load()) {
        // The reader clears readerRunning as its last step, so false here means that no thread
        // uses the core any more.
        delete m_core;
        return;
    }
    // Allocated and never deleted, so neither is destroyed at process exit while a reader may
    // still be running.
    static std::mutex* const keptLock = new std::mutex();
    static std::vector<Core*>* const kept = new std::vector<Core*>();
    std::lock_guard<std::mutex> guard(*keptLock);
    kept->push_back(m_core);
}

bool ArIpcQueue::start()
{
    Core& c = *m_core;
    // Only the first call does the work; later ones just report whether the reader has been told
    // to stop.
    if (c.started.exchange(true))
        return !c.stop.load();
    {
        Core::QueueGuard guard(c);
        ArStringA name = c.processName;
        // The name stored in the record is preferred, as it is the one sendToName compares with.
        if (uint8_t* const own = c.ownRecordBytes()) {
            const uint64_t text = load64(own, kProcName);
            if (text != 0)
                c.records.readText(text, name);
        }
        uint64_t found = 0;
        c.records.walk(false, [&](uint64_t offset, uint8_t* record) {
            ArStringA stored;
            const uint64_t text = load64(record, kDurName);
            if (text == 0 || !c.records.readText(text, stored) || !sameName(stored, name))
                return Visit::Next;
            found = offset;
            // Unlinked under the queue lock, so a sender can no longer add to an entry that is
            // being emptied.
            return Visit::UnlinkAndStop;
        });
        if (uint8_t* const durable = found != 0 ? c.records.durable(found) : nullptr) {
            // All offsets are gathered before the first delivery, because deliver links each
            // message into another chain.
            std::vector<uint64_t> messages;
            c.records.chain(durable, kDurFirst, messages);
            for (uint64_t message : messages)
                c.deliver(c.ownRecord.load(), c.pid, message, false);
            c.records.freeBlock(load64(durable, kDurName));
            c.records.freeBlock(found);
        }
    }
    // Raised before the thread exists, so that close never misses a reader about to start.
    c.readerRunning.store(true);
    // A result of 0 means that no thread was made. Both flags are then set so that start reports
    // false and close does not wait for a reader.
    if (arCreateThread(nullptr, &ArIpcQueue::readerProc, &c, 0) == 0) {
        c.readerRunning.store(false);
        c.stop.store(true);
    }
    return !c.stop.load();
}

int32_t ArIpcQueue::readerProc(void* argument)
{
    Core& c = *static_cast<Core*>(argument);
    // The last touch of the core: after it the owner may destroy everything.
    struct Leaving {
        Core& core;
        // Locals are destroyed in reverse order, so the queue lock taken in the failure branch is
        // already released when this runs.
        ~Leaving() { core.readerRunning.store(false); }
    } leaving{c};
    // Stored before the first handler call, so that close can tell when it runs on this thread.
    c.readerThread.store(arCurrentThreadId());
    while (!c.stop.load()) {
        std::vector<ArIpcMessage> taken;
        c.lockInbox(c.ownInbox, c.ownRecord.load(), c.pid);
        const int result = c.ownCondition.wait(c.ownInbox);
        // Senders need the inbox lock while this thread waits, so one of them may have died
        // holding it; the check made by lockInbox is therefore repeated after the wait.
        if (c.ownInbox.takeAbandoned())
            if (uint8_t* const record = c.ownRecordBytes())
                c.records.repairChain(record, kProcInboxFirst, kProcInboxLast);
        // Every other result goes on to takeInbox, where an empty inbox simply yields nothing and
        // the loop waits again.
        if (result == ArProcessCondition::Failed) {
            // Released before the queue lock is taken below. Senders take the queue lock first and
            // then an inbox, so holding the two in reverse order could deadlock.
            c.ownInbox.unlock();
            const ArString text(arFormatted, u"Failed to wait for process condition in ipc %S: error %d.",
                                c.queueName, result);
            const char16_t* params[] = {text.c_str()};
            arreport::event(arreport::EventKind::Error, 258, msgid::kText, arreport::kReport, params, 1);
            Core::QueueGuard guard(c);
            if (uint8_t* const record = c.ownRecordBytes())
                store32(record, kProcState, kStateReaderFailed);
            c.stop.store(true);
            return 0;
        }
        if (c.stop.load()) {
            // Messages still in the inbox are left there; freeRecord frees them with the record.
            c.ownInbox.unlock();
            return 0;
        }
        c.takeInbox(taken);
        c.ownInbox.unlock();
        // Runs with no lock held, so a handler may send, or close its own queue, and a slow one
        // does not block other processes.
        for (const ArIpcMessage& message : taken) {
            // Once stop is raised the rest of the batch is dropped; those messages have already
            // left the segment.
            if (c.stop.load())
                break;
            // The payload pointer is null for an empty payload and valid only during the call,
            // since `taken` is destroyed at the end of the round.
            c.owner->onMessage(message.sender, message.number, message.value,
                               message.payload.empty() ? nullptr : message.payload.data(),
                               static_cast<int>(message.payload.size()));
        }
    }
    return 0;
}

bool ArIpcQueue::close()
{
    Core& c = *m_core;
    // The first caller does the work; a later or concurrent one returns true at once, without
    // waiting for it to finish.
    if (c.closed.exchange(true))
        return true;
    {
        Core::QueueGuard guard(c);
        if (uint8_t* const record = c.ownRecordBytes())
            store32(record, kProcState, kStateClosing);
    }
    c.lockInbox(c.ownInbox, c.ownRecord.load(), c.pid);
    // An earlier stop means the reader has ended or was never made, so there is nobody to wake.
    if (!c.stop.exchange(true))
        c.ownCondition.signal();
    c.ownInbox.unlock();
    // A handler that closes its own queue runs on the reader: that one ends when it returns.
    const bool onReader = c.readerThread.load() == arCurrentThreadId();
    // With the default of 60000 and a tick count of 5000, polling ends at 65000, or within about
    // 10 ms of the reader leaving.
    const int64_t deadline = arGetTickMs() + g_closeWaitMs.load();
    while (!onReader && c.readerRunning.load() && arGetTickMs() < deadline)
        sleepMilliseconds(10);
    {
        Core::QueueGuard guard(c);
        const uint64_t own = c.ownRecord.load();
        bool unlinked = false;
        if (own != 0)
            c.records.walk(true, [&](uint64_t offset, uint8_t*) {
                // Another process may already have removed the record. Only the one that unlinks
                // it frees it, so it is not freed twice.
                unlinked = offset == own;
                return unlinked ? Visit::UnlinkAndStop : Visit::Next;
            });
        if (unlinked)
            c.freeRecord(own, c.pid);
        // Also covers a record that was no longer listed, in which case freeRecord did not run.
        c.ownRecord.store(0);
        // The segment goes with the last process that unmaps it; there is nothing to remove.
    }
    return true;
}

bool ArIpcQueue::sendToPid(int pid, int number, int value, const void* payload, int length)
{
    Core& c = *m_core;
    Core::QueueGuard guard(c);
    // Stops at the first active record of the pid, so at most one message is made and a count of 1
    // is the only success.
    const auto targets =
        c.activeRecords([&](uint8_t* r) { return static_cast<int>(load32(r, kProcPid)) == pid; }, true);
    return !targets.empty() && c.sendEach(targets, number, value, payload, length, false) == 1;
}

bool ArIpcQueue::sendToPidFirst(int pid, int number, int value, const void* payload, int length)
{
    Core& c = *m_core;
    Core::QueueGuard guard(c);
    // Checked first because an empty target list counts as success below, unlike in sendToPid.
    if (!c.segment.isUsable())
        return false;
    const auto targets =
        c.activeRecords([&](uint8_t* r) { return static_cast<int>(load32(r, kProcPid)) == pid; }, true);
    // The message goes to the front of the inbox, ahead of those already waiting.
    return targets.empty() || c.sendEach(targets, number, value, payload, length, true) == 1;
}

int ArIpcQueue::broadcast(int number, int value, const void* payload, int length)
{
    Core& c = *m_core;
    Core::QueueGuard guard(c);
    // Includes this process's own record while that is active. Returns the number of inboxes
    // reached, which may be lower than the number of targets.
    return c.sendEach(c.activeRecords([](uint8_t*) { return true; }, false), number, value, payload, length,
                      false);
}

int ArIpcQueue::sendToType(int type, int number, int value, const void* payload, int length)
{
    Core& c = *m_core;
    Core::QueueGuard guard(c);
    const auto targets =
        c.activeRecords([&](uint8_t* r) { return static_cast<int>(load32(r, kProcType)) == type; }, false);
    return c.sendEach(targets, number, value, payload, length, false);
}

bool ArIpcQueue::sendToName(const ArString& name, int number, int value, const void* payload, int length)
{
    Core& c = *m_core;
    const ArStringA wanted = name.toUTF8();
    Core::QueueGuard guard(c);
    bool swept = false;
    // Made before the target is looked up: a sweep in here may free records, and the search below
    // then sees only those that remain.
    const uint64_t message = c.newMessage(number, value, payload, length, swept);
    if (message == 0)
        return false;
    const auto targets = c.activeRecords(
        [&](uint8_t* r) {
            ArStringA stored;
            const uint64_t text = load64(r, kProcName);
            return text != 0 && c.records.readText(text, stored) && sameName(stored, wanted);
        },
        true);
    // Only the first match gets the message, and deliver frees it on failure, so nothing is left
    // to free on this path.
    if (!targets.empty())
        return c.deliver(targets[0].offset, targets[0].pid, message, false);
    if (c.queueDurable(wanted, message))
        return true;
    // queueDurable did not take the message, so it still belongs to this method.
    c.records.freeMessage(message);
    return false;
}

int ArIpcQueue::getState(int pid)
{
    Core& c = *m_core;
    Core::QueueGuard guard(c);
    // Stays 0 when no record has the pid.
    int state = 0;
    c.records.walk(true, [&](uint64_t, uint8_t* r) {
        if (static_cast<int>(load32(r, kProcPid)) != pid)
            return Visit::Next;
        state = static_cast<int>(load32(r, kProcState));
        return Visit::Stop;
    });
    return state;
}

ArString ArIpcQueue::getProcessName(int pid)
{
    Core& c = *m_core;
    Core::QueueGuard guard(c);
    // Stays empty when the pid has no record or its record has no name.
    ArStringA name;
    c.records.walk(true, [&](uint64_t, uint8_t* r) {
        if (static_cast<int>(load32(r, kProcPid)) != pid)
            return Visit::Next;
        const uint64_t text = load64(r, kProcName);
        if (text != 0)
            c.records.readText(text, name);
        return Visit::Stop;
    });
    return ArString(name.c_str());
}

bool ArIpcQueue::getInitData(int pid, void* buffer, unsigned* length)
{
    Core& c = *m_core;
    Core::QueueGuard guard(c);
    uint8_t* record = nullptr;
    c.records.walk(true, [&](uint64_t, uint8_t* r) {
        if (static_cast<int>(load32(r, kProcPid)) != pid)
            return Visit::Next;
        record = r;
        return Visit::Stop;
    });
    if (record == nullptr || length == nullptr)
        return false;
    const uint64_t data = load64(record, kProcInitData);
    const uint32_t size = load32(record, kProcInitLength);
    if (data == 0 || size == 0)
        return false;
    // The stored offset and size are checked against the segment before a byte is read, since both
    // come from shared memory.
    const uint8_t* const bytes = c.segment.usedBlock(data, size);
    if (bytes == nullptr)
        return false;
    // A null buffer asks only for the size, so a caller can ask, allocate and call again; the data
    // may be replaced between the two calls.
    if (buffer == nullptr) {
        *length = size;
        return true;
    }
    // With 12 bytes stored, a capacity of 8 fails and sets `length` to 0, so it has to be set
    // again before a retry; a capacity of 16 copies 12 bytes and sets it to 12.
    if (*length < size) {
        *length = 0;
        return false;
    }
    std::memcpy(buffer, bytes, size);
    *length = size;
    return true;
}

bool ArIpcQueue::setInitData(const void* data, unsigned length)
{
    Core& c = *m_core;
    if (data == nullptr || length == 0)
        return false;
    Core::QueueGuard guard(c);
    uint8_t* const record = c.ownRecordBytes();
    if (record == nullptr) {
        AR_CHECK_FAILED();
        return false;
    }
    // The new block is stored before the old one is released, so when there is no room the earlier
    // data stays in force.
    const uint64_t block = c.records.storeBytes(data, length);
    if (block == 0)
        return false;
    const uint64_t old = load64(record, kProcInitData);
    store64(record, kProcInitData, block);
    store32(record, kProcInitLength, length);
    // Freed last, when the record no longer points at it; readers need the queue lock, so none can
    // be copying from it.
    c.records.freeBlock(old);
    return true;
}

void ArIpcQueue::setState(int state)
{
    Core& c = *m_core;
    Core::QueueGuard guard(c);
    // Any value other than kStateActive takes this process out of activeRecords, so the send
    // methods pass it over until the state is set back.
    if (uint8_t* const record = c.ownRecordBytes())
        store32(record, kProcState, static_cast<uint32_t>(state));
}

int ArIpcQueue::findPid(IRecordPredicate& predicate)
{
    Core& c = *m_core;
    Core::QueueGuard guard(c);
    int pid = 0;
    c.records.walk(true, [&](uint64_t offset, uint8_t* r) {
        ProcessRecord record;
        // The predicate runs with the queue lock held, so a slow one holds up every process that
        // sends. Records that cannot be read are skipped, and 0 is returned when none matches.
        if (!c.records.readProcess(offset, r, record) || !predicate.matches(record))
            return Visit::Next;
        pid = record.pid;
        return Visit::Stop;
    });
    return pid;
}

void ArIpcQueue::visitInbox(const ProcessRecord& record, IInboxVisitor& visitor)
{
    Core& c = *m_core;
    Core::QueueGuard guard(c);
    // The caller's record is a copy from an earlier moment; its block may since have been freed,
    // so it is looked for in the list before it is used.
    if (!c.isListed(record.offset))
        return;
    ArProcessMutex& inbox = c.peers.get(record.pid).inbox;
    c.lockInbox(inbox, record.offset, record.pid);
    std::vector<ArIpcMessage> messages;
    if (uint8_t* const bytes = c.checkedRecord(record.offset, record.pid))
        c.readMessages(bytes, kProcInboxFirst, messages);
    // The visitor gets copies and the messages stay queued. Both locks are still held, so the
    // inbox cannot change during the visit, and its reader has to wait.
    for (const ArIpcMessage& message : messages)
        visitor.visit(message);
    inbox.unlock();
}

bool ArIpcQueue::removeProcess(int pid)
{
    Core& c = *m_core;
    Core::QueueGuard guard(c);
    uint64_t found = 0;
    c.records.walk(true, [&](uint64_t offset, uint8_t* r) {
        if (static_cast<int>(load32(r, kProcPid)) != pid)
            return Visit::Next;
        found = offset;
        // Unlinked during the walk and freed after it, as freeRecord requires. The process itself
        // is neither signalled nor stopped.
        return Visit::UnlinkAndStop;
    });
    if (found == 0)
        return false;
    c.freeRecord(found, pid);
    return true;
}

ArIpcQueue::Snapshot ArIpcQueue::snapshot()
{
    Core& c = *m_core;
    Snapshot out;
    Core::QueueGuard guard(c);
    c.records.walk(true, [&](uint64_t offset, uint8_t* r) {
        Snapshot::Process process;
        c.records.readProcess(offset, r, process.record);
        // Copied during the walk, while the queue lock keeps the block from being replaced.
        const uint64_t data = load64(r, kProcInitData);
        if (data != 0 && process.record.initDataLength > 0)
            if (const uint8_t* bytes = c.segment.usedBlock(data, process.record.initDataLength))
                process.initData.assign(bytes, bytes + process.record.initDataLength);
        out.processes.push_back(std::move(process));
        return Visit::Next;
    });
    // Inbox locks are taken one at a time after the walk. Readers empty their inboxes without the
    // queue lock, so each inbox is consistent in itself, but they are not all from the same
    // instant.
    for (Snapshot::Process& process : out.processes) {
        ArProcessMutex& inbox = c.peers.get(process.record.pid).inbox;
        c.lockInbox(inbox, process.record.offset, process.record.pid);
        if (uint8_t* const bytes = c.checkedRecord(process.record.offset, process.record.pid))
            c.readMessages(bytes, kProcInboxFirst, process.inbox);
        inbox.unlock();
    }
    c.records.walk(false, [&](uint64_t, uint8_t* r) {
        Snapshot::Durable durable;
        const uint64_t text = load64(r, kDurName);
        if (text != 0)
            c.records.readText(text, durable.name);
        durable.count = static_cast<int32_t>(load32(r, kDurCount));
        // Durable chains have no lock of their own; the queue lock held throughout guards them.
        c.readMessages(r, kDurFirst, durable.messages);
        out.durable.push_back(std::move(durable));
        return Visit::Next;
    });
    return out;
}

ArShrMem& ArIpcQueue::segment()
{
    return m_core->segment;
}

int ArIpcQueue::pid() const
{
    return m_core->pid;
}

const ArString& ArIpcQueue::queueName() const
{
    return m_core->queueName;
}

void ArIpcQueue::setCloseWaitForTesting(int milliseconds)
{
    // Read once by each close when it works out its deadline, so a wait already under way is not
    // changed.
    g_closeWaitMs.store(milliseconds);
}
