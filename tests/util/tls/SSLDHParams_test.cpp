// The Diffie-Hellman sets: files read, missing ones made whole, bad ones kept, waiters all
// released, a stop that aborts a generation, and two processes making the same file.
#include "util/tls/SSLDHParams.h"

#include "tests/util/core/ReportCapture.h"
#include "tests/util/tls/TlsFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

// Exercises SSLDHParams on real folders: each test copies some of the three parameter files into a
// fresh folder, builds an object on it, calls start and reads sets back through get, judging them
// by bit size. The generation and abort counters are static and run on from test to test, so tests
// note a value first and compare differences. What is left on disk is then checked by listing the
// folder or by asking the openssl tool. The last test uses separate child processes in place of an
// object of its own.
extern char** environ;

namespace {

using tlstest::TempFolder;

// Names starting with a dot are skipped, which drops "." and ".." too. A leftover such as
// dh512.pem.tmp123 does show, so comparing the whole list also proves that no temporary file
// remains. A folder that cannot be opened gives an empty list.
std::vector<std::string> filesIn(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                names.emplace_back(e->d_name);
        ::closedir(d);
    }
    // readdir promises no order. Sorting is by text, so dh1024.pem and dh2048.pem come before
    // dh512.pem in the expected lists.
    std::sort(names.begin(), names.end());
    return names;
}

bool opensslAccepts(const std::string& path)
{
    return tlstest::run("openssl dhparam -in '" + path + "' -check -noout >/dev/null 2>&1") == 0;
}

class SSLDHParamsTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its fixture
    // files.
    void SetUp() override { ASSERT_FALSE(tlstest::folder().empty()) << "the openssl tool made no fixtures"; }
    tlstest::IpcDirScope m_ipc;
    TempFolder m_dir{"tlsdh"};
};

TEST_F(SSLDHParamsTest, AllFilesPresentNothingIsGenerated)
{
    ASSERT_TRUE(tlstest::copyFiles(m_dir.path(), {"dh512.pem", "dh1024.pem", "dh2048.pem"}));
    const int before = SSLDHParams::generationCountForTests();
    SSLDHParams params{ArString(m_dir.path().c_str())};
    params.start(false);
    EXPECT_EQ(512, SSLDHParams::bitsOf(params.get(512)));
    EXPECT_EQ(1024, SSLDHParams::bitsOf(params.get(1024)));
    // Only 512 and 1024 have sets of their own; 768 is not rounded up to 1024, and 4096 and 0 also
    // end at 2048.
    for (int bits : {2048, 768, 4096, 0})
        EXPECT_EQ(2048, SSLDHParams::bitsOf(params.get(bits))) << bits;
    EXPECT_EQ(before, SSLDHParams::generationCountForTests());
}

TEST_F(SSLDHParamsTest, MissingFileIsGeneratedWholeAndGarbageStays)
{
    ASSERT_TRUE(tlstest::copyFiles(m_dir.path(), {"dh1024.pem", "dh2048.pem"}));
    const int before = SSLDHParams::generationCountForTests();
    {
        // The inner block destroys the object before the counter and the folder are looked at.
        SSLDHParams params{ArString(m_dir.path().c_str())};
        params.start(true);
        EXPECT_EQ(512, SSLDHParams::bitsOf(params.get(512)));
    }
    EXPECT_EQ(before + 1, SSLDHParams::generationCountForTests());
    EXPECT_TRUE(opensslAccepts(m_dir / "dh512.pem"));
    EXPECT_EQ((std::vector<std::string>{"dh1024.pem", "dh2048.pem", "dh512.pem"}), filesIn(m_dir.path()));

    // Now a garbage file: a set is generated in memory and the file is left as it was.
    tlstest::writeFile(m_dir / "dh512.pem", "garbage");
    {
        SSLDHParams params{ArString(m_dir.path().c_str())};
        params.start(true);
        EXPECT_EQ(512, SSLDHParams::bitsOf(params.get(512)));
    }
    EXPECT_EQ(before + 2, SSLDHParams::generationCountForTests());
    EXPECT_EQ("garbage", tlstest::readFile(m_dir / "dh512.pem"));
}

