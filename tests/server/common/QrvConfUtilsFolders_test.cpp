// The configuration-folder scans and the application-configuration loader of QrvConfUtils, on
// a temporary tree.
#include "server/common/QrvConfUtils.h"

#include "tests/util/core/ConfigTestFolder.h"
#include "util/core/ArConfig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Gives scan results a fixed order, since the order in which a folder is read is not something a
// test can rely on. Duplicates stay in, and the vhost scan below depends on that because one name
// is expected twice.
std::vector<std::string> sorted(const std::list<ArString>& names)
{
    std::vector<std::string> out;
    for (const ArString& n : names)
        out.push_back(utf8Of(n));
    std::sort(out.begin(), out.end());
    return out;
}

std::map<std::string, std::string> plain(const std::map<ArString, ArString>& apps)
{
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : apps)
        out[utf8Of(k)] = utf8Of(v);
    return out;
}

// The setting source holds plain function pointers, which cannot carry a fixture object. The path
// of the temporary tree therefore goes through a static string that configFolder returns. The two
// null members leave the setting lookup and the processor count without a replacement.
class QrvConfUtilsFolders : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The call returns the source that was active before, and TearDown puts it back so that
        // later tests don't see this tree. The folder text may be set afterwards because
        // configFolder reads it at the time of each call.
        m_previous = QrvConfUtils::setSettingSource({nullptr, nullptr, &configFolder});
        folderText() = tmp.folder();
    }
    void TearDown() override { QrvConfUtils::setSettingSource(m_previous); }

    // Each call to ::mkdir makes one level only, so a parent has to stand before its children in
    // the list. A failed ASSERT_EQ leaves this helper but not the calling test, which goes on with
    // an incomplete tree.
    void mkdirs(std::initializer_list<const char*> names)
    {
        for (const char* n : names)
            ASSERT_EQ(::mkdir(tmp.at(n).c_str(), 0700), 0) << n;
    }
    static ArString& folderText()
    {
        static ArString folder;
        return folder;
    }
    static ArString configFolder() { return folderText(); }

    // The text of `path` below the root of `node`, "-" when there is none.
    static std::string textAt(const ArConfigNodePtr& node, const char16_t* path)
    {
        // The path starts below the root element: "Application/Level" matches
        // Root/Application/Level. Because a missing element gives "-", it can be told apart from
        // one that exists with empty text.
        const ArConfigNodePtr n = ArConfig::findPath(node, ArString(path));
        return n ? utf8Of(n->text()) : "-";
    }

    ConfigTestFolder tmp;

private:
    QrvConfUtils::SettingSource m_previous;
};

TEST_F(QrvConfUtilsFolders, SubfolderScans)
{
    mkdirs({"adaptors", "adaptors/_defaultRoot_", "adaptors/plain", "adaptors/two", "adaptors/both"});
    tmp.write("adaptors/file.xml", "<Root/>");
    tmp.write("adaptors/_defaultRoot_/Adaptor.xml", "<Root/>");
    tmp.write("adaptors/two/Vhost.xml", "<Root/>");
    tmp.write("adaptors/both/Vhost.xml", "<Root/>");
    tmp.write("adaptors/both/Vhost.xml.disabled", "<Root/>");
    // A link to a folder counts as a folder. It is listed as "link" by the plain scan and again by
    // the vhost scan, which finds the Vhost.xml of "two" through it.
    ASSERT_EQ(::symlink(tmp.at("adaptors/two").c_str(), tmp.at("adaptors/link").c_str()), 0);

    std::list<ArString> all;
    EXPECT_TRUE(QrvConfUtils::listSubfolders(tmp.path("adaptors"), all, nullptr));
    EXPECT_EQ(sorted(all), (std::vector<std::string>{"_defaultRoot_", "both", "link", "plain", "two"}));
    std::list<ArString> empty;
    // An empty name list must act like a null one and filter nothing, so all five folders come
    // back. The plain file file.xml is not among them.
    const std::list<ArString> none;
    EXPECT_TRUE(QrvConfUtils::listSubfolders(tmp.path("adaptors"), empty, &none));
    EXPECT_EQ(empty.size(), 5u);

    std::list<ArString> adaptors;
    EXPECT_TRUE(QrvConfUtils::listAdaptorFolders(tmp.path("adaptors"), adaptors));
    // Only _defaultRoot_ holds an Adaptor.xml; the other folders are passed over without making
    // the scan fail.
    EXPECT_EQ(sorted(adaptors), (std::vector<std::string>{"_defaultRoot_"}));

    std::list<ArString> vhosts;
    EXPECT_TRUE(QrvConfUtils::listVhostFolders(tmp.path("adaptors"), vhosts));
    // The folder "both" holds Vhost.xml and Vhost.xml.disabled and is listed once for each file. A
    // caller that needs unique names has to remove the repeats itself.
    EXPECT_EQ(sorted(vhosts), (std::vector<std::string>{"both", "both", "link", "two"}));

    // One list is shared by the four failing calls, so the final emptiness check covers them all.
    // The inputs are an empty path, a missing folder, a plain file, and an existing folder that
    // has no adaptor folder in it.
    std::list<ArString> out;
    EXPECT_FALSE(QrvConfUtils::listSubfolders(ArString(), out, nullptr));
    EXPECT_FALSE(QrvConfUtils::listSubfolders(tmp.path("missing"), out, nullptr));
    EXPECT_FALSE(QrvConfUtils::listSubfolders(tmp.path("adaptors/file.xml"), out, nullptr));
    EXPECT_FALSE(QrvConfUtils::listAdaptorFolders(tmp.path("adaptors/plain"), out));
    EXPECT_TRUE(out.empty());
}

