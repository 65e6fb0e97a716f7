// The inter-process queue between this process and ipcpeer processes.
#include "util/thread/ArIpcQueue.h"

#include "tests/util/core/ReportCapture.h"
#include "tests/util/thread/DeadHolder.h"
#include "tests/util/thread/IpcPeer.h"
#include "tests/util/thread/IpcTestDir.h"
#include "tests/util/thread/RecordingQueue.h"
#include "util/core/MessageIds.h"
#include "util/thread/ArProcessMutex.h"
#include "util/thread/ArShrMem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const int kOwnPid = static_cast<int>(getpid());

// Each test has a directory of its own. Queues and peers are locals of the test bodies, so they
// are gone before m_dir is destroyed with the fixture.
class ArIpcQueuePeerTest : public ::testing::Test {
protected:
    // The counter gives each peer its own error file, peer0.err, then peer1.err, so one peer's
    // reports are not mixed with another's.
    std::unique_ptr<IpcPeer> peer()
    {
        return std::make_unique<IpcPeer>(m_dir.root() + "/peer" + std::to_string(m_peers++) + ".err");
    }

    // Registers a peer under the name and starts its reader; its pid.
    int registerPeer(IpcPeer& p, const std::string& name, int type = 6, int subtype = 0,
                     const std::string& init = "-")
    {
        // register and start are separate commands; a test that has to look at a registered peer
        // before its reader runs sends them itself instead of calling this.
        const std::string answer = p.command("register " + name + " " + std::to_string(type) + " " +
                                             std::to_string(subtype) + " " + init);
        EXPECT_EQ(answer, "registered " + std::to_string(p.pid()));
        EXPECT_EQ(p.command("start"), "started 1");
        return p.pid();
    }

    // The line a peer prints for a received message. The length is worked out from the hex text,
    // two digits a byte: msg(42, 5, -6, "6869") is "msg 42 5 -6 2 6869", and "-" counts as 0
    // bytes.
    static std::string msg(int sender, int number, int value, const std::string& hex)
    {
        return "msg " + std::to_string(sender) + " " + std::to_string(number) + " " + std::to_string(value) +
               " " + std::to_string(hex == "-" ? 0 : hex.size() / 2) + " " + hex;
    }

    static std::string nextMessage(IpcPeer& p)
    {
        std::string line;
        p.nextMessage(line);
        return line;
    }

    IpcTestDir m_dir;
    int m_peers = 0;
};

TEST_F(ArIpcQueuePeerTest, RegistrationShowsThePeersRecordNewestFirst)
{
    RecordingQueue self(u"tester");
    const int64_t before = std::time(nullptr);
    auto a = peer();
    const int pidA = registerPeer(*a, "alpha", 7, 3, "0a0b");
    auto b = peer();
    const int pidB = registerPeer(*b, "beta", 8);
    const auto snapshot = self.snapshot();
    // Newest first puts beta at 0, alpha at 1 and this process, which registered before both, at
    // 2.
    ASSERT_EQ(snapshot.processes.size(), 3u);
    const auto& newest = snapshot.processes[0].record;
    EXPECT_EQ(newest.pid, pidB);
    EXPECT_STREQ(newest.name.c_str(), "beta");
    const auto& rec = snapshot.processes[1].record;
    EXPECT_EQ(rec.state, 1);
    EXPECT_EQ(rec.type, 7);
    EXPECT_EQ(rec.subtype, 3);
    EXPECT_EQ(rec.pid, pidA);
    EXPECT_STREQ(rec.name.c_str(), "alpha");
    EXPECT_GE(rec.startTime, before);
    EXPECT_LE(rec.startTime, std::time(nullptr));
    EXPECT_EQ(snapshot.processes[1].initData, (std::vector<uint8_t>{0x0a, 0x0b}));
    EXPECT_EQ(snapshot.processes[2].record.pid, kOwnPid);
    EXPECT_EQ(self.getProcessName(pidA), ArString(u"alpha"));
    EXPECT_EQ(a->command("state " + std::to_string(kOwnPid)), "state 1");
}

