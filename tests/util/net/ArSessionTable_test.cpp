// The session table: both indexes through add, find and remove, the form and uniqueness of
// keys, and visits that change the table.
#include "util/net/ArSessionTable.h"

#include "tests/util/core/ReportCapture.h"
#include "util/core/Base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

class FakeSession : public ISession {
public:
    FakeSession(uint32_t id, std::string name) : m_id(id), m_name(std::move(name)) {}
    uint32_t getSessionId() const override { return m_id; }
    const std::string& name() const { return m_name; }

private:
    uint32_t m_id;
    std::string m_name;
};

ISessionPtr session(uint32_t id, const std::string& name = std::string()) { return ISessionPtr(new FakeSession(id, name)); }

const std::string& nameOf(const ISessionPtr& s) { return static_cast<FakeSession*>(s.get())->name(); }

bool inUrlSafeAlphabet(const ArStringA& text)
{
    for (int i = 0; i < text.length(); ++i)
        if (!std::strchr(kBase64UrlSafeAlphabet, text.charAt(i)) || text.charAt(i) == 0)
            return false;
    return true;
}

TEST(ArSessionTable, AddFindRemoveKeepBothIndexes)
{
    // Each step adds a named session with an id, or removes one by name (a name never added
    // stands for an unknown key); afterwards the listed names must be found under their keys
    // and the id index must map ids 1 and 2 to the named sessions ("" for none).
    struct Step {
        char op; // '+' add, '-' remove
        const char* name;
        uint32_t id;
        std::vector<std::string> live;
        const char* ownerOf1;
        const char* ownerOf2;
    } steps[] = {
        {'+', "a", 1, {"a"}, "a", ""},
        {'+', "b", 2, {"a", "b"}, "a", "b"},
        {'+', "c", 1, {"a", "b", "c"}, "c", "b"}, // a second session with id 1 takes the index
        {'-', "a", 0, {"b", "c"}, "c", "b"},      // the older one leaves without touching it
        {'-', "x", 0, {"b", "c"}, "c", "b"},      // unknown key
        {'-', "c", 0, {"b"}, "", "b"},
        {'-', "c", 0, {"b"}, "", "b"},            // twice
        {'+', "d", 2, {"b", "d"}, "", "d"},
        {'-', "b", 0, {"d"}, "", "d"},
        {'-', "d", 0, {}, "", ""},
    };
    ArSessionTable table(0x01020304);
    std::map<std::string, ArSessionKey> keys;
    std::map<std::string, ISessionPtr> sessions;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(1, step.op) + step.name);
        if (step.op == '+') {
            sessions[step.name] = session(step.id, step.name);
            keys[step.name] = table.add(sessions[step.name]);
            ASSERT_FALSE(keys[step.name].isNull());
        } else {
            const auto it = keys.find(step.name);
            EXPECT_TRUE(table.remove(it != keys.end() ? it->second : ArSessionKey{12345, 678}));
        }
        EXPECT_EQ(table.size(), step.live.size());
        for (const auto& [name, key] : keys) {
            const bool live = std::count(step.live.begin(), step.live.end(), name) != 0;
            const ISessionPtr found = table.find(key);
            EXPECT_EQ(found.get(), live ? sessions[name].get() : nullptr) << name;
        }
        for (const auto& [id, owner] : {std::pair<uint32_t, const char*>{1, step.ownerOf1}, {2, step.ownerOf2}}) {
            const ArSessionKey key = table.keyOfId(id);
            if (*owner == 0)
                EXPECT_TRUE(key.isNull()) << id;
            else
                EXPECT_EQ(key, keys[owner]) << id;
        }
    }
    EXPECT_FALSE(table.find(ArSessionKey()));
    EXPECT_EQ(table.getFirstSetting(), 8);
    EXPECT_EQ(table.getSecondSetting(), 0);
}

