/*
 * Checks the file side of a log in temporary folders: opening with retries, writing buffers, the
 * header and end lines, and two ways to make room for a new file. rotateNumbered moves on to the
 * next higher number and removes an old file, while rotateRenaming shifts the files up so that the
 * current one keeps number 0. A global path and a sink hook let the open test create the folder in
 * the middle of a retry.
 */
#include "util/logsvc/QrvLogFiles.h"

#include "tests/util/core/ConfigTestFolder.h"
#include "tests/util/log/LoggerFixture.h"
#include "util/core/MessageIds.h"
#include "util/logsvc/QrvLogFileName.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string u8(const ArString& s)
{
    return s.toUTF8().c_str();
}
std::string u8(const std::u16string& s)
{
    return ArString(s.c_str()).toUTF8().c_str();
}

std::set<std::string> listing(const ConfigTestFolder& dir)
{
    std::set<std::string> names;
    for (const auto& entry : boost::filesystem::directory_iterator(dir.root()))
        names.insert(entry.path().filename().string());
    return names;
}

// Creates the folder the open waits for once the first warning has been logged.
std::string g_folderToCreate;
// The path is cleared after use, so the writes that follow the first warning do nothing here.
void createFolderOnWarning()
{
    if (!g_folderToCreate.empty()) {
        ::mkdir(g_folderToCreate.c_str(), 0755);
        g_folderToCreate.clear();
    }
}

class QrvLogFilesTest : public LoggerTest {};

} // namespace

