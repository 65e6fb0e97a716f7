// Allow/deny decisions: list parsing, the order, configuration and both comparers.
#include "util/net/ArPermissionSet.h"

#include "../core/ReportCapture.h"
#include "NetFakes.h"
#include "util/core/ArConfig.h"
#include "util/net/ConnectPermissionComparer.h"
#include "util/net/NormalPermissionComparer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using netfakes::utf8;

namespace {

std::vector<std::string> texts(const std::vector<ArString>& list)
{
    std::vector<std::string> out;
    for (const ArString& s : list)
        out.push_back(utf8(s));
    return out;
}

using Strings = std::vector<std::string>;

// Answers from a fixed table and counts what it was asked.
class ScriptedComparer : public IPermissionComparer {
public:
    // `decide` is three-way: the default -1 leaves the answer to the lists, 0 refuses outright and
    // 1 admits outright.
    ScriptedComparer(std::vector<std::string> matching, int decide = -1)
        : m_matching(std::move(matching)), m_decide(decide)
    {
    }
    // Returning false means undecided and leaves `result` untouched; true makes `result` final,
    // and the set must then ask about no list entry.
    bool preCheck(bool& result) override
    {
        if (m_decide < 0)
            return false;
        result = m_decide == 1;
        return true;
    }
    bool match(const ArString& entry) override
    {
        // Recorded before the lookup, so entries that miss show up too and the tests can read how
        // far a walk went.
        asked.push_back(utf8(entry));
        for (const std::string& m : m_matching)
            if (m == asked.back())
                return true;
        return false;
    }
    Strings asked;

private:
    std::vector<std::string> m_matching;
    int m_decide;
};

class PermissionSetTest : public netfakes::NetTest {};

// A fresh set reports "All" as its deny text while its deny list is empty, so that text is not
// parsed into an entry. The decision comes from the empty lists, and the comparer is not asked for
// a match.
TEST_F(PermissionSetTest, NewSetAllowsEverybody)
{
    ArPermissionSet set;
    EXPECT_EQ(set.getOrder(), ArPermissionSet::kDenyAllow);
    EXPECT_EQ(utf8(set.getOrderText()), "Deny,Allow");
    EXPECT_TRUE(set.getAllowText().isEmpty());
    EXPECT_EQ(utf8(set.getDenyText()), "All");
    EXPECT_TRUE(set.getAllowList().empty());
    EXPECT_TRUE(set.getDenyList().empty());
    ScriptedComparer nothing({});
    EXPECT_TRUE(set.isAllowed(nothing));
    EXPECT_TRUE(nothing.asked.empty());
}

TEST_F(PermissionSetTest, ListParsing)
{
    // Typed entries are lower-cased, but the configured name is appended as it stands, which the
    // capital G makes visible.
    ArNetInfo::instance().setLocalhost(ArString(u"Gateway"));
    struct Case {
        const char16_t* text;
        Strings allow; // the allow list; the deny list is the same without "Gateway"
    } const cases[] = {
        {u"10.0.0.1,,ALL,x", {"all", "Gateway"}}, // "all" drops what came before and ends parsing
        {u" A , ,b,,C ", {"a", "b", "c", "Gateway"}},
        {u"", {}},
        {u" , ,,", {}},
        {u"all", {"all", "Gateway"}},
        {u"Host.Example.COM", {"host.example.com", "Gateway"}},
    };
    for (const Case& c : cases) {
        ArPermissionSet set;
        set.setAllow(ArString(c.text));
        set.setDeny(ArString(c.text));
        EXPECT_EQ(texts(set.getAllowList()), c.allow) << utf8(c.text);
        // The allow list gets the local name appended only when parsing produced an entry, so an
        // empty expectation has nothing to remove; pop_back on an empty vector would be undefined
        // behaviour.
        Strings deny = c.allow;
        if (!deny.empty())
            deny.pop_back();
        EXPECT_EQ(texts(set.getDenyList()), deny) << utf8(c.text);
        // The text getters return the string as it was set, with its spaces, empty items and case,
        // not a form rebuilt from the list.
        EXPECT_EQ(utf8(set.getAllowText()), utf8(c.text));
        EXPECT_EQ(utf8(set.getDenyText()), utf8(c.text));
    }

    // Without a configured name the entry is "localhost"; a second call replaces the list.
    ArNetInfo::instance().setLocalhost(ArString());
    ArPermissionSet set;
    set.setAllow(ArString(u"a,b"));
    set.setAllow(ArString(u"c"));
    EXPECT_EQ(texts(set.getAllowList()), (Strings{"c", "localhost"}));
}

// Order 1 is Deny,Allow and 0 is Allow,Deny. A text is split at the first comma, both words are
// trimmed and compared without case, and anything but the two known pairs leaves the order alone.
// For "Deny,Allow,x" the second word is "Allow,x", so 0 stays 0.
TEST_F(PermissionSetTest, OrderTexts)
{
    struct Case {
        int32_t before;
        const char16_t* text;
        int32_t after;
    } const cases[] = {
        {0, u" deny ,   allow ", 1},
        {1, u"Allow,Deny", 0},
        {0, u"Deny", 0}, // no comma: unchanged
        {1, u"allow", 1},
        {0, u"Allow,Allow", 0},  // other words: unchanged
        {0, u"Deny,Allow,x", 0}, // split at the first comma only
        {1, u",", 1},
        {0, u"DENY,ALLOW", 1},
    };
    for (const Case& c : cases) {
        ArPermissionSet set;
        set.setOrderForTest(c.before);
        set.setOrder(ArString(c.text));
        EXPECT_EQ(set.getOrder(), c.after) << utf8(c.text);
    }
    ArPermissionSet set;
    set.setOrderForTest(0);
    EXPECT_EQ(utf8(set.getOrderText()), "Allow,Deny");
}

TEST_F(PermissionSetTest, InvalidOrderIsReportedAndAllows)
{
    ReportCapture capture;
    ArPermissionSet set;
    set.setDeny(ArString(u"x"));
    set.setOrderForTest(7);
    EXPECT_TRUE(set.getOrderText().isEmpty());
    EXPECT_EQ(capture.checkCount(), 1u);
    ScriptedComparer denies({"x"});
    // The deny entry matches, yet the client passes: an order that is neither of the two known
    // values reports a failed check and admits. The count is cumulative, one from getOrderText and
    // one from here.
    EXPECT_TRUE(set.isAllowed(denies));
    EXPECT_EQ(capture.checkCount(), 2u);

    // With both lists empty the order is never looked at.
    ArPermissionSet empty;
    empty.setOrderForTest(7);
    EXPECT_TRUE(empty.isAllowed(denies));
    EXPECT_EQ(capture.checkCount(), 2u);
}

// Under Allow,Deny a client passes when an allow entry matches and no deny entry does; under
// Deny,Allow it is refused only when a deny entry matches and no allow entry does. With allow "e",
// deny "c" and a client matching "c", Deny,Allow finds the denial and nothing to override it, so
// the answer is false.
TEST_F(PermissionSetTest, DecisionTable)
{
    struct Case {
        const char16_t* order;
        const char16_t* allow;
        const char16_t* deny;
        Strings matching;
        bool allowed;
    } const cases[] = {
        {u"Allow,Deny", u"", u"d", {"c"}, false}, // nothing allows it
        {u"Deny,Allow", u"", u"d", {"c"}, true},
        {u"Allow,Deny", u"c", u"", {"c"}, true},
        {u"Allow,Deny", u"c", u"c", {"c"}, false},
        {u"Deny,Allow", u"c", u"c", {"c"}, true}, // allow overrides deny
        {u"Deny,Allow", u"e", u"c", {"c"}, false},
        {u"Deny,Allow", u"all", u"all", {"all"}, true},
        {u"Allow,Deny", u"all", u"all", {"all"}, false},
    };
    for (const Case& c : cases) {
        ArPermissionSet set;
        set.setOrder(ArString(c.order));
        set.setAllow(ArString(c.allow));
        set.setDeny(ArString(c.deny));
        ScriptedComparer comparer(c.matching);
        EXPECT_EQ(set.isAllowed(comparer), c.allowed)
            << utf8(c.order) << " allow=" << utf8(c.allow) << " deny=" << utf8(c.deny);
    }
}

TEST_F(PermissionSetTest, WalkStopsAtFirstMatchAndPreCheckDecides)
{
    ArPermissionSet set;
    set.setOrder(ArString(u"Allow,Deny"));
    set.setAllow(ArString(u"a,b,c"));
    set.setDeny(ArString(u"x,y"));
    ScriptedComparer comparer({"b"});
    EXPECT_TRUE(set.isAllowed(comparer));
    // The match on "b" ends the allow walk, so "c" is not asked, but it does not settle the
    // decision: the deny list is still walked, to its end because neither "x" nor "y" matches.
    EXPECT_EQ(comparer.asked, (Strings{"a", "b", "x", "y"}));

    ScriptedComparer refuses({"a", "b", "c"}, 0);
    EXPECT_FALSE(set.isAllowed(refuses));
    EXPECT_TRUE(refuses.asked.empty());
    ScriptedComparer admits({}, 1);
    EXPECT_TRUE(set.isAllowed(admits));
    EXPECT_TRUE(admits.asked.empty());
    // preCheck decides even on an empty set.
    EXPECT_FALSE(ArPermissionSet().isAllowed(refuses));
}

TEST_F(PermissionSetTest, ReadConfig)
{
    ArNetInfo::instance().setLocalhost(ArString(u"gw"));
    const ArConfigNodePtr full =
        ArConfig::processString(ArString(u"<Access><Allow>10.0.0.1, Host</Allow><Deny>ALL, "
                                         u"10.0.0.2</Deny><Order>Allow , Deny</Order></Access>"));
    ASSERT_TRUE(full);
    ArPermissionSet set;
    set.readConfig(full);
    EXPECT_EQ(texts(set.getAllowList()), (Strings{"10.0.0.1", "host", "gw"}));
    EXPECT_EQ(texts(set.getDenyList()), (Strings{"all"}));
    EXPECT_EQ(set.getOrder(), ArPermissionSet::kAllowDeny);
    EXPECT_EQ(utf8(set.getDenyText()), "ALL, 10.0.0.2");

    // Missing and empty children take the defaults, which replace what the set held.
    const ArConfigNodePtr sparse = ArConfig::processString(ArString(u"<Access><Allow></Allow></Access>"));
    ASSERT_TRUE(sparse);
    set.readConfig(sparse);
    EXPECT_TRUE(set.getAllowList().empty());
    EXPECT_TRUE(set.getDenyList().empty());
    // The default deny text is empty here, unlike the "All" of a newly built set.
    EXPECT_TRUE(set.getDenyText().isEmpty());
    EXPECT_EQ(set.getOrder(), ArPermissionSet::kDenyAllow);

    ArPermissionSet fromNull;
    // Set away from the default first; otherwise the check after the null node could not tell a
    // reset from no change.
    fromNull.setOrder(ArString(u"Allow,Deny"));
    fromNull.readConfig(ArConfigNodePtr());
    EXPECT_EQ(fromNull.getOrder(), ArPermissionSet::kDenyAllow);
}

TEST_F(PermissionSetTest, ClientAddresses)
{
    auto client = [](const char* text) {
        SockAddrStore r;
        EXPECT_EQ(r.ParseNumeric(text, 40000, 0), 0) << text;
        return r;
    };
    ArPermissionSet allowDeny;
    allowDeny.setOrder(ArString(u"Allow,Deny"));
    allowDeny.setDeny(ArString(u"10.0.0.1"));
    ArPermissionSet denyAllow = allowDeny;
    denyAllow.setOrder(ArString(u"Deny,Allow"));

    ConnectPermissionComparer other(client("10.0.0.2"), nullptr);
    EXPECT_FALSE(allowDeny.isAllowed(other));
    ConnectPermissionComparer other2(client("10.0.0.2"), nullptr);
    EXPECT_TRUE(denyAllow.isAllowed(other2));
    ConnectPermissionComparer denied(client("10.0.0.1"), nullptr);
    EXPECT_FALSE(denyAllow.isAllowed(denied));

    // Local clients pass whatever the lists say: the loopback address, and the address the
    // configured localhost name stands for.
    ArPermissionSet nobody;
    nobody.setOrder(ArString(u"Allow,Deny"));
    nobody.setDeny(ArString(u"all"));
    ConnectPermissionComparer loopback(client("127.0.0.1"), nullptr);
    EXPECT_TRUE(nobody.isAllowed(loopback));
    ConnectPermissionComparer notLoopback(client("127.0.0.2"), nullptr);
    EXPECT_FALSE(nobody.isAllowed(notLoopback));
    ArNetInfo::instance().setLocalhost(ArString(u"10.9.9.9"));
    ConnectPermissionComparer configured(client("10.9.9.9"), nullptr);
    EXPECT_TRUE(nobody.isAllowed(configured));

    // A prefix entry, and a client without a numeric text never matching.
    ArPermissionSet prefix;
    prefix.setOrder(ArString(u"Allow,Deny"));
    prefix.setAllow(ArString(u"192.168"));
    ConnectPermissionComparer inside(client("192.168.4.5"), nullptr);
    EXPECT_TRUE(prefix.isAllowed(inside));
    ConnectPermissionComparer outside(client("192.169.4.5"), nullptr);
    EXPECT_FALSE(prefix.isAllowed(outside));
    // A default-built store holds no client address, so not even "all" matches.
    ConnectPermissionComparer noAddress(SockAddrStore(), nullptr);
    EXPECT_FALSE(noAddress.match(ArString(u"all")));
}

TEST(NormalPermissionComparerTest, MatchesAllAndTheName)
{
    struct Case {
        const char16_t* entry;
        bool match;
    } const cases[] = {
        {u"all", true}, {u"ALL", true}, {u"alice", true}, {u"ALICE", true}, {u"bob", false}, {u"", false},
    };
    NormalPermissionComparer wide(ArString(u"Alice"));
    NormalPermissionComparer narrow("alice");
    // Both constructors must behave alike, and case is ignored on both sides: the name "Alice"
    // matches the entry "alice", and the name "alice" matches "ALICE".
    for (const Case& c : cases) {
        EXPECT_EQ(wide.match(ArString(c.entry)), c.match) << utf8(c.entry);
        EXPECT_EQ(narrow.match(ArString(c.entry)), c.match) << utf8(c.entry);
    }
    bool result = false;
    // A name comparer leaves the decision to the lists, whereas the address comparer admits local
    // clients whatever the lists say.
    EXPECT_FALSE(wide.preCheck(result));
    EXPECT_TRUE(NormalPermissionComparer(static_cast<const char*>(nullptr)).getName().isEmpty());

    ArPermissionSet set;
    set.setOrder(ArString(u"Allow,Deny"));
    set.setAllow(ArString(u"alice,bob"));
    set.setDeny(ArString(u"bob"));
    NormalPermissionComparer bob("Bob");
    NormalPermissionComparer carol("carol");
    EXPECT_TRUE(set.isAllowed(wide));
    // bob is on both lists, and Allow,Deny lets the denial win; carol is on neither and is refused
    // because nothing allows that name.
    EXPECT_FALSE(set.isAllowed(bob));
    EXPECT_FALSE(set.isAllowed(carol));
}

} // namespace
