// The core-process map on a temporary configuration tree (copied from coremap/ beside this
// file), with its clocks and the root's process type behind the map's test seams.
#include "server/common/QrvCoreMap.h"

#include "server/common/QrvConfUtils.h"
#include "tests/util/core/ConfigTestFolder.h"
#include "tests/util/core/ReportCapture.h"
#include "util/core/ArReport.h"
#include "util/core/MessageIds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Settings = QrvCoreMap::ProcessSettings;

ArString w(const char* utf8) { return ArString(utf8); }

// Captured report parameters and traces hold UTF-16 text while the expectations are UTF-8
// literals, so both go through ArString to be compared.
std::string u8(const std::u16string& text) { return utf8Of(ArString(text.c_str())); }

// An object that stands for a core or a waiter.
ArObjectPtr object() { return ArObjectPtr(new ArObject()); }

// Gives each test its own configuration folder, clocks and map. The seams and the setting source
// are handed static functions, so the values behind them live in statics, which SetUp must reset
// or one test's clock would carry over into the next.
class QrvCoreMapTest : public ::testing::Test {
protected:
    // The wall clock at which SetUp builds the map. Tests move time as kStart plus an offset, and
    // roll-over generations are counted from this moment.
    static constexpr double kStart = 1'000'000.0;

    // The order matters: the folder, the setting source and the seams must be in place before the
    // map is built, because the map counts its roll-over generations from its own start.
    void SetUp() override
    {
        // The tests rename and overwrite these files, so they work on a copy and leave the source
        // tree as it was.
        std::filesystem::copy(std::filesystem::path(AR_SOURCE_DIR) / "tests/server/common/coremap", tmp.root(),
                              std::filesystem::copy_options::recursive);
        // configFolder() reads this text, so it has to be set before the source below can be asked
        // for a folder.
        folderText() = tmp.folder();
        m_previousSource = QrvConfUtils::setSettingSource({nullptr, nullptr, &configFolder});
        s_now = kStart;
        s_tick = 5000;
        s_processType = 3;
        m_previousSeams = QrvCoreMap::setTestSeams({&now, &tick, &processType});
        m_previousLevel = arreport::verboseLevel();
        // Information events begin at level 3 (see the thresholds test), so at level 1 a capture
        // of warnings holds nothing else.
        arreport::setVerboseLevel(1);
        map = std::make_unique<QrvCoreMap>(w("ad"), false);
    }
    void TearDown() override
    {
        // The map goes first, while its seams and setting source are still installed; then the
        // global state is put back in the reverse order of SetUp.
        map.reset();
        arreport::setVerboseLevel(m_previousLevel);
        QrvCoreMap::setTestSeams(m_previousSeams);
        QrvConfUtils::setSettingSource(m_previousSource);
    }

    // An Application.xml with the given Process element for application `app` of vhost "tv",
    // whose own level sets nothing.
    void writeApp(const std::string& app, const std::string& process)
    {
        std::filesystem::create_directories(tmp.at("ad/tv/" + app));
        tmp.write("ad/tv/Application.xml", "<Root><Application/></Root>");
        tmp.write("ad/tv/" + app + "/Application.xml",
                  "<Root><Application><Process>" + process + "</Process></Application></Root>");
    }

    // The expectation is not fatal: if the reading fails, the test goes on with whatever the
    // reading left in a default Settings, and the message names the vhost and app.
    Settings settingsOf(const char* vhost, const char* app)
    {
        Settings s;
        EXPECT_TRUE(map->readProcessSettings(w(vhost), w(app), s)) << vhost << ":" << app;
        return s;
    }

    // A coreId of -1 means that no core was asked for, so the configured distribution picks the
    // tag. From 0 up the id itself picks it, taken modulo numprocs.
    std::string tagOf(const char* vhost, const char* app, const char* inst, int coreId = -1)
    {
        return utf8Of(map->getTag(w(vhost), w(app), w(inst), coreId));
    }

    // Held in a function so that the ArString is built at its first use and not during static
    // initialisation.
    static ArString& folderText()
    {
        static ArString folder;
        return folder;
    }
    static ArString configFolder() { return folderText(); }
    static double now() { return s_now.load(); }
    static int64_t tick() { return s_tick.load(); }
    static int processType() { return s_processType.load(); }

    // These are atomic because the threads of the last test can reach the seams at the same time.
    static inline std::atomic<double> s_now{kStart};
    static inline std::atomic<int64_t> s_tick{0};
    static inline std::atomic<int> s_processType{3};

    // Declared before the map and so destroyed after it: the folder outlives whatever reads from
    // it.
    ConfigTestFolder tmp;
    std::unique_ptr<QrvCoreMap> map;

private:
    QrvConfUtils::SettingSource m_previousSource;
    QrvCoreMap::TestSeams m_previousSeams;
    int m_previousLevel = 1;
};

// ---- keys -----------------------------------------------------------------------------------------

TEST_F(QrvCoreMapTest, KeysByScope)
{
    // A key is vhost ":" app "|" inst ">" tag. Scope 2 fills every part, 3 drops the inst, 4 the
    // app as well and 5 the vhost too, while the separators stay. Other numbers, here 0 and 9, act
    // as scope 4.
    struct Case {
        int scope;
        const char* key;
    } cases[] = {{2, "v:x|i>_1"}, {3, "v:x|>_1"}, {4, "v:|>_1"}, {5, ":|>_1"}, {0, "v:|>_1"}, {9, "v:|>_1"}};
    for (const Case& c : cases) {
        Settings s;
        s.scope = c.scope;
        EXPECT_EQ(utf8Of(QrvCoreMap::makeKey(s, w("v"), w("x"), w("i"), w("_1"))), c.key) << c.scope;
    }
}

TEST_F(QrvCoreMapTest, RecordsParseTheirKey)
{
    // The first ">" ends the inst, so "i>a>b" gives inst "i" and tag "a>b". Without a ">" the inst
    // is lost along with the tag, although vhost and app are still read; without a ":" nothing is
    // read at all.
    struct Case {
        const char *key, *vhost, *app, *inst, *tag;
    } cases[] = {
        {"v:x|i>_1", "v", "x", "i", "_1"}, {":|>t", "", "", "", "t"},       {"v:x|>", "v", "x", "", ""},
        {"v:x|i>a>b", "v", "x", "i", "a>b"}, {"v:x|i", "v", "x", "", ""}, {"v", "", "", "", ""},
    };
    for (const Case& c : cases) {
        const QrvCoreInfo info{w(c.key)};
        EXPECT_EQ(utf8Of(info.getVhost()) + "," + utf8Of(info.getApp()) + "," + utf8Of(info.getInst()) + "," +
                      utf8Of(info.getTag()),
                  std::string(c.vhost) + "," + c.app + "," + c.inst + "," + c.tag)
            << c.key;
        // A record made from a key alone starts as pending, even if the key yields no parts.
        EXPECT_EQ(info.getState(), QrvCoreInfo::kPending);
    }
}