TEST_F(QrvLogFilesTest, OpenFailureWarnsAndRecovers)
{
    ConfigTestFolder dir;
    // O_CREAT makes the file but not its folder, so the missing "late" gives errno 2, ENOENT.
    const ArString path = dir.path("late/x.log");
    auto sink = ArPtr<CaptureSink>(new CaptureSink);
    addSink(sink);

    // No retries: the warning without " retrying", and nothing opened.
    EXPECT_EQ(QrvLogFiles::open(path, O_WRONLY | O_APPEND | O_CREAT, 0, 1), -1);
    // With retries, the folder appears after the first warning and the open recovers.
    g_folderToCreate = dir.at("late");
    sink->onWrite = &createFolderOnWarning;
    const int fd = QrvLogFiles::open(path, O_WRONLY | O_APPEND | O_CREAT, 3, 1);
    ASSERT_GE(fd, 0);
    ::close(fd);
    struct stat st {};
    ASSERT_EQ(::stat(dir.at("late/x.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0007, 0u); // never world-readable

    const auto writes = sink->writes();
    // One warning comes from the call without retries, then a warning and a recovery from the
    // second call, which needs just one of its three retries.
    ASSERT_EQ(writes.size(), 3u);
    const std::string p = dir.at("late/x.log");
    EXPECT_EQ(u8(writes[0].text), "Failed to open log file " + p + " errno=2");
    EXPECT_EQ(u8(writes[1].text), "Failed to open log file " + p + " errno=2 retrying");
    EXPECT_EQ(u8(writes[2].text), "Recovered log " + p);
    for (const auto& w : writes)
        EXPECT_EQ(w.level, 2);
    EXPECT_TRUE(systemLog.records().empty()); // warnings of the log itself stay out of the system log
}

TEST(QrvLogFiles, WriteAllAndHeaderLines)
{
    ConfigTestFolder dir;
    const int fd = ::open(dir.at("h.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // The version line keeps the terminator of its first call, so a test in the same process that
    // asked for it earlier with "\n" would change the result here.
    const ArString crlf(u"\r\n");
    std::string bytes = QrvLogFiles::versionLine(crlf).toUTF8().c_str();
    bytes += QrvLogFiles::softwareLine(crlf).toUTF8().c_str();
    bytes +=
        QrvLogFiles::startDateLine(ArString(u"2024-03-01"), ArString(u"10:00:00"), crlf).toUTF8().c_str();
    bytes += QrvLogFiles::endDateLine(ArString(u"2024-03-01"), ArString(u"11:00:00"), crlf).toUTF8().c_str();
    EXPECT_TRUE(QrvLogFiles::writeAll(fd, bytes));
    ::close(fd);
    EXPECT_FALSE(QrvLogFiles::writeAll(-1, "x"));
    const std::string text = dir.read("h.log");
    EXPECT_TRUE(std::regex_match(
        text, std::regex("#Version: 1\\.0\r\n"
                         "#Software: Norvex Media Server [0-9]+\\.[0-9]+\\.[0-9]+ \\S+ x64\r\n"
                         "#Start-Date: 2024-03-01 10:00:00\r\n"
                         "#End-Date: 2024-03-01 11:00:00\r\n")))
        << text;
    // Built once: a later terminator does not change them.
    EXPECT_EQ(u8(QrvLogFiles::versionLine(ArString(u"\n"))), "#Version: 1.0\r\n");
}

// From sequence 7 with a history of 5 the new number is 8, 03 to 07 stay, and 8 - 5 - 1 = 2 is the
// one file deleted; 00 and 01 remain. The path is returned without creating the file, hence 8 - 1
// = 7 entries. From 3 the number to delete would be -2, so nothing goes, and the returned 04
// already exists.
TEST(QrvLogFiles, RotateNumbered)
{
    ConfigTestFolder dir;
    QrvLogFileName name;
    ASSERT_TRUE(name.parse(ArString(u"app.[NN].log")));
    for (int i = 0; i <= 7; ++i)
        dir.write("app.0" + std::to_string(i) + ".log", "x");
    int sequence = 7;
    EXPECT_EQ(u8(QrvLogFiles::rotateNumbered(dir.folder(), name, ArTime::now(), 5, sequence)),
              dir.at("app.08.log"));
    EXPECT_EQ(sequence, 8);
    EXPECT_EQ(listing(dir).count("app.02.log"), 0u);
    EXPECT_EQ(listing(dir).size(), 7u);

    sequence = 3;
    EXPECT_EQ(u8(QrvLogFiles::rotateNumbered(dir.folder(), name, ArTime::now(), 5, sequence)),
              dir.at("app.04.log"));
    EXPECT_EQ(sequence, 4);
    EXPECT_EQ(listing(dir).size(), 7u); // nothing deleted
}

// Files move up by one and the one at the history limit, 05, is dropped, which leaves number 0
// free. The contents prove the order: moving has to start at the highest number, because a rename
// replaces its target and 00 would otherwise overwrite 01 before that had moved.
TEST(QrvLogFiles, RotateRenaming)
{
    ConfigTestFolder dir;
    QrvLogFileName name;
    ASSERT_TRUE(name.parse(ArString(u"app.[NN].log")));
    for (int i = 0; i <= 5; ++i)
        dir.write("app.0" + std::to_string(i) + ".log", std::to_string(i));
    ArString path;
    EXPECT_TRUE(QrvLogFiles::rotateRenaming(dir.folder(), name, ArTime::now(), 5, path));
    EXPECT_EQ(u8(path), dir.at("app.00.log"));
    EXPECT_EQ(listing(dir),
              (std::set<std::string>{"app.01.log", "app.02.log", "app.03.log", "app.04.log", "app.05.log"}));
    EXPECT_EQ(dir.read("app.01.log"), "0");
    EXPECT_EQ(dir.read("app.05.log"), "4"); // the oldest is gone

    // History 0: the current file is started afresh.
    EXPECT_TRUE(QrvLogFiles::rotateRenaming(dir.folder(), name, ArTime::now(), 0, path));
    EXPECT_EQ(u8(path), dir.at("app.00.log"));

    // Number 0 that could not be renamed (a folder sits at number 1) is kept, not destroyed.
    ConfigTestFolder kept;
    kept.write("app.00.log", "current");
    // With a history of 1, number 0 must go to number 1, but a file cannot be renamed over a
    // folder, so the call returns false.
    ASSERT_EQ(::mkdir(kept.at("app.01.log").c_str(), 0755), 0);
    kept.write("app.01.log/inside", "y"); // a non-empty folder cannot be deleted
    EXPECT_FALSE(QrvLogFiles::rotateRenaming(kept.folder(), name, ArTime::now(), 1, path));
    EXPECT_EQ(kept.read("app.00.log"), "current");
}