TEST_F(QrvConfUtilsFolders, AppFoldersAndVhostApps)
{
    mkdirs({"apps1", "apps1/live", "apps1/vod", "apps2", "apps2/vod", "apps2/chat", "vh", "vh/local", "bare",
            "bare/own"});
    // The map goes from an application name to the folder that contains it, not to the
    // application's own path. Both calls add to the same map, which is how the clash over "vod"
    // arises.
    std::map<ArString, ArString> apps;
    // Trimmed, "\" read as "/"; the first folder of a name stays.
    EXPECT_TRUE(QrvConfUtils::mapAppFolders(ArString("  " + tmp.at("apps1") + " "), apps));
    EXPECT_TRUE(QrvConfUtils::mapAppFolders(ArString(tmp.at("apps2")), apps));
    EXPECT_EQ(plain(apps),
              (std::map<std::string, std::string>{
                  {"live", tmp.at("apps1")}, {"vod", tmp.at("apps1")}, {"chat", tmp.at("apps2")}}));
    std::map<ArString, ArString> none;
    EXPECT_FALSE(QrvConfUtils::mapAppFolders(tmp.path("nothing"), none));

    // The empty entry between the two semicolons is skipped. Here apps2 comes first, so "vod" now
    // belongs to apps2, the reverse of the result above: the order inside AppsDir decides.
    tmp.write("vh/Vhost.xml", "<Root><VHost><AppsDir>" + tmp.at("apps2") + ";;" + tmp.at("apps1") +
                                  "</AppsDir></VHost></Root>");
    std::map<ArString, ArString> vhostApps;
    EXPECT_TRUE(QrvConfUtils::readVhostApps(tmp.path("vh"), vhostApps));
    EXPECT_EQ(plain(vhostApps),
              (std::map<std::string, std::string>{
                  {"live", tmp.at("apps1")}, {"vod", tmp.at("apps2")}, {"chat", tmp.at("apps2")}}));

    // No AppsDir: the vhost folder's own subfolders.
    tmp.write("bare/Vhost.xml", "<Root><VHost/></Root>");
    std::map<ArString, ArString> bareApps;
    EXPECT_TRUE(QrvConfUtils::readVhostApps(tmp.path("bare"), bareApps));
    EXPECT_EQ(plain(bareApps), (std::map<std::string, std::string>{{"own", tmp.at("bare")}}));

    std::map<ArString, ArString> missing;
    // This check has to run before the next line, which puts a malformed Vhost.xml into the same
    // folder. The first call fails for lack of the file, the second because its tags don't match,
    // and neither may add an entry.
    EXPECT_FALSE(QrvConfUtils::readVhostApps(tmp.path("apps1"), missing)); // no Vhost.xml
    tmp.write("apps1/Vhost.xml", "<Root><a></b></Root>");
    EXPECT_FALSE(QrvConfUtils::readVhostApps(tmp.path("apps1"), missing));
    EXPECT_TRUE(missing.empty());
}

