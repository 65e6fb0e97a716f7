/*
 * Checks the text file that holds a log's rotation state: its exact bytes, its mode, and what is
 * made of missing, partial, refused or oversized contents. write() puts out next rotation,
 * pattern, current name, date key and sequence, one per line, and read() takes them back in that
 * order. Contents that are refused leave zeros and empty texts, not a half-filled state.
 */
#include "util/logsvc/QrvLogState.h"

#include "tests/util/core/ConfigTestFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

std::string u8(const ArString& s)
{
    return s.toUTF8().c_str();
}

} // namespace

TEST(QrvLogState, RoundTripInTheFile)
{
    ConfigTestFolder dir;
    QrvLogState state;
    state.nextRotation = 1709251200.5;
    state.pattern = u"access.[YYYYMMDDNN].log";
    state.currentName = u"access.2024030103.log";
    state.dateKey = u"access.20240301--.log";
    state.sequence = 3;
    ASSERT_TRUE(state.write(dir.path("access.rot")));
    EXPECT_EQ(
        dir.read("access.rot"),
        "1709251200.500000\naccess.[YYYYMMDDNN].log\naccess.2024030103.log\naccess.20240301--.log\n3\n");
    struct stat st {};
    ASSERT_EQ(::stat(dir.at("access.rot").c_str(), &st), 0);
    EXPECT_EQ(
        st.st_mode & 0777, 0640u & ~[] {
            // umask() can be read only by setting it, so the old value is put back at once. With a
            // mask of 022 the file has mode 0640, with 077 it has 0600.
            mode_t m = umask(0);
            umask(m);
            return m;
        }());

    QrvLogState back;
    ASSERT_TRUE(back.read(dir.path("access.rot")));
    EXPECT_EQ(back.nextRotation, 1709251200.5);
    EXPECT_EQ(u8(back.pattern), u8(state.pattern));
    EXPECT_EQ(u8(back.currentName), u8(state.currentName));
    EXPECT_EQ(u8(back.dateKey), u8(state.dateKey));
    EXPECT_EQ(back.sequence, 3);
}

TEST(QrvLogState, MissingFileIsCreatedEmpty)
{
    ConfigTestFolder dir;
    QrvLogState state;
    // This leftover value shows that read() resets the state even when there is no file.
    state.sequence = 9;
    EXPECT_FALSE(state.read(dir.path("x.rot")));
    EXPECT_EQ(state.sequence, 0);
    EXPECT_TRUE(state.pattern.isEmpty());
    EXPECT_EQ(dir.read("x.rot"), "");
}

TEST(QrvLogState, DecodeCases)
{
    struct Case {
        std::string bytes;
        bool present;
        double next;
        const char* pattern;
        const char* current;
        int sequence;
    } cases[] = {
        {"12.5\r\np.[NN].log\r\np.04.log\r\np.--.log\r\n4\r\n", true, 12.5, "p.[NN].log", "p.04.log", 4},
        {"12\n\n\np.[NN].log\n", true, 12, "p.[NN].log", "", 0}, // partial, empty lines skipped
        {"", false, 0, "", "", 0},
        {"\n\n", false, 0, "", "", 0},
        {"1\np\n../x\nk\n2\n", false, 0, "", "", 0}, // would lead out of the folder
        {"1\np\n/etc/x\nk\n2\n", false, 0, "", "", 0},
        {"1\np\na..b.log\nk\n2\n", true, 1, "p", "a..b.log", 2},
    };
    for (const Case& c : cases) {
        QrvLogState state;
        EXPECT_EQ(state.decode(c.bytes.data(), c.bytes.size()), c.present) << c.bytes;
        EXPECT_EQ(state.nextRotation, c.next) << c.bytes;
        EXPECT_EQ(u8(state.pattern), c.pattern) << c.bytes;
        EXPECT_EQ(u8(state.currentName), c.current) << c.bytes;
        EXPECT_EQ(state.sequence, c.sequence) << c.bytes;
    }
}

TEST(QrvLogState, ReadsNoMoreThan4095Bytes)
{
    ConfigTestFolder dir;
    // The current name line runs past byte 4095: what lies beyond is never seen.
    std::string bytes = "5\np\n" + std::string(4095 - 4 - 1, 'n') + "\nKEY\n7\n";
    dir.write("big.rot", bytes);
    QrvLogState state;
    ASSERT_TRUE(state.read(dir.path("big.rot")));
    // "5\np\n" takes 4 bytes, the name 4090 and its newline 1, which makes 4095. The name is
    // therefore whole, and KEY starts just beyond what is read.
    EXPECT_EQ(state.currentName.length(), 4095 - 4 - 1);
    EXPECT_TRUE(state.dateKey.isEmpty());
    EXPECT_EQ(state.sequence, 0);
}