TEST(ArSessionTable, KeysAreSixteenAlphabetCharactersAndNeverRepeatAcrossTheCounterWrap)
{
    ArSessionTable table;
    const ISessionPtr keptSession = session(7, "kept");
    const ArSessionKey kept = table.add(keptSession);
    const ArStringA keptText = kept.text();
    ASSERT_EQ(keptText.length(), 16);
    EXPECT_TRUE(inUrlSafeAlphabet(keptText)) << keptText.c_str();
    EXPECT_EQ(ArSessionKey::fromText(keptText), kept);

    // Far more sessions of one id than the 16-bit counter has values, so it wraps past the
    // kept key's value.
    const ISessionPtr other = session(7, "other");
    int collisions = 0;
    for (int i = 0; i < 70000; ++i) {
        const ArSessionKey key = table.add(other);
        if (key == kept || key.isNull())
            ++collisions;
        const ArStringA text = key.text();
        if (text.length() != 16 || !inUrlSafeAlphabet(text))
            ADD_FAILURE() << "bad key " << text.c_str();
        table.remove(key);
    }
    EXPECT_EQ(collisions, 0);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.find(kept).get(), keptSession.get());
    EXPECT_EQ(table.keyOfId(7), ArSessionKey()); // the last id-7 session is gone, and the index with it
}

TEST(ArSessionTable, KeysDifferBySessionIdAndRootValue)
{
    ArSessionTable a(1), b(2);
    const ISessionPtr s1 = session(1), s2 = session(2);
    const ArSessionKey a1 = a.add(s1), a2 = a.add(s2), b1 = b.add(s1);
    EXPECT_FALSE(a1 == a2);
    EXPECT_FALSE(a1 == b1);
    EXPECT_TRUE(ArSessionKey::fromText(ArStringA("short")).isNull());
}

TEST(ArSessionTable, EveryKeyOfAnIdInUseRefusesTheNextSession)
{
    ArSessionTable table(99);
    const ISessionPtr s = session(5);
    for (int i = 0; i < 65536; ++i)
        ASSERT_FALSE(table.add(s).isNull()) << i;
    ReportCapture capture;
    EXPECT_TRUE(table.add(s).isNull());
    EXPECT_EQ(capture.checkCount(), 1u);
    EXPECT_EQ(table.size(), 65536u);
    // Another id still gets a key.
    EXPECT_FALSE(table.add(session(6)).isNull());

    EXPECT_TRUE(table.add(ISessionPtr()).isNull());
    EXPECT_EQ(capture.checkCount(), 2u);
}

TEST(ArSessionTable, VisitorMayChangeTheTableWithoutChangingTheVisit)
{
    ArSessionTable table;
    std::vector<ISessionPtr> held;
    std::vector<std::pair<ArSessionKey, std::string>> expected;
    for (int i = 0; i < 6; ++i) {
        // Built by appends: g++ 12 at -O3 warns falsely on a literal + std::string.
        const std::string name = std::string("s").append(std::to_string(i));
        held.push_back(session(static_cast<uint32_t>(100 + i), name));
        expected.emplace_back(table.add(held.back()), name);
    }
    std::sort(expected.begin(), expected.end());

    std::vector<std::string> visited;
    std::vector<ArSessionKey> added;
    table.visitAll([&](const ISessionPtr& s) {
        visited.push_back(nameOf(s));
        // Each call removes the next session in key order and adds a new one.
        if (visited.size() < expected.size())
            table.remove(expected[visited.size()].first);
        added.push_back(table.add(session(900, "new")));
    });
    std::vector<std::string> names;
    for (const auto& e : expected)
        names.push_back(e.second);
    EXPECT_EQ(visited, names);
    EXPECT_EQ(table.size(), 1u + added.size());
    table.visitAll(ArSessionTable::Visitor()); // no visitor: nothing happens
}

TEST(ArSessionTable, ConcurrentAddRemoveAndVisit)
{
    ArSessionTable table;
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread visitor([&] {
        while (!done.load()) {
            table.visitAll([&](const ISessionPtr& s) {
                if (!s || s->getSessionId() >= kThreads)
                    bad.fetch_add(1);
            });
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            const ISessionPtr mine = session(static_cast<uint32_t>(t));
            std::vector<ArSessionKey> keys;
            for (int i = 0; i < kRounds; ++i) {
                keys.push_back(table.add(mine));
                if (table.find(keys.back()).get() != mine.get())
                    bad.fetch_add(1);
                if (i % 2 == 1) {
                    table.remove(keys.front());
                    keys.erase(keys.begin());
                }
            }
            for (const ArSessionKey& k : keys)
                table.remove(k);
        });
    }
    for (std::thread& w : workers)
        w.join();
    done.store(true);
    visitor.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(table.size(), 0u);
    for (uint32_t t = 0; t < kThreads; ++t)
        EXPECT_TRUE(table.keyOfId(t).isNull());
}

} // namespace
