// The segment's bytes, read by an outside decoder (tools/ipcdump.py, written from the format
// alone), against what the allocator and the queue report of the same live segment.
#include "util/thread/ArIpcLayout.h"

#include "tests/util/thread/IpcPeer.h"
#include "tests/util/thread/IpcTestDir.h"
#include "tests/util/thread/RecordingQueue.h"
#include "util/thread/ArShrMem.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>

namespace {

// An empty vector becomes "-", so the field still shows as a word of its own; otherwise each byte
// gives two lowercase digits, as {0xff, 0x00} gives "ff00".
std::string hex(const std::vector<uint8_t>& bytes)
{
    if (bytes.empty())
        return "-";
    std::string out;
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

// The decoder's line format, from the C++ side's own view.
std::string describe(ArIpcQueue& queue)
{
    std::ostringstream out;
    // The layout and the snapshot are taken one after the other, so the text is coherent only
    // while nobody changes the segment in between, which holds for a caller without running
    // readers.
    const ArShrMem::Layout layout = queue.segment().layout();
    // highestBin is an offset, turned into an index by taking off kBinHeads and dividing by 16
    // bytes a bin: kBinHeads + 48 prints as 3.
    out << "header mark=" << int(layout.mark) << " top=" << layout.top
        << " highest=" << (layout.highestBin - aripc::kBinHeads) / 16 << " user=" << layout.userAreaOffset
        << "\n";
    for (const auto& b : layout.blocks) {
        out << "block " << b.offset << " " << b.size << " ";
        // A tag that is neither of the two known ones is printed in hex; std::dec follows because
        // std::hex sticks to the stream and would change the numbers after it.
        if (b.tag == aripc::kTagUsed)
            out << "used\n";
        else if (b.tag == aripc::kTagFree)
            out << "free\n";
        else
            out << "0x" << std::hex << b.tag << std::dec << "\n";
    }
    for (size_t i = 0; i < layout.bins.size(); ++i) {
        if (layout.bins[i].empty())
            continue;
        out << "bin " << i;
        for (uint64_t b : layout.bins[i])
            out << " " << b;
        out << "\n";
    }
    auto message = [&](const ArIpcQueue::Message& m) {
        out << "  msg sender=" << m.sender << " number=" << m.number << " value=" << m.value
            << " payload=" << hex(m.payload) << "\n";
    };
    const ArIpcQueue::Snapshot snapshot = queue.snapshot();
    for (const auto& p : snapshot.processes) {
        out << "process pid=" << p.record.pid << " state=" << p.record.state << " type=" << p.record.type
            << " subtype=" << p.record.subtype << " name=" << p.record.name.c_str()
            << " start=" << p.record.startTime << " init=" << hex(p.initData) << "\n";
        for (const auto& m : p.inbox)
            message(m);
    }
    for (const auto& d : snapshot.durable) {
        out << "durable name=" << d.name.c_str() << " count=" << d.count << "\n";
        for (const auto& m : d.messages)
            message(m);
    }
    return out.str();
}

// Runs the decoder on the file; its exit status and output.
std::pair<int, std::string> decode(const std::string& path)
{
    // O_CLOEXEC keeps both pipe ends out of the decoder; the copy that dup2 makes on descriptor 1
    // does not carry the flag and survives the exec.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return {-1, ""};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string script = std::string(AR_SOURCE_DIR) + "/tools/ipcdump.py";
    char* argv[] = {const_cast<char*>("python3"), const_cast<char*>(script.c_str()),
                    const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    // Debian's interpreter: the one first on PATH may lack Debian's modules.
    const int rc = ::posix_spawn(&pid, "/usr/bin/python3", &actions, nullptr, argv, environ);
    // The parent's write end is closed before the loop: while it stayed open, read would never
    // return 0 and the loop would not end.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    // The pipe is drained before waitpid, since a decoder blocked on a full pipe would never exit.
    while (rc == 0 && (n = ::read(out[0], buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    // After a failed spawn this stays -1, for which WIFEXITED is false, so the caller's assertion
    // stops there.
    int status = -1;
    if (rc == 0)
        ::waitpid(pid, &status, 0);
    return {status, text};
}

TEST(ArIpcLayout, AnOutsideDecoderReadsTheLiveSegmentAsTheQueueDoes)
{
    IpcTestDir dir;
    const char init[] = "init-data";
    // The length 9 leaves out the literal's terminating zero, so sizeof would be one too many.
    RecordingQueue self(u"tester", 6, 100, 102400, init, 9, 2);
    IpcPeer peer(dir.root() + "/peer.err");
    ASSERT_EQ(peer.command("register caf\xc3\xa9 7 1 ff00"), "registered " + std::to_string(peer.pid()));
    // Neither reader runs, so the inboxes keep what is sent.
    ASSERT_TRUE(self.sendToPid(peer.pid(), 1, -2, "abc", 3));
    ASSERT_TRUE(self.sendToPid(peer.pid(), 3, 4, nullptr, 0));
    ASSERT_EQ(peer.command("send pid " + std::to_string(self.pid()) + " 5 6 0102030405"), "sent 1");
    ASSERT_TRUE(self.sendToName(u"later", 7, 8, "durable", 7));
    ASSERT_TRUE(self.sendToName(u"LATER", 9, 10, nullptr, 0));
    ASSERT_TRUE(self.sendToName(u"other", 11, 12, "x", 1));
    // A freed block in a bin, between blocks in use.
    void* const a = self.segment().allocate(300);
    void* const b = self.segment().allocate(8);
    self.segment().free(a);

    const std::string expected = describe(self);
    // Equal dumps prove little if both lack a section, so a bin and a message must be present
    // first.
    EXPECT_NE(expected.find("bin "), std::string::npos) << "the dump shows a bin";
    EXPECT_NE(expected.find("  msg sender="), std::string::npos);
    const auto [status, decoded] = decode(self.segment().filePath());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(decoded, expected);
    // b is held until both views are taken; freeing it earlier would change the blocks between
    // them.
    self.segment().free(b);
}

} // namespace