TEST_F(QrvConfUtilsFolders, ApplicationConfig)
{
    // configuration folder / vhost / dir holds the vhost level; applications live in AppsDir
    // folders or, in Local mode, beside it.
    mkdirs({"vh", "vh/ad", "vh/ad/local", "appsdir", "appsdir/listed", "outside"});
    // Keep appears at this level only. Finding "k" in the configuration of "listed" later shows
    // that the application's file is laid over the vhost level and does not replace it.
    tmp.write("vh/ad/Application.xml",
              "<Root><Application><Level>vhost</Level><Keep>k</Keep></Application></Root>");
    // The blank first entry must be skipped so that the real folder after it is still searched.
    tmp.write("vh/ad/Vhost.xml",
              "<Root><VHost><AppsDir>  ;" + tmp.at("appsdir") + "</AppsDir></VHost></Root>");
    tmp.write(
        "appsdir/listed/Application.xml",
        "<Root><Application><Level>listed</Level><JSEngine><Max>3</Max></JSEngine></Application></Root>");
    // This application lies in the vhost folder, outside AppsDir. It is found because the
    // Vhost.xml above names no proxy mode, which counts as Local.
    tmp.write("vh/ad/local/Application.xml", "<Root><Application><Level>local</Level></Application></Root>");
    // This file is the bait for the path cases below. From vh/ad, the name "../../outside"
    // resolves to exactly this folder, so a loader that followed it would return the level
    // "outside".
    tmp.write("outside/Application.xml", "<Root><Application><Level>outside</Level></Application></Root>");

    const ArString vh(u"vh"), ad(u"ad");
    EXPECT_EQ(textAt(QrvConfUtils::loadApplicationConfig(vh, ad, ArString()), u"Application/Level"), "vhost");
    const ArConfigNodePtr listed = QrvConfUtils::loadApplicationConfig(vh, ad, ArString(u"listed"));
    EXPECT_EQ(textAt(listed, u"Application/Level"), "listed");
    EXPECT_EQ(textAt(listed, u"Application/Keep"), "k");
    EXPECT_EQ(textAt(listed, u"Application/ScriptEngine/Max"), "3");
    EXPECT_EQ(textAt(QrvConfUtils::loadApplicationConfig(vh, ad, ArString(u"local")), u"Application/Level"),
              "local");
    EXPECT_EQ(textAt(QrvConfUtils::loadApplicationConfig(vh, ad, ArString(u"absent")), u"Application/Level"),
              "vhost");

    // Names that would lead outside the configuration folder.
    struct Case {
        // A bad vhost or dir yields no configuration at all, hence "-". A bad application name
        // costs only the application's own level, so the vhost level still comes back:
        // "../../outside" gives "vhost".
        const char16_t *vhost, *dir, *app;
        const char* level;
    } cases[] = {
        {u"..", u"ad", u"", "-"},         {u"vh", u"../outside", u"", "-"},
        {u"/etc", u"ad", u"", "-"},       {u"vh", u"ad", u"../../outside", "vhost"},
        {u"vh", u"ad", u"/tmp", "vhost"}, {u"vh", u"missing", u"listed", "-"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(
            textAt(QrvConfUtils::loadApplicationConfig(ArString(c.vhost), ArString(c.dir), ArString(c.app)),
                   u"Application/Level"),
            c.level)
            << utf8Of(ArString(c.vhost)) << " " << utf8Of(ArString(c.dir)) << " " << utf8Of(ArString(c.app));

    // A mode other than Local does not look beside the vhost.
    tmp.write("vh/ad/Vhost.xml", "<Root><VHost><Proxy><Mode>remote</Mode></Proxy></VHost></Root>");
    // The same call returned "local" before Vhost.xml was rewritten, so the loader has to pick up
    // the new file contents here.
    EXPECT_EQ(textAt(QrvConfUtils::loadApplicationConfig(vh, ad, ArString(u"local")), u"Application/Level"),
              "vhost");
}

TEST(QrvConfUtilsNames, ScriptEngineAndNumberPrefix)
{
    // Two JSEngine elements, one with content and one empty, are separated by an unrelated one. A
    // rename that stopped after the first match would leave one behind and fail the count of two.
    ArConfigNodePtr app = ArConfig::processString(
        ArString(u"<Application><JSEngine><Max>3</Max></JSEngine><Other/><JSEngine/></Application>"));
    ASSERT_TRUE(app);
    QrvConfUtils::adoptScriptEngineName(app);
    EXPECT_EQ(app->getChildren(ArString(u"ScriptEngine")).size(), 2u);
    EXPECT_TRUE(app->getChildren(ArString(u"JSEngine")).empty());
    EXPECT_EQ(utf8Of(ArConfig::findPath(app, ArString(u"ScriptEngine/Max"))->text()), "3");
    // A null node must be accepted and do nothing.
    QrvConfUtils::adoptScriptEngineName(ArConfigNodePtr());

    // The comparison is numeric, so 2_b comes before 10_a although plain text order would say
    // otherwise. Text after the number does not break a tie: 3_x is not less than 3_y. A name
    // without a leading number, such as x_1, sorts before 1_x.
    struct Case {
        const char16_t *a, *b;
        bool less;
    } cases[] = {
        {u"2_b", u"10_a", true}, {u"10_a", u"2_b", false}, {u"3_x", u"3_y", false},
        {u"x_1", u"1_x", true},  {u"7", u"12_z", true},    {u"5_a_9", u"6_", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QrvConfUtils::lessByNumberPrefix(ArString(c.a), ArString(c.b)), c.less)
            << utf8Of(ArString(c.a)) << " " << utf8Of(ArString(c.b));
}

} // namespace