TEST_F(ArIpcQueuePeerTest, MessagesTravelBothWaysByEveryAddress)
{
    RecordingQueue self(u"tester");
    ASSERT_TRUE(self.start());
    auto p = peer();
    const int pid = registerPeer(*p, "alpha", 7);

    std::string big;
    std::string bigHex;
    for (int i = 0; i < 1000; ++i) {
        // The bytes run 3, 10, 17 and so on modulo 256; as 7 is odd, every byte value turns up
        // within 256 steps, zero included, so a payload handled as a C string would come out
        // short.
        big += static_cast<char>(i * 7 + 3);
        static const char digits[] = "0123456789abcdef";
        // Without the cast a char above 127 may be negative, and the shift would then give a
        // negative index. Byte 0xab gives 'a' and then 'b'.
        bigHex += digits[(static_cast<unsigned char>(big.back())) >> 4];
        bigHex += digits[static_cast<unsigned char>(big.back()) & 15];
    }
    // To the peer: by pid (with and without payload), by name in another case, by type.
    EXPECT_TRUE(self.sendToPid(pid, 5, -6, "hi", 2));
    EXPECT_EQ(nextMessage(*p), msg(kOwnPid, 5, -6, "6869"));
    EXPECT_TRUE(self.sendToPid(pid, 8, 0, nullptr, 0));
    EXPECT_EQ(nextMessage(*p), msg(kOwnPid, 8, 0, "-"));
    EXPECT_TRUE(self.sendToPid(pid, 9, 1, big.data(), static_cast<int>(big.size())));
    EXPECT_EQ(nextMessage(*p), msg(kOwnPid, 9, 1, bigHex));
    EXPECT_TRUE(self.sendToName(u"ALPHA", 10, 0, nullptr, 0));
    EXPECT_EQ(nextMessage(*p), msg(kOwnPid, 10, 0, "-"));
    EXPECT_EQ(self.sendToType(7, 11, 0, nullptr, 0), 1);
    EXPECT_EQ(nextMessage(*p), msg(kOwnPid, 11, 0, "-"));
    // Two recipients: the peer and this process itself. The own copy is the first message in this
    // queue, which is got[0] below.
    EXPECT_EQ(self.broadcast(12, 0, "x", 1), 2);
    EXPECT_EQ(nextMessage(*p), msg(kOwnPid, 12, 0, "78"));

    // From the peer.
    EXPECT_EQ(p->command("send pid " + std::to_string(kOwnPid) + " 20 21 abcdef"), "sent 1");
    EXPECT_EQ(p->command("send name TESTER 22 0 -"), "sent 1");
    EXPECT_EQ(p->command("send type 6 23 0 -"), "sent 1");
    EXPECT_EQ(p->command("send all 24 0 " + bigHex), "sent 2");
    EXPECT_EQ(nextMessage(*p), msg(pid, 24, 0, bigHex)) << "broadcast reaches the sender too";
    // Five are due: the own broadcast 12, then 20, 22, 23 and 24 from the peer.
    const auto got = self.waitFor(5);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].number, 12);
    EXPECT_EQ(got[1].number, 20);
    EXPECT_EQ(got[1].value, 21);
    EXPECT_EQ(got[1].payload, "\xab\xcd\xef");
    EXPECT_EQ(got[1].sender, pid);
    EXPECT_EQ(got[2].number, 22);
    EXPECT_EQ(got[3].number, 23);
    EXPECT_EQ(got[4].payload, big);
    EXPECT_TRUE(got[3].nullPayload);

    // Message 0 is answered with message 0, as the server root does.
    EXPECT_TRUE(self.sendToPid(pid, 0, 5, nullptr, 0));
    EXPECT_EQ(nextMessage(*p), msg(kOwnPid, 0, 5, "-"));
    // waitFor counts from the start of the queue, so the list holds the earlier five and the
    // answer is at index 5. The answer's value 0 differs from the 5 that was sent, which rules out
    // a mere echo.
    const auto answered = self.waitFor(6);
    ASSERT_EQ(answered.size(), 6u);
    EXPECT_EQ(answered[5].number, 0);
    EXPECT_EQ(answered[5].sender, pid);
    EXPECT_EQ(answered[5].value, 0);
    EXPECT_TRUE(self.segment().validate());
    EXPECT_EQ(p->command("validate"), "valid 1");
}