TEST_F(QrvCoreMapTest, TrailingSlashesAreCutAndKeysMatchAcrossCase)
{
    // "vh" has scope app: the key is vhost ":" app "|>" tag.
    const QrvCoreInfo first = map->requestCore(w("vh//"), w("plain/"), w("i1/"), w("t"), true);
    EXPECT_EQ(utf8Of(first.getKey()), "vh:plain|>t");
    EXPECT_EQ(first.getState(), QrvCoreInfo::kStartRequested);
    // The inst differs from the first call's, but scope app leaves it out of the key, so both
    // calls mean the same core.
    const QrvCoreInfo again = map->requestCore(w("VH"), w("Plain"), w("other"), w("t"), true);
    EXPECT_EQ(utf8Of(again.getKey()), "vh:plain|>t"); // the stored record, found across case
    // The first call stored a record, so this caller is told to wait and does not start a second
    // core.
    EXPECT_EQ(again.getState(), QrvCoreInfo::kPending);

    QrvCoreInfo found;
    EXPECT_TRUE(map->findCore(w("Vh/"), w("PLAIN"), w(""), w("t"), found));
    // A tag keeps its slashes.
    EXPECT_FALSE(map->findCore(w("vh"), w("plain"), w(""), w("t/"), found));
}

// ---- settings --------------------------------------------------------------------------------------

