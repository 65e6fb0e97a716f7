// The AMF fixture set in tests/fixtures/amf/: hand-built ones and vectors an independent
// encoder produced (tools/amf-vectors). Each file is one byte stream of top-level values:
//   <hex bytes>          "#" comments to the end of the line; "XX*N" is byte XX N times
//   value <typed dump>   the dump of the next value decoded (amftest::typed form)
//   reencode             our writer reproduces the bytes from the decoded values
// Every value must decode to its dump, with nothing left over and no failure logged.
#include "server/ArCSerializer.h"
#include "tests/server/AmfTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Fixture {
    std::string name;
    std::vector<uint8_t> bytes;
    std::vector<std::string> values;
    bool reencode = false;
};

// One hex line; "XX*N" repeats a byte.
bool parseHexLine(const std::string& line, std::vector<uint8_t>& out)
{
    const std::string text = line.substr(0, line.find('#'));
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ' || text[i] == '\t' || text[i] == '\r') {
            ++i;
            continue;
        }
        size_t end = text.find_first_of(" \t\r", i);
        if (end == std::string::npos)
            end = text.size();
        const std::string token = text.substr(i, end - i);
        i = end;
        const size_t star = token.find('*');
        const std::string byte = token.substr(0, star);
        if (byte.size() != 2 || !std::isxdigit(static_cast<unsigned char>(byte[0])) ||
            !std::isxdigit(static_cast<unsigned char>(byte[1])))
            return false;
        const uint8_t b = static_cast<uint8_t>(std::strtoul(byte.c_str(), nullptr, 16));
        size_t n = 1;
        if (star != std::string::npos) {
            char* stop = nullptr;
            n = std::strtoul(token.c_str() + star + 1, &stop, 10);
            if (*stop || n == 0)
                return false;
        }
        out.insert(out.end(), n, b);
    }
    return true;
}

std::vector<Fixture> loadFixtures()
{
    const std::filesystem::path folder = std::filesystem::path(AR_SOURCE_DIR) / "tests/fixtures/amf";
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".amf")
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::vector<Fixture> out;
    for (const auto& file : files) {
        Fixture f;
        f.name = file.filename().string();
        std::ifstream in(file, std::ios::binary);
        std::string line;
        int number = 0;
        while (std::getline(in, line)) {
            ++number;
            if (line.rfind("value ", 0) == 0)
                f.values.push_back(line.substr(6));
            else if (line == "reencode")
                f.reencode = true;
            else if (!parseHexLine(line, f.bytes))
                ADD_FAILURE() << f.name << ":" << number << ": not a fixture line: " << line;
        }
        out.push_back(std::move(f));
    }
    return out;
}

TEST(AmfFixtures, DecodeToTheirDumpsAndReencodeWhereOurWriterAgrees)
{
    const std::vector<Fixture> fixtures = loadFixtures();
    EXPECT_GE(fixtures.size(), 40u);
    size_t reencoded = 0;
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.name);
        ASSERT_FALSE(f.values.empty());
        ASSERT_FALSE(f.bytes.empty());
        ArCSerializer r(f.bytes.data(), static_cast<int>(f.bytes.size()), true);
        std::vector<ArValue> decoded(f.values.size());
        for (size_t i = 0; i < f.values.size(); ++i) {
            r.serializeValue(decoded[i]);
            EXPECT_EQ(amftest::typed(decoded[i]), f.values[i]) << "value " << i;
        }
        EXPECT_EQ(r.remaining(), 0u);
        EXPECT_TRUE(r.parseLog().empty());
        if (f.reencode) {
            ++reencoded;
            ArCSerializer w;
            for (ArValue& v : decoded)
                w.serializeValue(v);
            EXPECT_EQ(amftest::toHex(w.data(), w.position()), amftest::toHex(f.bytes));
        }
        // Self-references would outlive the test otherwise.
        decoded.clear();
        r.clearTableMembers();
    }
    EXPECT_GE(reencoded, 10u);
}

TEST(AmfFixtures, SkipMovesAsTheReaderOverEveryAmf0Fixture)
{
    // Values switching to AMF3 have no payload of their own to a skip.
    size_t checked = 0;
    for (const Fixture& f : loadFixtures()) {
        const bool amf0 = f.name.rfind("gen-amf0-", 0) == 0 || f.name.rfind("hand-amf0-", 0) == 0;
        if (!amf0 || f.name.find("amf3") != std::string::npos)
            continue;
        SCOPED_TRACE(f.name);
        ++checked;
        const int n = static_cast<int>(f.bytes.size());
        ArCSerializer r(f.bytes.data(), n, true);
        ArCSerializer s(f.bytes.data(), n, true);
        for (size_t i = 0; i < f.values.size(); ++i) {
            const int first = f.bytes[s.position()];
            ArValue v;
            r.serializeValue(v);
            EXPECT_EQ(s.skipAmf0(), first) << "value " << i;
            EXPECT_EQ(s.position(), r.position()) << "value " << i;
        }
        EXPECT_EQ(s.skipAmf0(), 9);
        EXPECT_EQ(s.objectCount(), 0u);
        EXPECT_EQ(s.stringTableSize(), 0u);
        EXPECT_TRUE(s.parseLog().empty());
        r.clearTableMembers();
    }
    EXPECT_GE(checked, 30u);
}

} // namespace
