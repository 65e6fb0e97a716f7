// ArIpcQueue: the inter-process message queue of the server family.
//
// Each process that opens a queue q registers a record for itself in the shared segment q
// (ArShrMem, layout in ArIpcLayout.h) and runs one reader thread that sleeps on its own
// named event, takes its whole inbox when woken and hands every message to onMessage. Any
// process can put a message into another's inbox by pid, by name, by process type or to all;
// a message for a name that is not running waits in that name's durable queue until a
// process of the name starts.
//
// Named objects of a queue q (pid: the owner's decimal process id): the segment
// "q_shm_mem" and its allocator lock "q_shm_mtx"; the queue lock "q_mtx" (the lists and
// every record's fields); per process the inbox lock "q_mtx.<pid>" and the event
// "q_cnd.<pid>". Lock order: queue lock, an inbox lock, the allocator lock. Every lock is
// recursive per thread.
//
// A process that dies holding a lock leaves it abandoned; the next holder repairs what it
// guards before using it: the process and durable lists are cut at their first bad link, an
// inbox is walked from its first message and its last one set anew. Records of processes
// that no longer run (or whose pid now belongs to a later process) are removed at every
// registration and before a send that found no room retries. A segment the allocator finds
// broken is not used by this process again: sends give false, registration throws.
//
// All operations but onMessage may be called on any thread.
#pragma once

#include "util/core/ArString.h"
#include "util/core/ArStringA.h"
#include "util/thread/ArIpcRecords.h"

#include <cstdint>
#include <vector>

class ArShrMem;

class ArIpcQueue {
public:
    using ProcessRecord = ArIpcProcessInfo;
    using Message = ArIpcMessage;

    // findPid's question about a record.
    class IRecordPredicate {
    public:
        virtual ~IRecordPredicate() = default;
        virtual bool matches(const ProcessRecord& record) = 0;
    };
    // visitInbox's visitor; it must not call the queue.
    class IInboxVisitor {
    public:
        virtual ~IInboxVisitor() = default;
        virtual void visit(const Message& message) = 0;
    };

    // Everything the segment holds for the queue, for diagnostics and tests.
    struct Snapshot {
        struct Process {
            ProcessRecord record;
            std::vector<uint8_t> initData;
            std::vector<Message> inbox;
        };
        struct Durable {
            ArStringA name;
            int count = 0;
            std::vector<Message> messages;
        };
        std::vector<Process> processes; // list order: newest first
        std::vector<Durable> durable;   // list order
    };

    // Opens or creates the queue's objects and registers this process (state 1, start time
    // now) at the front of the process list, after removing the records of processes that no
    // longer run. `durableLimit` caps each durable queue (-1: no cap; other values below 1
    // refuse every durable message); `conditionPoolSize` has no effect. An empty process name
    // is a failed check. Throws ArIpcQException (queue name, msgid::kIpcQueueFull) when the
    // segment has no room for the record or is not usable. A segment or lock that cannot be
    // made ends the process with exit code 100.
    ArIpcQueue(const ArString& queueName, unsigned segmentBytes, int durableLimit, int processType,
               const ArString& processName, int conditionPoolSize, const void* initData, int initDataLength,
               int processSubtype);
    // close (unless it ran), then, when no process is registered any more, frees every
    // durable queue. A subclass calls close itself before it goes: by the time this destructor
    // runs, a reader still dispatching would find onMessage gone with the subclass. When the reader has not
    // ended even so (a handler that does not return), the view and the objects the reader uses are left
    // alive, a leak at shutdown.
    virtual ~ArIpcQueue();
    ArIpcQueue(const ArIpcQueue&) = delete;
    ArIpcQueue& operator=(const ArIpcQueue&) = delete;

    // Called on the reader thread for every message, in inbox order, with no queue lock held
    // (a handler may send). The payload is this process's copy, valid during the call; null
    // with length 0 for a message without one. `sender` is the sending process's pid as the
    // sender wrote it: it only addresses a reply.
    virtual void onMessage(int sender, int number, int value, const void* payload, int length) = 0;

    // Moves the durable messages waiting under this process's name (any case) into its inbox,
    // then starts the reader. True when the reader runs; false (and stopped) when it could
    // not be started, after which messages keep arriving until close frees them.
    bool start();

    // Marks the record closing, stops the reader and waits for it (at most 60 s, see
    // setCloseWaitForTesting; not when called by a handler on the reader itself), then
    // unregisters: the record, its name, initial data and every message still in its inbox
    // are freed. Always true; a second call does nothing.
    bool close();

    // To the first active record of that pid, at the end of its inbox. False when no active
    // record has the pid or there is no room for the message (even after removing dead
    // records), a negative length, or a segment not usable.
    bool sendToPid(int pid, int number, int value, const void* payload, int length);
    // The same at the front of the inbox; false only when the message cannot be made (true,
    // and nothing sent, when no active record has the pid).
    bool sendToPidFirst(int pid, int number, int value, const void* payload, int length);
    // To every active record, this process included; a record whose message cannot be made is
    // skipped. Returns how many received one.
    int broadcast(int number, int value, const void* payload, int length);
    // To every active record of the process type, this process included; as broadcast.
    int sendToType(int type, int number, int value, const void* payload, int length);
    // To the first active record whose own name equals `name` ignoring ASCII case, else into
    // the durable queue of that name (made when missing, even when its cap then refuses the
    // message). False when the message cannot be made or the durable queue refuses it (at
    // verbose level 4 with the trace "Failed to queue durable msg for <name>").
    bool sendToName(const ArString& name, int number, int value, const void* payload, int length);

    // The state of the first record with the pid; 0 when there is none.
    int getState(int pid);
    // The name of the first record with the pid; empty when there is none.
    ArString getProcessName(int pid);
    // The initial data of the first record with the pid. False without record or data. With a
    // null buffer: *length := the data's length, true. With a buffer smaller (*length) than
    // the data: *length := 0, false. Else the data is copied, *length := its length, true.
    bool getInitData(int pid, void* buffer, unsigned* length);
    // Replaces this process's initial data (the old block is freed). False for null, length 0,
    // no room; without an own record a failed check and false.
    bool setInitData(const void* data, unsigned length);
    // Stores a state in this process's record.
    void setState(int state);
    // The pid of the first record (list order) the predicate accepts; 0 when none does.
    int findPid(IRecordPredicate& predicate);
    // Under the record's inbox lock, the visitor sees each message of its inbox in order.
    void visitInbox(const ProcessRecord& record, IInboxVisitor& visitor);
    // Unlinks and frees the first record with the pid (name, initial data, inbox); false when
    // there is none.
    bool removeProcess(int pid);

    // The queue's records as they stand (under the queue lock and each inbox lock).
    Snapshot snapshot();
    // The segment underneath.
    ArShrMem& segment();
    int pid() const;
    const ArString& queueName() const;

    // The longest close waits for the reader (default 60000 ms); for tests.
    static void setCloseWaitForTesting(int milliseconds);

private:
    struct Core;
    static int32_t readerProc(void* argument);

    Core* m_core;
};