TEST_F(QrvCoreMapTest, ScopeAndDistributionTexts)
{
    // Scopes are numbered 2 inst, 3 app, 4 vhost, 5 adaptor; distributions 1 clients, 2 insts, 3
    // apps, 4 vhosts, 0 none. A distribution has to be lower than the scope: apps (3) under app
    // (3) becomes 0 with a warning. An unknown scope text gives 4 and an unknown distribution 0,
    // both without a warning.
    struct Case {
        const char* process;
        // numprocs is 3 where the row gives none, and a text that is no number reads as 0.
        // maxCores is raised to at least 1 only when a roll-over period is set, so -2 with a
        // period of 60 becomes 1, while 5 without a period stays 5 and brings no warning.
        int scope, distribution, numprocs, rollOver, maxCores;
        std::vector<uint32_t> warnings;
    } cases[] = {
        {"<Scope>adaptor</Scope><Distribute>vhosts</Distribute>", 5, 4, 3, 0, 0, {}},
        {"<Scope>ADAPTOR</Scope><Distribute>Vhost</Distribute>", 5, 4, 3, 0, 0, {}},
        {"<Scope>vhost</Scope><Distribute>apps</Distribute>", 4, 3, 3, 0, 0, {}},
        {"<Scope>vhost</Scope><Distribute>app</Distribute>", 4, 3, 3, 0, 0, {}},
        {"<Scope>vhost</Scope><Distribute>Applications</Distribute>", 4, 3, 3, 0, 0, {}},
        {"<Scope>vhost</Scope><Distribute>application</Distribute>", 4, 3, 3, 0, 0, {}},
        {"<Scope>app</Scope><Distribute>insts</Distribute>", 3, 2, 3, 0, 0, {}},
        {"<Scope>application</Scope><Distribute>inst</Distribute>", 3, 2, 3, 0, 0, {}},
        {"<Scope>app</Scope><Distribute>instances</Distribute>", 3, 2, 3, 0, 0, {}},
        {"<Scope>app</Scope><Distribute>Instance</Distribute>", 3, 2, 3, 0, 0, {}},
        {"<Scope>app</Scope><Distribute>clients</Distribute>", 3, 1, 3, 0, 0, {}},
        {"<Scope>app</Scope><Distribute>client</Distribute>", 3, 1, 3, 0, 0, {}},
        {"<Scope>app</Scope><Distribute>spread</Distribute>", 3, 0, 3, 0, 0, {}},
        {"<Scope>inst</Scope><Distribute numprocs=\"1\">clients</Distribute>", 2, 1, 1, 0, 0, {}},
        {"<Scope>instance</Scope><Distribute numprocs=\"4\">clients</Distribute>", 2, 1, 4, 0, 0, {}},
        {"<Scope>everywhere</Scope>", 4, 0, 3, 0, 0, {}},
        {"", 4, 0, 3, 0, 0, {}},
        // A distribution not below the scope falls back to the default.
        {"<Scope>app</Scope><Distribute>apps</Distribute>", 3, 0, 3, 0, 0, {msgid::kDistributionCorrected}},
        {"<Scope>vhost</Scope><Distribute>vhosts</Distribute>", 4, 0, 3, 0, 0, {msgid::kDistributionCorrected}},
        // The inst scope is never split over several cores unless clients are distributed.
        {"<Scope>inst</Scope>", 2, 0, 1, 0, 0, {msgid::kDistributionCorrected}},
        {"<Scope>inst</Scope><Distribute numprocs=\"1\"/>", 2, 0, 1, 0, 0, {}},
        {"<Scope>app</Scope><Distribute numprocs=\"12\">clients</Distribute>", 3, 1, 12, 0, 0, {}},
        {"<Scope>app</Scope><Distribute numprocs=\"x\">clients</Distribute>", 3, 1, 0, 0, 0, {}},
        // Roll-over: max cores at least 1; warned of unless clients are distributed.
        {"<Scope>app</Scope><Distribute>clients</Distribute><LifeTime><RollOver>60</RollOver></LifeTime>", 3, 1, 3,
         60, 1, {}},
        {"<Scope>app</Scope><Distribute>clients</Distribute>"
         "<LifeTime><RollOver>60</RollOver><MaxCores>4</MaxCores></LifeTime>",
         3, 1, 3, 60, 4, {}},
        {"<Scope>app</Scope><LifeTime><RollOver>60</RollOver><MaxCores>-2</MaxCores></LifeTime>", 3, 0, 3, 60, 1,
         {msgid::kRollOverSetting}},
        {"<Scope>app</Scope><LifeTime><MaxCores>5</MaxCores></LifeTime>", 3, 0, 3, 0, 5, {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The map caches settings by vhost and app, so each case needs an app name of its own. A
        // reused name would bring back the settings of an earlier case.
        const std::string app = "app" + std::to_string(n++);
        SCOPED_TRACE(c.process);
        writeApp(app, c.process);
        // Made anew for each case, so the ids collected below belong to this one reading.
        ReportCapture capture;
        const Settings s = settingsOf("tv", app.c_str());
        EXPECT_EQ(s.scope, c.scope);
        EXPECT_EQ(s.distribution, c.distribution);
        EXPECT_EQ(s.numprocs, c.numprocs);
        // Reading the settings draws no tag, so the round-robin counter still stands at its
        // beginning.
        EXPECT_EQ(s.roundRobin, 0);
        EXPECT_EQ(s.rollOverPeriod, c.rollOver);
        EXPECT_EQ(s.maxCores, c.maxCores);
        std::vector<uint32_t> ids;
        for (const auto& e : capture.events()) {
            ids.push_back(e.id);
            EXPECT_EQ(e.kind, arreport::EventKind::Warning);
            EXPECT_EQ(e.category, 269);
        }
        // Comparing whole lists also fails on a surplus warning, not just on a missing one.
        EXPECT_EQ(ids, c.warnings);
    }
}

TEST_F(QrvCoreMapTest, CorrectionWarningsCarryTheirTextsOnlyUnderProcessType3)
{
    // Each app sets off one correction: "d" distributes apps within an app, "n" wants five
    // processes for one inst, and "r" rolls over without distributing clients.
    writeApp("d", "<Scope>app</Scope><Distribute>Apps</Distribute>");
    writeApp("n", "<Scope>inst</Scope><Distribute numprocs=\"5\"/>");
    writeApp("r", "<Scope>app</Scope><LifeTime><RollOver>30</RollOver><MaxCores>3</MaxCores></LifeTime>");
    {
        ReportCapture capture;
        settingsOf("tv", "d");
        settingsOf("tv", "n");
        settingsOf("tv", "r");
        const auto events = capture.events();
        // Fatal, because the loop below indexes three events.
        ASSERT_EQ(events.size(), 3u);
        // Each row holds the setting's path, the value as it was configured and the reason or
        // replacement. The value keeps its case: "Apps", not "apps".
        const std::vector<std::vector<std::string>> expected = {
            {"Application/Process/Distribute", "Apps", "default to be compatible with app."},
            {"Application/Process/Scope.numprocs", "5", "1, to prevent app inst getting split among multiple processes"},
            {"Application/Process/MaxCores", "3",
             "rolling over pylcore processes even though distribution is not set to clients"},
        };
        const uint32_t ids[] = {msgid::kDistributionCorrected, msgid::kDistributionCorrected, msgid::kRollOverSetting};
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(events[i].id, ids[i]);
            EXPECT_EQ(events[i].level, arreport::kReport);
            std::vector<std::string> params;
            for (const auto& p : events[i].params)
                params.push_back(u8(p));
            EXPECT_EQ(params, expected[i]);
        }
    }
    // Another process type corrects alike and says nothing.
    s_processType = 1;
    // A new map starts with an empty settings cache. With the old one the three apps would be
    // answered from the cache, and the silence checked below would show nothing about the process
    // type.
    map = std::make_unique<QrvCoreMap>(w("ad"), false);
    ReportCapture capture;
    EXPECT_EQ(settingsOf("tv", "d").distribution, 0);
    EXPECT_EQ(settingsOf("tv", "n").numprocs, 1);
    // The roll-over setting is warned of but not changed: 3 stays 3 under either process type.
    EXPECT_EQ(settingsOf("tv", "r").maxCores, 3);
    EXPECT_TRUE(capture.events().empty());
}

TEST_F(QrvCoreMapTest, SwitchRegistryMissingAppAndCache)
{
    // The constructor's second argument decides how this vhost is read: scope 5 with false, 4 with
    // true. The settings are cached in the map, so each value is tried on a map of its own.
    EXPECT_EQ(settingsOf("vhosts", "any").scope, 5);
    map = std::make_unique<QrvCoreMap>(w("ad"), true);
    EXPECT_EQ(settingsOf("vhosts", "any").scope, 4);
    // An empty vhost reads the default vhost.
    EXPECT_EQ(settingsOf("", "any").scope, 4);
    map = std::make_unique<QrvCoreMap>(w("ad"), false);
    EXPECT_EQ(settingsOf("", "any").scope, 5);

    // "registry" needs no configuration at all.
    const Settings r = settingsOf("ghost", "Registry");
    EXPECT_EQ(r.scope, 3);
    // One sum covers four fields; it shows each of them to be zero as long as none is negative.
    // The vhost "ghost" has no folder at this point, so the values cannot come from a file.
    EXPECT_EQ(r.numprocs + r.distribution + r.rollOverPeriod + r.maxCores, 0);

    // Without configuration: false, and nothing cached, so a later file counts.
    Settings s;
    // This failed reading must leave no trace in the cache, or the file written next would go
    // unseen for the same vhost and app.
    EXPECT_FALSE(map->readProcessSettings(w("ghost"), w("x"), s));
    std::filesystem::create_directories(tmp.at("ad/ghost"));
    tmp.write("ad/ghost/Application.xml", "<Root><Application><Process><Scope>inst</Scope>"
                                          "<Distribute numprocs=\"1\"/></Process></Application></Root>");
    EXPECT_EQ(settingsOf("ghost", "x").scope, 2);

    // A second reading comes from the cache, across case and trailing slashes.
    tmp.write("ad/ghost/Application.xml", "<Root><Application><Process><Scope>adaptor</Scope>"
                                          "</Process></Application></Root>");
    EXPECT_EQ(settingsOf("GHOST/", "X").scope, 2);
    // "y" has not been read before, so it sees the rewritten file (scope 5), while "x" above still
    // gets its cached 2.
    EXPECT_EQ(settingsOf("ghost", "y").scope, 5);
}

// ---- tags ------------------------------------------------------------------------------------------

TEST_F(QrvCoreMapTest, RollOverGenerationsCountFromTheMapStart)
{
    // The generation is the time since the map's start divided by 3600 seconds and rounded down:
    // 3599.5 gives 0, 3600 gives 1 and 7199 still 1. One second before the start gives -1, where
    // cutting off the fraction would give 0.
    struct Case {
        double after;
        const char* tag;
    } cases[] = {{0, "0_"}, {10, "0_"}, {3599.5, "0_"}, {3600, "1_"}, {7199, "1_"}, {7200, "2_"}, {-1, "-1_"}};
    for (const Case& c : cases) {
        // Only the clock moves. The map is the same for all cases, so its start stays at kStart.
        s_now = kStart + c.after;
        EXPECT_EQ(tagOf("vh", "rolling", "i"), c.tag) << c.after;
    }
}

TEST_F(QrvCoreMapTest, RoundRobinCoreIdAndEmptyTags)
{
    // "clients" has three processes, so the counter runs 0, 1, 2 and wraps to 0. The order of the
    // calls is part of the expectation, since each one moves the counter.
    for (const char* expected : {"_0", "_1", "_2", "_0", "_1"})
        EXPECT_EQ(tagOf("vh", "clients", "i"), expected);
    // A core id wins over the distribution, and does not move the counter.
    EXPECT_EQ(tagOf("vh", "clients", "i", 7), "_1");
    // Five draws left the counter at 2. The call with core id 7 (7 modulo 3 is 1) did not use it
    // up.
    EXPECT_EQ(tagOf("vh", "clients", "i"), "_2");

    ReportCapture capture;
    arreport::setVerboseLevel(3);
    // 4 modulo 3 is 1. At level 3 the tag is made just the same, but no trace is written; the
    // trace begins at level 4.
    EXPECT_EQ(tagOf("vh", "a", "i", 4), "_1");
    EXPECT_TRUE(capture.traces().empty());
    arreport::setVerboseLevel(4);
    EXPECT_EQ(tagOf("vh", "a", "i", 5), "_2");
    // Fatal, because the next line takes the first trace.
    ASSERT_EQ(capture.traces().size(), 1u);
    EXPECT_EQ(u8(capture.traces()[0]), "getTag() : coreIdFromAccessManager=5\tstrTag=_2");

    // No period and one core per key, or no settings: no tag.
    EXPECT_EQ(tagOf("vh", "plain", "i", 3), "");
    // Settings that cannot be read give an empty tag rather than an error, so a caller cannot tell
    // this case from "plain" by the tag.
    EXPECT_EQ(tagOf("ghost", "x", "i"), "");
}

TEST_F(QrvCoreMapTest, HashedDistributions)
{
    // Expected indexes computed apart from this code (32-bit FNV-style multiply then XOR over
    // the UTF-8 bytes, sign-extended, modulo numprocs).
    std::filesystem::copy(tmp.at("ad/vhosts"), tmp.at("ad/Vähost-Ωmega"), std::filesystem::copy_options::recursive);
    // Both copies take over the settings of "vhosts" (seven processes, distributed by vhost), so
    // the only thing that changes is the name, which now holds characters of several UTF-8 bytes.
    std::filesystem::copy(tmp.at("ad/vhosts"), tmp.at("ad/ÉTÉ"), std::filesystem::copy_options::recursive);
    struct Case {
        // The tag is "_" and the hash modulo numprocs. Unlike the keys, the hash does not fold
        // case: "chat" and "CHAT" land on different cores although the map treats them as one app.
        const char *vhost, *app, *inst, *tag;
    } cases[] = {
        // insts, numprocs 3: "vh|<app>:<inst>"
        {"vh", "a", "i1", "_0"},
        {"vh", "a", "i2", "_1"},
        {"vh", "chat", "room-42", "_1"},
        {"vh", "CHAT", "Room-42", "_2"}, // the hash reads the text as given
        // apps, numprocs 5: "apps|<app>"
        {"apps", "alpha", "x", "_1"},
        {"apps", "beta", "x", "_3"},
        {"apps", "gamma", "y", "_4"},
        // vhosts, numprocs 7: the vhost alone
        {"vhosts", "any", "x", "_4"},
        {"Vähost-Ωmega", "any", "x", "_4"},
        {"ÉTÉ", "other", "y", "_1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tagOf(c.vhost, c.app, c.inst), c.tag) << c.vhost << " " << c.app << " " << c.inst;
    // The full hash behind the first row above: 3501475677 is divisible by 3, hence "_0". The
    // second argument is the length in bytes.
    EXPECT_EQ(QrvCoreMap::hashString("vh|a:i1", 7), 3501475677u);
    // The formula is spelled out to pin the sign extension. The byte C3 enters as FFFFFFC3, so a
    // hash that read its bytes as unsigned would agree on ASCII names and differ on names like
    // this one.
    EXPECT_EQ(QrvCoreMap::hashString("\xC3\x89", 2), ((0u ^ 0xFFFFFFC3u) * 16777619u) ^ 0xFFFFFF89u);
}

// ---- states and waiters ----------------------------------------------------------------------------

TEST_F(QrvCoreMapTest, FirstRequesterStartsTheCoreAndAddCoreEnablesIt)
{
    // With false as the last argument the call only tells what would happen and stores no record,
    // which is why the next caller still gets the start.
    const QrvCoreInfo probe = map->requestCore(w("vh"), w("plain"), w("i"), w("_0"), false);
    EXPECT_EQ(probe.getState(), QrvCoreInfo::kStartRequested);
    const QrvCoreInfo first = map->requestCore(w("vh"), w("plain"), w("i"), w("_0"), true);
    // Inst "j" falls out of the key under scope app, so this is a second request for the same
    // core.
    const QrvCoreInfo second = map->requestCore(w("vh"), w("plain"), w("j"), w("_0"), true);
    EXPECT_EQ(first.getState(), QrvCoreInfo::kStartRequested);
    EXPECT_EQ(second.getState(), QrvCoreInfo::kPending);
    EXPECT_EQ(utf8Of(second.getKey()), "vh:plain|>_0");

    QrvCoreInfo seen;
    ASSERT_TRUE(map->findCore(w("vh"), w("plain"), w(""), w("_0"), seen));
    // The first request stored the record as start requested and the second turned it to pending.
    // The first caller's copy keeps the old state, as records are handed out by value.
    EXPECT_EQ(seen.getState(), QrvCoreInfo::kPending);
    // The record passed in still says start requested; putting it in the map is what makes the
    // stored one enabled.
    map->AddCore(first);
    for (const QrvCoreInfo& r : {first, second}) {
        ASSERT_TRUE(map->findCore(r.getVhost(), r.getApp(), r.getInst(), r.getTag(), seen));
        EXPECT_EQ(seen.getState(), QrvCoreInfo::kEnabled);
    }
    EXPECT_EQ(map->requestCore(w("vh"), w("plain"), w("k"), w("_0"), true).getState(), QrvCoreInfo::kEnabled);

    // The full key whatever the scope.
    const QrvCoreInfo byKey = map->requestCoreByKey(w("vh/"), w("plain"), w("i"), w("_0"), true);
    EXPECT_EQ(utf8Of(byKey.getKey()), "vh:plain|i>_0");
    // The key with inst "i" is another record than "vh:plain|>_0", so it gets a start of its own
    // although that core is already enabled.
    EXPECT_EQ(byKey.getState(), QrvCoreInfo::kStartRequested);
    EXPECT_TRUE(map->findCore(w("vh"), w("plain"), w("i"), w("_0"), seen));

    // Without settings.
    EXPECT_EQ(map->requestCore(w("ghost"), w(""), w("i"), w(""), true).getState(), QrvCoreInfo::kNoSettings);
    // The state tells a request with an empty app from one that names an app.
    EXPECT_EQ(map->requestCore(w("ghost"), w("x"), w("i"), w(""), true).getState(), QrvCoreInfo::kNoSettingsForApp);
}

TEST_F(QrvCoreMapTest, AttachCoreQueuesWaitersUntilAddCoreHandsThemOver)
{
    const ArObjectPtr w1 = object(), w2 = object(), w3 = object();
    // The tick at the moment of the first request becomes the record's launch time.
    s_tick = 777;
    const QrvCoreInfo a = map->attachCore(w1, w("vh"), w("clients"), w("i"), 1);
    EXPECT_EQ(a.getState(), QrvCoreInfo::kStartRequested);
    EXPECT_EQ(utf8Of(a.getKey()), "vh:clients|>_1");
    EXPECT_EQ(a.getLaunchTime(), 777);
    s_tick = 900;
    // Core id 4 modulo 3 is 1, the same core as above, so this caller joins the queue under the
    // key "vh:clients|>_1".
    const QrvCoreInfo b = map->attachCore(w2, w("vh"), w("clients"), w("j"), 4);
    EXPECT_EQ(b.getState(), QrvCoreInfo::kPending);
    EXPECT_EQ(b.getLaunchTime(), 777); // the launch time stays the first requester's

    QrvCoreInfo stored;
    ASSERT_TRUE(map->findCore(w("vh"), w("clients"), w(""), w("_1"), stored));
    EXPECT_EQ(stored.getLaunchTime(), 777);

    // A copy of the requested record, completed with pid and process object, stands for the core
    // that has come up. Its key is what leads AddCore to the waiting callers.
    QrvCoreInfo running(a);
    running.setPid(4242);
    running.setProcess(object());
    // The list starts with an entry to show that AddCore appends: w3 stays in front, then w1 and
    // w2 follow in the order in which they attached.
    QrvCoreMap::WaiterList waiters{w3};
    map->AddCore(running, waiters);
    ASSERT_EQ(waiters.size(), 3u);
    EXPECT_TRUE(waiters.front() == w3);
    EXPECT_TRUE(*std::next(waiters.begin()) == w1);
    EXPECT_TRUE(waiters.back() == w2);

    // Enabled now: nobody waits.
    EXPECT_EQ(map->attachCore(w3, w("vh"), w("clients"), w("k"), 1).getState(), QrvCoreInfo::kEnabled);
    waiters.clear();
    // Waiters are handed over once. A second AddCore for the same key finds the queue empty, and
    // w3, which attached after the core was enabled, was not queued either.
    map->AddCore(running, waiters);
    EXPECT_TRUE(waiters.empty());

    // Without settings nothing is queued.
    EXPECT_EQ(map->attachCore(w1, w("ghost"), w("x"), w("i"), -1).getState(), QrvCoreInfo::kNoSettingsForApp);
}

TEST_F(QrvCoreMapTest, PidsAndRemoval)
{
    ReportCapture capture;
    // The trace about an unknown pid needs this level.
    arreport::setVerboseLevel(4);
    const ArObjectPtr waiter = object();
    // An unknown pid gives a record with an empty key and pid 0, so callers have to look at the
    // key before they use the result.
    const QrvCoreInfo none = map->findCoreByPID(waiter, 31);
    EXPECT_TRUE(none.getKey().isEmpty());
    EXPECT_EQ(none.getPid(), 0);
    ASSERT_EQ(capture.traces().size(), 1u);
    EXPECT_EQ(u8(capture.traces()[0]), "!!!! No core info found for pid=31 !!!!");

    QrvCoreInfo info = map->attachCore(waiter, w("vh"), w("plain"), w("i"), -1);
    ASSERT_EQ(utf8Of(info.getKey()), "vh:plain|>");
    // The pid reaches both the stored record and the lookup by pid used below; the record's state
    // does not change.
    map->setPID(w("vh"), w("plain"), w(""), w(""), 31);
    QrvCoreInfo seen;
    ASSERT_TRUE(map->findCore(w("vh"), w("plain"), w(""), w(""), seen));
    EXPECT_EQ(seen.getPid(), 31);
    EXPECT_EQ(seen.getState(), QrvCoreInfo::kStartRequested);
    map->setPID(w("vh"), w("nothing"), w(""), w(""), 32); // no record: nothing happens

    QrvCoreMap::WaiterList handed;
    map->AddCore(seen, handed);
    // Only attachCore queued the waiter. The lookup by pid before it found no record and so queued
    // nothing.
    ASSERT_EQ(handed.size(), 1u);
    const QrvCoreInfo byPid = map->findCoreByPID(object(), 31);
    EXPECT_EQ(utf8Of(byPid.getKey()), "vh:plain|>");
    EXPECT_EQ(byPid.getState(), QrvCoreInfo::kEnabled);

    // Reattaching as the same core makes a new pending record with a waiter (and pid 0); a
    // removal with another pid changes nothing, one with the record's pid hands the waiter over.
    map->removeAndReattachCore(seen, object());
    QrvCoreMap::WaiterList removed;
    map->RemoveCore(w("vh"), w("plain"), w(""), w(""), 99, removed);
    EXPECT_TRUE(removed.empty());
    EXPECT_TRUE(map->findCore(w("vh"), w("plain"), w(""), w(""), seen));
    // The reattached record began with pid 0, so it must be given its pid again before a removal
    // by pid can match it.
    map->setPID(w("vh"), w("plain"), w(""), w(""), 31);
    map->RemoveCore(w("vh/"), w("plain"), w(""), w(""), 31, removed);
    // This is the object that reattached. The one passed to findCoreByPID above met an enabled
    // core and was not queued.
    EXPECT_EQ(removed.size(), 1u);
    EXPECT_FALSE(map->findCore(w("vh"), w("plain"), w(""), w(""), seen));
    // The removal also drops the pid entry, so the pid no longer leads to a record.
    EXPECT_TRUE(map->findCoreByPID(object(), 31).getKey().isEmpty());
    std::list<QrvCoreInfo> stale;
    // A record is listed when its age is greater than the limit. The clock stands still here and
    // ages are 0, so -1 lists everything that is pending, where a limit of 0 would list nothing.
    EXPECT_EQ(map->listStalePending(-1, stale), 0); // the pending time went with it

    // The first form removes by the record's key, pid entry or not.
    map->requestCore(w("vh"), w("clients"), w("i"), w("_0"), true);
    // The slash at the end of the key is cut before the removal, so this record removes
    // "vh:clients|>_0".
    QrvCoreInfo trailing(w("vh:clients|>_0/"));
    map->RemoveCore(trailing);
    EXPECT_FALSE(map->findCore(w("vh"), w("clients"), w(""), w("_0"), seen));
    EXPECT_EQ(map->listStalePending(-1, stale), 0);
}

TEST_F(QrvCoreMapTest, RemoveAndReattachOnBothBranches)
{
    const ArObjectPtr coreA = object(), coreB = object();
    QrvCoreInfo seen;
    // Counts the waiters by putting the record in the map, which empties the queue and leaves the
    // stored record enabled. A call therefore changes what the following lines start from.
    const auto waitersOf = [&](const QrvCoreInfo& record) {
        QrvCoreInfo running(record);
        QrvCoreMap::WaiterList out;
        map->AddCore(running, out);
        return out.size();
    };

    // A start requested for the key (stored state 2, no process object yet) and another core
    // reattaching: it sees the start as pending and waits; the stored record stays as it is.
    const QrvCoreInfo requested = map->requestCore(w("vh"), w("plain"), w(""), w("t"), true);
    QrvCoreInfo asB(requested);
    // The stored record has no process object yet, so one that carries coreB does not count as the
    // same core.
    asB.setProcess(coreB);
    const QrvCoreInfo copy = map->removeAndReattachCore(asB, object());
    EXPECT_EQ(copy.getState(), QrvCoreInfo::kPending);
    EXPECT_FALSE(copy.getProcess());
    ASSERT_TRUE(map->findCore(w("vh"), w("plain"), w(""), w("t"), seen));
    EXPECT_EQ(seen.getState(), QrvCoreInfo::kStartRequested);
    EXPECT_EQ(waitersOf(seen), 1u);

    // The stored record is the caller's own core (same process object): a new record in state
    // 2 replaces it, with a new pending time, and the caller waits for it.
    QrvCoreInfo mine(seen);
    // AddCore stores this process object, and the identical object in the next call marks the
    // caller as the very core that is on record.
    mine.setProcess(coreA);
    map->AddCore(mine);
    // Moved on so that the pending time of the new record can be told from the first one, made at
    // kStart.
    s_now = kStart + 50;
    const QrvCoreInfo fresh = map->removeAndReattachCore(mine, object());
    EXPECT_EQ(fresh.getState(), QrvCoreInfo::kStartRequested);
    EXPECT_FALSE(fresh.getProcess());
    ASSERT_TRUE(map->findCore(w("vh"), w("plain"), w(""), w("t"), seen));
    EXPECT_EQ(seen.getState(), QrvCoreInfo::kStartRequested);
    std::list<QrvCoreInfo> stale;
    EXPECT_EQ(map->listStalePending(-1, stale), 1);
    s_now = kStart + 60;
    stale.clear();
    // The new record is exactly 10 seconds old, which is not more than 10, so it is left out. The
    // first pending time would be 60 seconds old and would be listed.
    EXPECT_EQ(map->listStalePending(10, stale), 0); // the pending time is the new one
    EXPECT_EQ(waitersOf(seen), 1u);

    // A key with no record at all gets a new one too.
    EXPECT_EQ(map->removeAndReattachCore(QrvCoreInfo(w("vh:clients|>_2")), object()).getState(),
              QrvCoreInfo::kStartRequested);
    EXPECT_TRUE(map->findCore(w("vh"), w("clients"), w(""), w("_2"), seen));

    // A vhost without "Vhost.xml": state 0 and nobody waits.
    const QrvCoreInfo disabled = map->removeAndReattachCore(QrvCoreInfo(w("nofile:|>t")), object());
    EXPECT_EQ(disabled.getState(), QrvCoreInfo::kDisabled);
    EXPECT_EQ(waitersOf(disabled), 0u);
}

TEST_F(QrvCoreMapTest, ListCoresStalePendingAndLaunchTimes)
{
    // One key for each shape a scope gives. The last differs from the first by its inst and not
    // only by case, or it would replace that record.
    const char* keys[] = {"vh:a|i>t", "vh:b|>t", "apps:|>t", ":|>t", "VH:A|j>t"};
    for (const char* k : keys) {
        QrvCoreInfo info{w(k)};
        info.setProcess(object());
        map->AddCore(info);
    }
    // A core without a process object is left out of the lists below.
    map->AddCore(QrvCoreInfo(w("vh:a|x>noprocess")));
    struct Case {
        // An empty filter matches everything, and so does an empty part in a key: "vh:b|>t" is
        // listed for inst "i", and ":|>t" for every vhost. The expected order is that of the keys
        // without regard to case, not that of insertion.
        const char *vhost, *app, *inst;
        std::vector<std::string> keys;
    } cases[] = {
        {"", "", "", {":|>t", "apps:|>t", "vh:a|i>t", "VH:A|j>t", "vh:b|>t"}},
        {"vh", "", "", {":|>t", "vh:a|i>t", "VH:A|j>t", "vh:b|>t"}},
        {"Vh", "a", "", {":|>t", "vh:a|i>t", "VH:A|j>t"}},
        {"vh", "A", "J", {":|>t", "VH:A|j>t"}},
        {"vh", "b", "i", {":|>t", "vh:b|>t"}},
        {"apps", "z", "", {":|>t", "apps:|>t"}},
        {"other/", "", "", {":|>t"}},
    };
    // The list is shared by all cases and starts with a stray entry, so the comparison fails if
    // listCores does not clear it first.
    std::list<QrvCoreInfo> out{QrvCoreInfo(w("left:|>over"))};
    for (const Case& c : cases) {
        const int n = map->listCores(w(c.vhost), w(c.app), w(c.inst), out);
        std::vector<std::string> got;
        for (const QrvCoreInfo& i : out)
            got.push_back(utf8Of(i.getKey()));
        EXPECT_EQ(got, c.keys) << c.vhost << " " << c.app << " " << c.inst;
        EXPECT_EQ(n, static_cast<int>(c.keys.size()));
    }

    // Pending times: made at 0, 100 and 250 seconds after the start, listed at 300.
    map->requestCore(w("vh"), w("plain"), w(""), w("p0"), true);
    s_now = kStart + 100;
    map->requestCore(w("vh"), w("plain"), w(""), w("p1"), true);
    s_now = kStart + 250;
    map->requestCore(w("vh"), w("plain"), w(""), w("p2"), true);
    s_now = kStart + 300;
    // At 300 the ages are 300, 200 and 50 seconds. A limit of 250 reaches only p0, and 199 adds
    // p1. The pair 50 and 49 shows that an age equal to the limit does not count yet.
    struct Stale {
        double seconds;
        std::vector<std::string> keys;
    } stale[] = {{400, {}}, {250, {"vh:plain|>p0"}}, {199, {"vh:plain|>p0", "vh:plain|>p1"}},
                 {50, {"vh:plain|>p0", "vh:plain|>p1"}}, {49, {"vh:plain|>p0", "vh:plain|>p1", "vh:plain|>p2"}}};
    for (const Stale& s : stale) {
        std::list<QrvCoreInfo> listed;
        EXPECT_EQ(map->listStalePending(s.seconds, listed), static_cast<int>(s.keys.size()));
        std::vector<std::string> got;
        for (const QrvCoreInfo& i : listed) {
            got.push_back(utf8Of(i.getKey()));
            EXPECT_EQ(i.getState(), QrvCoreInfo::kPending);
        }
        EXPECT_EQ(got, s.keys) << s.seconds;
    }

    // Launch times: only a pending record that still carries the caller's launch time.
    s_tick = 1000;
    const QrvCoreInfo started = map->attachCore(object(), w("vh"), w("clients"), w("i"), 0); // state 2, launch 1000
    const QrvCoreInfo pending = map->attachCore(object(), w("vh"), w("clients"), w("j"), 0); // now 3
    ASSERT_EQ(pending.getState(), QrvCoreInfo::kPending);
    // A copy that carries a launch time the stored record does not have, as a caller holding an
    // outdated record would.
    QrvCoreInfo old(pending);
    old.setLaunchTime(999);
    // The rows run in order on one stored record. 999 does not match its 1000; the copy with 1000
    // matches and sets 2000; the same copy then fails, for it still says 1000. So of several
    // callers who hold the same launch time, only one gets to renew it.
    struct Renew {
        const QrvCoreInfo* record;
        int64_t to;
        bool renewed;
        int64_t stored;
    } renew[] = {{&old, 2000, false, 1000}, {&pending, 2000, true, 2000}, {&pending, 3000, false, 2000}};
    for (const Renew& r : renew) {
        EXPECT_EQ(map->renewLaunchTime(*r.record, r.to), r.renewed);
        QrvCoreInfo seen;
        ASSERT_TRUE(map->findCore(w("vh"), w("clients"), w(""), w("_0"), seen));
        EXPECT_EQ(seen.getLaunchTime(), r.stored);
    }
    map->AddCore(started); // enabled: no longer pending
    QrvCoreInfo now(started);
    EXPECT_FALSE(map->renewLaunchTime(now, 5000));
    EXPECT_FALSE(map->renewLaunchTime(QrvCoreInfo(w("vh:none|>x")), 0));
}

// ---- roll-over -------------------------------------------------------------------------------------

TEST_F(QrvCoreMapTest, RollOverHandsOverTheOldestCores)
{
    // A tag is the generation, "_" and the rest. The cores are added out of order, so the order of
    // the result must come from the tags.
    const char* tags[] = {"2_1", "0_1", "1_1", "0_2"};
    for (const char* t : tags) {
        QrvCoreInfo info{w(("vh:rolling|>" + std::string(t)).c_str())};
        info.setProcess(object());
        map->AddCore(info);
    }
    // Other applications and cores without a process object do not count.
    QrvCoreInfo elsewhere{w("vh:plain|>0_1")};
    elsewhere.setProcess(object());
    map->AddCore(elsewhere);
    map->AddCore(QrvCoreInfo(w("vh:rolling|>00_1")));

    std::list<QrvCoreInfo> out;
    // Three cores have the rest "1". The two oldest are handed over and 2_1 stays, while 0_2
    // belongs to another rest.
    EXPECT_EQ(map->collectRollOverCores(w("vh"), w("rolling"), w("i"), w("2_1"), out), 2);
    std::vector<std::string> got;
    for (const QrvCoreInfo& i : out)
        got.push_back(utf8Of(i.getTag()));
    EXPECT_EQ(got, (std::vector<std::string>{"0_1", "1_1"}));

    std::list<QrvCoreInfo> none;
    // A tag without a generation before the "_" and an empty tag both collect nothing.
    EXPECT_EQ(map->collectRollOverCores(w("vh"), w("rolling"), w("i"), w("_1"), none), 0);
    EXPECT_EQ(map->collectRollOverCores(w("vh"), w("rolling"), w("i"), w(""), none), 0);
    // The list is not cleared: its size after the call.
    EXPECT_EQ(map->collectRollOverCores(w("VH"), w("Rolling/"), w("i"), w("5_1"), out), 4);
    // One core of that rest: fewer than max cores, nothing moves.
    EXPECT_EQ(map->collectRollOverCores(w("vh"), w("rolling"), w("i"), w("3_2"), none), 0);
    // Without a roll-over period nothing is collected.
    EXPECT_EQ(map->collectRollOverCores(w("vh"), w("plain"), w("i"), w("2_1"), none), 0);

    // A tag without "_" matches any rest.
    QrvCoreInfo bare{w("vh:rolling|>7")};
    // Without a process object this core would not count, and the call below would find 0_2 alone
    // and collect nothing.
    bare.setProcess(object());
    map->AddCore(bare);
    std::list<QrvCoreInfo> three;
    EXPECT_EQ(map->collectRollOverCores(w("vh"), w("rolling"), w("i"), w("9_2"), three), 1);
    EXPECT_EQ(utf8Of(three.front().getTag()), "0_2");
}

// ---- files -----------------------------------------------------------------------------------------

TEST_F(QrvCoreMapTest, VhostFilesAndRefusedNames)
{
    EXPECT_TRUE(map->vhostConfigExists(w("vh")));
    EXPECT_TRUE(map->vhostConfigExists(w("vh/")));
    EXPECT_FALSE(map->vhostConfigExists(w("nofile")));
    // The vhost is already enabled, so there is nothing to rename and the call returns false.
    EXPECT_FALSE(map->enableVhost(w("vh")));
    EXPECT_TRUE(map->disableVhost(w("vh")));
    EXPECT_FALSE(map->vhostConfigExists(w("vh")));
    // Disabling renames Vhost.xml and keeps its content, which lets enableVhost bring it back
    // below.
    EXPECT_TRUE(std::filesystem::exists(tmp.at("ad/vh/Vhost.xml.disabled")));
    EXPECT_FALSE(map->disableVhost(w("vh")));
    // A disabled vhost's new cores are disabled too.
    EXPECT_EQ(map->requestCore(w("vh"), w("plain"), w(""), w("d"), false).getState(), QrvCoreInfo::kDisabled);
    // The two requests around this line pass false and so leave no record behind. A stored record
    // would answer the second request and hide the effect of the renaming.
    EXPECT_TRUE(map->enableVhost(w("vh")));
    EXPECT_TRUE(map->vhostConfigExists(w("vh")));
    EXPECT_EQ(map->requestCore(w("vh"), w("plain"), w(""), w("d"), false).getState(),
              QrvCoreInfo::kStartRequested);

    // A missing Vhost.xml; the adaptor scope has no vhost to check.
    EXPECT_EQ(map->requestCore(w("nofile"), w("x"), w(""), w(""), true).getState(), QrvCoreInfo::kDisabled);
    EXPECT_EQ(map->requestCore(w("vhosts"), w("x"), w(""), w(""), true).getState(), QrvCoreInfo::kStartRequested);

    // Names that lead outside the adaptor's folder are refused and touch nothing.
    std::filesystem::create_directories(tmp.at("outside"));
    // The file really exists, so a name that was followed out of the folder would make
    // vhostConfigExists return true and the test fail.
    tmp.write("outside/Vhost.xml", "<Root/>");
    // With both files present, a name that was followed would also give enableVhost something to
    // rename.
    tmp.write("ad/vh/Vhost.xml.disabled", "<Root/>");
    // The names cover a climb from the start, a climb behind a valid folder, an absolute path, the
    // bare parent, and a path that leaves the folder only to come back into it.
    for (const char* name : {"../outside", "vh/../../outside", "/etc", "..", "../ad/vh"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(map->vhostConfigExists(w(name)));
        EXPECT_FALSE(map->disableVhost(w(name)));
        EXPECT_FALSE(map->enableVhost(w(name)));
        // The request by key needs no settings, so the name gets as far as the vhost check.
        // requestCore could stop before that with a state for missing settings.
        EXPECT_EQ(map->requestCoreByKey(w(name), w("x"), w(""), w(""), true).getState(), QrvCoreInfo::kDisabled);
    }
    // The return values alone would not show a file that was renamed before the refusal, so the
    // files themselves are checked.
    EXPECT_TRUE(std::filesystem::exists(tmp.at("outside/Vhost.xml")));
    EXPECT_FALSE(std::filesystem::exists(tmp.at("outside/Vhost.xml.disabled")));
    EXPECT_TRUE(std::filesystem::exists(tmp.at("ad/vh/Vhost.xml")));

    // A refused adaptor name reaches nothing either.
    map = std::make_unique<QrvCoreMap>(w("../ad"), false);
    EXPECT_FALSE(map->vhostConfigExists(w("vh")));
}

// ---- events ----------------------------------------------------------------------------------------

TEST_F(QrvCoreMapTest, InformationEventsAndTheirThresholds)
{
    // 5000 is the tick set in SetUp. The number after the source file's name is left open, so that
    // moving code in QrvCoreMap.cpp does not break the test.
    const std::regex form(R"(CoreProcess Info\[5000\] (.*) @server/common/QrvCoreMap\.cpp:[0-9]+)");
    // Takes the text events out of a capture and returns their messages without prefix and source
    // position. A text of another form is reported as a failure and not passed over, so no event
    // drops out of the comparison unnoticed.
    const auto messages = [&](const ReportCapture& capture) {
        std::vector<std::string> out;
        for (const auto& e : capture.eventsWithId(msgid::kText)) {
            EXPECT_EQ(e.category, 258);
            EXPECT_EQ(e.kind, arreport::EventKind::Information);
            EXPECT_EQ(e.params.size(), 1u);
            std::smatch m;
            const std::string text = u8(e.params.at(0));
            if (std::regex_match(text, m, form))
                out.push_back(m[1]);
            else
                ADD_FAILURE() << text;
        }
        return out;
    };
    // Each level runs the same calls on a fresh map.
    const auto run = [&](int level) {
        // The map is fresh, so records from an earlier level cannot change which messages the
        // calls give.
        map = std::make_unique<QrvCoreMap>(w("ad"), false);
        arreport::setVerboseLevel(level);
        ReportCapture capture;
        QrvCoreInfo seen;
        map->findCore(w("vh"), w("x"), w(""), w("t"), seen);
        const QrvCoreInfo r = map->requestCore(w("vh"), w("plain"), w(""), w("t"), true);
        map->setPID(w("vh"), w("plain"), w(""), w("t"), 12);
        QrvCoreInfo withPid(r);
        withPid.setPid(12);
        QrvCoreMap::WaiterList waiters;
        map->AddCore(withPid, waiters);
        // withPid and the stored record both lack a process object, so the stored one is replaced
        // ("found:1").
        map->removeAndReattachCore(withPid, object());
        // This form of AddCore reports the key without the pid, although the record carries one.
        map->AddCore(withPid);
        map->RemoveCore(w("vh"), w("plain"), w(""), w("t"), 12, waiters);
        // The record is already gone by now, and the removal is reported all the same.
        map->RemoveCore(withPid);
        QrvCoreInfo other(withPid);
        other.setProcess(object());
        // No record is left, hence "found:0"; this call makes the one that the next call meets.
        map->removeAndReattachCore(withPid, object());
        // The process object differs from the stored record's empty one, so the caller waits for
        // the start already requested and nothing new is made.
        map->removeAndReattachCore(other, object());
        return messages(capture);
    };
    EXPECT_TRUE(run(2).empty());
    // Only the failed lookup is reported from level 3 on; the other events need a higher level.
    EXPECT_EQ(run(3), std::vector<std::string>{"QrvCoreMap::findCore: could not found core with key:vh:x|>t"});
    // In the order of the calls in run(). The texts are compared word for word, so they must stay
    // as the map writes them.
    const std::vector<std::string> all = {
        "QrvCoreMap::findCore: could not found core with key:vh:x|>t",
        "QrvCoreMap::setPID core key:vh:plain|>t pid:12",
        "AddCore in map. Core state is ENABLED. key:vh:plain|>t pid:12",
        "QrvCoreMap::removeAndReattachCore. New core info created. Key:vh:plain|>t.Is core info found:1",
        "AddCore in map. Core state is ENABLED. key:vh:plain|>t",
        "RemoveCore from map. key:vh:plain|>t pid:12",
        "RemoveCore from map. key:vh:plain|>t",
        "QrvCoreMap::removeAndReattachCore. New core info created. Key:vh:plain|>t.Is core info found:0",
        "QrvCoreMap::removeAndReattachCore . Already requested for start.In pending state now. Key:vh:plain|>t",
    };
    EXPECT_EQ(run(4), all);
    // Level 5 keeps the "above 3" events but not the level-4 ones.
    std::vector<std::string> above3;
    // The three removeAndReattachCore messages drop out, which leaves six of the nine. Those three
    // appear at level 4 exactly, the others from their level upwards.
    for (const std::string& m : all)
        if (m.find("removeAndReattachCore") == std::string::npos)
            above3.push_back(m);
    EXPECT_EQ(run(5), above3);
}

// ---- threads ---------------------------------------------------------------------------------------

TEST_F(QrvCoreMapTest, ConcurrentRequestersStartOneCore)
{
    constexpr int kThreads = 8;
    for (const bool attach : {false, true}) {
        map = std::make_unique<QrvCoreMap>(w("ad"), false);
        // "go" holds every thread back until all eight have arrived, so that their requests really
        // overlap and are not made one after another.
        std::atomic<int> starters{0}, pending{0}, go{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The thread number is captured by value because the loop changes it. The rest is
            // captured by reference and outlives the threads, which are joined before the block
            // ends.
            threads.emplace_back([&, t] {
                go.fetch_add(1);
                while (go.load() < kThreads)
                    std::this_thread::yield();
                // Each thread passes its own inst, but "plain" has scope app, so all of them ask
                // for the same key.
                const QrvCoreInfo info =
                    attach ? map->attachCore(object(), w("vh"), w("plain"), w(std::to_string(t).c_str()), -1)
                           : map->requestCore(w("vh"), w("plain"), w(std::to_string(t).c_str()), w("_"), true);
                // Any other state is counted on neither side, and the totals 1 and 7 below then
                // fail.
                if (info.getState() == QrvCoreInfo::kStartRequested)
                    starters.fetch_add(1);
                else if (info.getState() == QrvCoreInfo::kPending)
                    pending.fetch_add(1);
            });
        }
        for (std::thread& th : threads)
            th.join();
        EXPECT_EQ(starters.load(), 1) << attach;
        EXPECT_EQ(pending.load(), kThreads - 1) << attach;
        if (attach) {
            QrvCoreInfo seen;
            // attachCore without a core id gives "plain" an empty tag, so the record is found
            // under "" and not under the "_" of the other round.
            ASSERT_TRUE(map->findCore(w("vh"), w("plain"), w(""), w(""), seen));
            QrvCoreMap::WaiterList waiters;
            map->AddCore(seen, waiters);
            // All eight are queued: the thread that was told to start the core waits for it just
            // like the others.
            EXPECT_EQ(waiters.size(), static_cast<size_t>(kThreads));
        }
    }
}

} // namespace
