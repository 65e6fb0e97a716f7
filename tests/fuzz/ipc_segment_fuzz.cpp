// Random bytes as the image of an inter-process queue's shared segment: the allocator's
// checks, allocations and frees, and every walk of the queue (sends by pid, name, type and to
// all, queries, snapshots, removal, close) must neither crash nor write outside the segment.
#include "util/core/ArFileUtil.h"
#include "util/core/ArReport.h"
#include "util/thread/ArIpcQueue.h"
#include "util/thread/ArShrMem.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

constexpr unsigned kSegmentBytes = 8192;

std::u16string quietCheck(const char*, int, bool)
{
    return u"check";
}
void quietTrace(const char16_t*) {}
void quietEvent(arreport::EventKind, int, uint32_t, int, const char16_t* const*, int) {}

class FuzzQueue : public ArIpcQueue {
public:
    FuzzQueue() : ArIpcQueue(u"fz", kSegmentBytes, 4, 6, u"fuzz", 0, "init", 4, 0) {}
    ~FuzzQueue() override { close(); }
    void onMessage(int, int, int, const void*, int) override {}
};

struct NameIsFuzz : ArIpcQueue::IRecordPredicate {
    bool matches(const ArIpcQueue::ProcessRecord& r) override { return r.name.length() > 0; }
};

struct Count : ArIpcQueue::IInboxVisitor {
    int n = 0;
    void visit(const ArIpcQueue::Message&) override { ++n; }
};

std::string& directory()
{
    static std::string dir = [] {
        char pattern[] = "/tmp/ipc_fuzz_XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (made == nullptr)
            std::abort();
        static std::string root = made;
        std::atexit([] { ArFileUtil::removeAll(ArString(root.c_str())); });
        std::string d = root + "/ipc";
        ::setenv("PYL_IPC_DIR", d.c_str(), 1);
        arreport::installHandlers(arreport::Handlers{&quietCheck, &quietTrace, &quietEvent});
        return d;
    }();
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& dir = directory();
    {
        FuzzQueue queue;
        ArShrMem& shm = queue.segment();
        const int pid = static_cast<int>(getpid());
        if (size > 0 && (data[0] & 1) != 0) {
            // A segment in use (inbox, durable queues, initial data, a free block in a bin),
            // then the input as (offset, byte) patches: damage a sound layout would not show.
            queue.sendToPid(pid, 1, 1, "first", 5);
            queue.sendToPid(pid, 2, 2, nullptr, 0);
            queue.sendToName(u"absent", 3, 3, "durable", 7);
            queue.sendToName(u"other", 4, 4, nullptr, 0);
            void* gap = shm.allocate(200);
            shm.allocate(16);
            shm.free(gap);
            for (size_t i = 1; i + 2 < size; i += 3)
                shm.base()[(data[i] | data[i + 1] << 8) % kSegmentBytes] = data[i + 2];
        } else {
            // The input replaces the laid-out segment from its start.
            std::memcpy(shm.base(), data, size < kSegmentBytes ? size : kSegmentBytes);
        }
        std::string problem;
        shm.validate(&problem);
        const unsigned n = size > 0 ? data[0] * 8u : 64u;
        void* a = shm.allocate(n);
        void* b = shm.allocate(n / 3);
        shm.free(a);
        shm.allocate(n / 2);
        shm.free(b);
        shm.free(shm.base() + (size > 2 ? (data[1] | data[2] << 8) % kSegmentBytes : 400));
        shm.layout();
        queue.getState(pid);
        queue.getProcessName(pid);
        unsigned length = 0;
        queue.getInitData(pid, nullptr, &length);
        queue.sendToPid(pid, 1, 2, "payload", 7);
        queue.sendToPidFirst(pid, 3, 4, nullptr, 0);
        queue.sendToName(u"Fuzz", 5, 6, "x", 1);
        queue.sendToName(u"absent", 7, 8, "y", 1);
        queue.broadcast(9, 10, nullptr, 0);
        queue.sendToType(6, 11, 12, "z", 1);
        queue.setInitData("new", 3);
        queue.setState(1);
        NameIsFuzz byName;
        queue.findPid(byName);
        const ArIpcQueue::Snapshot snapshot = queue.snapshot();
        Count count;
        for (const auto& p : snapshot.processes)
            queue.visitInbox(p.record, count);
        if (!snapshot.processes.empty() && snapshot.processes.back().record.pid != pid)
            queue.removeProcess(snapshot.processes.back().record.pid);
        queue.close();
    }
    // Every object is closed: the files of the pids met in the image can go.
    ArFileUtil::removeAll(ArString(dir.c_str()));
    return 0;
}