TEST_F(ArIpcQueuePeerTest, DurableMessagesWaitForAPeerOfThatName)
{
    RecordingQueue self(u"tester");
    ASSERT_TRUE(self.sendToName(u"beta", 1, 10, "one", 3));
    ASSERT_TRUE(self.sendToName(u"Beta", 2, 20, nullptr, 0));
    ASSERT_TRUE(self.sendToName(u"beta", 3, 30, "three", 5));
    auto p = peer();
    EXPECT_EQ(p->command("register BETA 6 0"), "registered " + std::to_string(p->pid()));
    EXPECT_TRUE(p->quietFor(100)) << "durable messages wait for start";
    EXPECT_EQ(p->command("start"), "started 1");
    EXPECT_EQ(nextMessage(*p), msg(kOwnPid, 1, 10, "6f6e65"));
    EXPECT_EQ(nextMessage(*p), msg(kOwnPid, 2, 20, "-"));
    EXPECT_EQ(nextMessage(*p), msg(kOwnPid, 3, 30, "7468726565"));
    EXPECT_TRUE(self.snapshot().durable.empty());

    // Each process applies its own limit: 100 by default, none with -1.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(p->command("send name absent 1 " + std::to_string(i) + " -"), "sent 1") << i;
    EXPECT_EQ(p->command("send name ABSENT 1 100 -"), "sent 0") << "the 101st";
    auto unlimited = peer();
    EXPECT_EQ(unlimited->command("limit -1"), "limit -1");
    EXPECT_EQ(unlimited->command("register gamma 6 0"), "registered " + std::to_string(unlimited->pid()));
    for (int i = 0; i < 150; ++i)
        ASSERT_EQ(unlimited->command("send name absent 2 " + std::to_string(i) + " -"), "sent 1") << i;
    const auto snapshot = self.snapshot();
    ASSERT_EQ(snapshot.durable.size(), 1u);
    // The peer without a limit adds its 150 to the 100 already there, although the record is then
    // past the other peer's limit.
    EXPECT_EQ(snapshot.durable[0].count, 250);
}

TEST_F(ArIpcQueuePeerTest, APeerKilledHoldingALockLeavesItUsable)
{
    struct Case {
        const char* lock;
        const char* what;
    } cases[] = {
        {"shared_lock", "a process mutex"},
        {"__QRV___mtx", "the queue lock"},
        {"__QRV___shm_mtx", "the allocator lock"},
    };
    RecordingQueue self(u"tester");
    ASSERT_TRUE(self.start());
    ArProcessMutex shared(u"shared_lock", -1);
    // Counts over all cases, because waitFor returns everything received since the start: the
    // third case waits for 3.
    int messages = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReportCapture capture;
        auto victim = peer();
        const int pid = registerPeer(*victim, "victim");
        // The answer has to arrive before the kill; otherwise the victim might die without owning
        // the lock.
        ASSERT_EQ(victim->command(std::string("hold ") + c.lock), std::string("held ") + c.lock);
        victim->kill();
        // Only the plain mutex is locked by hand here. The other two are met by the send below,
        // which takes them on its way.
        if (std::string(c.lock) == "shared_lock") {
            shared.lock();
            EXPECT_TRUE(shared.takeAbandoned());
            shared.unlock();
        }
        // The next queue operation takes the queue lock and allocates.
        ASSERT_TRUE(self.sendToPid(kOwnPid, 1, messages, nullptr, 0));
        ++messages;
        EXPECT_EQ(self.waitFor(messages).size(), size_t(messages));
        EXPECT_EQ(abandonedWarnings(capture), 1) << "the abandoned warning";
        std::string problem;
        EXPECT_TRUE(self.segment().validate(&problem)) << problem;
        // A killed process cannot unregister, so its record still reads as active until next
        // registers and the sweep removes it.
        EXPECT_EQ(self.getState(pid), 1) << "the dead record stays until the next registration";
        auto next = peer();
        registerPeer(*next, "next");
        EXPECT_EQ(self.getState(pid), 0) << "swept at registration";
        // The peer exits instead of answering, so the answer is empty. wait gives the raw wait
        // status, and 0 there means a normal exit with code 0.
        EXPECT_EQ(next->command("exit 0"), "");
        EXPECT_EQ(next->wait(), 0);
    }
    EXPECT_EQ(self.snapshot().processes.size(), 1u);
}