TEST_F(SSLDHParamsTest, UnwritableFolderTracesAndStillUsesTheSet)
{
    ASSERT_TRUE(tlstest::copyFiles(m_dir.path(), {"dh1024.pem", "dh2048.pem"}));
    // A read-only folder stops everyone but root; the name of the file written first stops
    // root as well.
    ::mkdir((m_dir.path() + "/dh512.pem.tmp" + std::to_string(::getpid())).c_str(), 0700);
    ::chmod(m_dir.path().c_str(), 0555);
    tlstest::TraceLevel level(4);
    ReportCapture capture;
    SSLDHParams params{ArString(m_dir.path().c_str())};
    params.start(true);
    // The traces are read right after this get, so the failed write must be traced no later than
    // the set is handed out.
    EXPECT_EQ(512, SSLDHParams::bitsOf(params.get(512)));
    EXPECT_EQ(0u, capture.checkCount());
    bool traced = false;
    // rfind with position 0 can match only at the start, so this is a prefix test and whatever
    // follows the path is left open.
    for (const std::u16string& t : capture.traces())
        traced = traced || t.rfind(u"Could not write " + std::u16string(ArString((m_dir / "dh512.pem").c_str()).c_str()), 0) == 0;
    EXPECT_TRUE(traced);
    ::chmod(m_dir.path().c_str(), 0755);
    EXPECT_NE(0, ::access((m_dir / "dh512.pem").c_str(), F_OK));
}

TEST_F(SSLDHParamsTest, EveryWaiterIsReleased)
{
    ASSERT_TRUE(tlstest::copyFiles(m_dir.path(), {"dh512.pem", "dh1024.pem", "dh2048.pem"}));
    SSLDHParams params{ArString(m_dir.path().c_str())};
    constexpr int kWaiters = 8;
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one writes its own element without a lock; -1 marks
    // a thread that never stored a result.
    std::vector<int> bits(kWaiters, -1);
    for (int i = 0; i < kWaiters; ++i)
        threads.emplace_back([&, i] { bits[i] = SSLDHParams::bitsOf(params.get(i % 2 ? 512 : 2048)); });
    // All of them wait before the sets exist.
    for (int round = 0; round < 1000 && params.waitingForTests() < kWaiters; ++round)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Must not be an ASSERT: returning here would destroy joinable threads, which ends the
    // process, and start would never release them.
    EXPECT_EQ(kWaiters, params.waitingForTests());
    params.start(false);
    for (std::thread& t : threads)
        t.join();
    for (int i = 0; i < kWaiters; ++i)
        EXPECT_EQ(i % 2 ? 512 : 2048, bits[i]);
    EXPECT_EQ(0, params.waitingForTests());
}

TEST_F(SSLDHParamsTest, DestructionAbortsARunningGeneration)
{
    ASSERT_TRUE(tlstest::copyFiles(m_dir.path(), {"dh512.pem", "dh1024.pem"}));
    const int generations = SSLDHParams::generationCountForTests();
    const int aborted = SSLDHParams::abortedCountForTests();
    {
        SSLDHParams params{ArString(m_dir.path().c_str())};
        params.start(false);
        // The 2048-bit generation (minutes if let run) has begun...
        for (int round = 0; round < 1000 && SSLDHParams::generationCountForTests() == generations; ++round)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Without a generation under way the destructor would have nothing to abort, and the count
        // below would mean nothing.
        ASSERT_EQ(generations + 1, SSLDHParams::generationCountForTests());
    } // ...and the destructor stops it.
    EXPECT_EQ(aborted + 1, SSLDHParams::abortedCountForTests());
    EXPECT_EQ((std::vector<std::string>{"dh1024.pem", "dh512.pem"}), filesIn(m_dir.path()));
}

TEST_F(SSLDHParamsTest, TwoProcessesMakeOneCompleteFile)
{
    ASSERT_TRUE(tlstest::copyFiles(m_dir.path(), {"dh1024.pem", "dh2048.pem"}));
    // The children's output goes to a second folder, so that it stays out of the final listing of
    // m_dir.
    TempFolder outs{"tlsdhout"};
    std::vector<pid_t> pids;
    for (int i = 0; i < 2; ++i) {
        const std::string out = outs.path() + "/out" + std::to_string(i);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        char* argv[] = {const_cast<char*>(AR_DH_PEER), const_cast<char*>(m_dir.path().c_str()), nullptr};
        pid_t pid = 0;
        // Both children are spawned before either is waited for, so their runs can overlap.
        // posix_spawn returns the error number itself, hence the comparison with 0.
        ASSERT_EQ(0, ::posix_spawn(&pid, AR_DH_PEER, &actions, nullptr, argv, environ));
        posix_spawn_file_actions_destroy(&actions);
        pids.push_back(pid);
    }
    for (size_t i = 0; i < pids.size(); ++i) {
        int status = 0;
        ASSERT_EQ(pids[i], ::waitpid(pids[i], &status, 0));
        // A child killed by a signal fails the first half; its exit status means something only
        // after a normal exit.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ("bits 512 1024 2048\n", tlstest::readFile(outs.path() + "/out" + std::to_string(i)));
    }
    EXPECT_TRUE(opensslAccepts(m_dir / "dh512.pem"));
    EXPECT_EQ((std::vector<std::string>{"dh1024.pem", "dh2048.pem", "dh512.pem"}), filesIn(m_dir.path()));
}

} // namespace
