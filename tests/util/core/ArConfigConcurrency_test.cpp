// Two threads read configuration files while a third rebuilds the symbol table: a rebuild
// holds the table lock from start to end, so no reader ever sees a symbol missing.
#include "util/core/ArConfig.h"

#include "ConfigTestFolder.h"
#include "ReportCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

TEST(ArConfigConcurrency, FilesParseWhileTheSymbolTableIsRebuilt)
{
    ConfigTestFolder conf;
    conf.write("pyl.ini", "HOST=example.org\nPORT=8080\n");
    conf.write("Substitution.xml", "<S><Symbols><NAME>${HOST}:${PORT}</NAME></Symbols></S>");
    conf.write("a.xml", "<A><Host>${HOST}</Host><Port>${PORT}</Port><Name a=\"${NAME}\">x</Name></A>");
    conf.write("b.xml", "<B><!--c--><Url>http://${NAME}/</Url><Path>${CONF}/b</Path></B>");
    ASSERT_TRUE(ArConfig::initSubstitutions(conf.folder()));
    ReportCapture capture;

    constexpr int kParses = 150;
    constexpr int kRebuilds = 60;
    // All three start together, so the parses and the rebuilds overlap.
    std::atomic<int> waiting{3};
    const auto startTogether = [&waiting] {
        --waiting;
        while (waiting.load() > 0)
            std::this_thread::yield();
    };
    std::atomic<int> wrong{0};

    std::thread a([&] {
        startTogether();
        for (int i = 0; i < kParses; ++i) {
            const ArConfigNodePtr root = ArConfig::processFile(conf.path("a.xml"), false);
            ArString name;
            if (!root || ArConfig::getChildText(root, u"Host") != ArString(u"example.org") ||
                ArConfig::getChildInt(root, u"Port", 0, 0, 65535, false) != 8080 ||
                !ArConfigNodePtr(root, u"Name").getAttribute(u"a", name) ||
                name != ArString(u"example.org:8080"))
                ++wrong;
        }
    });
    std::thread b([&] {
        startTogether();
        const ArString path = conf.path("b.xml");
        const ArString expectedPath = conf.path("b");
        for (int i = 0; i < kParses; ++i) {
            const ArConfigNodePtr root = ArConfig::processFile(path, true);
            if (!root || ArConfig::getChildText(root, u"Url") != ArString(u"http://example.org:8080/") ||
                ArConfig::getChildText(root, u"Path") != expectedPath)
                ++wrong;
        }
    });
    std::thread rebuild([&] {
        startTogether();
        for (int i = 0; i < kRebuilds; ++i) {
            if (!ArConfig::initSubstitutions(conf.folder()))
                ++wrong;
            // The lock is not fair: give the readers a chance between two rebuilds.
            std::this_thread::yield();
        }
    });
    a.join();
    b.join();
    rebuild.join();

    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(capture.events().empty());
}

} // namespace