TEST_F(ArIpcQueuePeerTest, SegmentIsLaidOutAfreshOnceEveryProcessUnmappedIt)
{
    {
        // One peer is killed and cannot unregister, the other leaves a message for a name nobody
        // has. The scope ends both before the queue below maps the segment, and neither trace may
        // be seen there.
        auto killed = peer();
        registerPeer(*killed, "killed");
        auto leaving = peer();
        registerPeer(*leaving, "leaving");
        ASSERT_EQ(leaving->command("send name nobody 1 0 -"), "sent 1");
        killed->kill();
        leaving->command("exit 0");
        EXPECT_EQ(leaving->wait(), 0);
    }
    RecordingQueue self(u"tester");
    EXPECT_TRUE(self.segment().wasCreated());
    const auto snapshot = self.snapshot();
    ASSERT_EQ(snapshot.processes.size(), 1u);
    EXPECT_TRUE(snapshot.durable.empty());
}

TEST_F(ArIpcQueuePeerTest, ObjectsLiveInAPrivateDirectory)
{
    auto p = peer();
    registerPeer(*p, "alpha");
    struct stat st {};
    // lstat looks at a link itself, so a symbolic link would not pass for the directory, nor for a
    // regular file below. The mask 07777 also covers the setuid, setgid and sticky bits.
    ASSERT_EQ(::lstat(m_dir.dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    DIR* dir = ::opendir(m_dir.dir().c_str());
    ASSERT_NE(dir, nullptr);
    std::vector<std::string> files;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        files.push_back(name);
        ASSERT_EQ(::lstat((m_dir.dir() + "/" + name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }
    ::closedir(dir);
    // Two of the names carry the peer's pid: with pid 42 they are __QRV___mtx.42.mtx and
    // __QRV___cnd.42.evt. Further files in the directory are allowed.
    const std::string pid = std::to_string(p->pid());
    for (const std::string& expected :
         std::vector<std::string>{"__QRV___shm_mem.mem", "__QRV___shm_mtx.mtx", "__QRV___mtx.mtx",
                                  "__QRV___mtx." + pid + ".mtx", "__QRV___cnd." + pid + ".evt"})
        EXPECT_NE(std::find(files.begin(), files.end(), expected), files.end()) << expected;
}

TEST_F(ArIpcQueuePeerTest, AnUnsafeDirectoryEndsThePeerWithExitCode100)
{
    const bool root = geteuid() == 0;
    // Giving a directory to another owner needs root, so the second variant is left out for other
    // users.
    for (int variant = 0; variant < (root ? 2 : 1); ++variant) {
        SCOPED_TRACE(variant == 0 ? "mode 0777" : "another owner");
        // Made anew in each pass, so the second variant has mode 0700 and differs in its owner
        // alone.
        ArFileUtil::removeAll(ArString(m_dir.dir().c_str()));
        ASSERT_EQ(::mkdir(m_dir.dir().c_str(), 0700), 0);
        // chmod, because the mode given to mkdir is cut by the umask: 0777 under 022 would become
        // 0755.
        if (variant == 0)
            ASSERT_EQ(::chmod(m_dir.dir().c_str(), 0777), 0);
        else
            ASSERT_EQ(::chown(m_dir.dir().c_str(), 12345, 12345), 0);
        auto p = peer();
        EXPECT_EQ(p->command("register alpha 6 0"), "");
        const int status = p->wait();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 100);
        EXPECT_NE(p->reports().find("event 0xC00004CC"), std::string::npos) << p->reports();
    }
}

} // namespace
