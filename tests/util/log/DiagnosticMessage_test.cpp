/*
 * Checks how a message is built from a resource map, an id and parameters: the formatted text, the
 * raw template, the stored parameters, and the kind and category. Some tests open a map on a
 * fixture catalogue or on a missing one and pass it in through MapMessage, while the typed
 * messages work on the process-wide map. The last test has eight threads build their first
 * messages at once and checks that they all get the same map.
 */
#include "util/log/DiagnosticMessage.h"

#include "tests/util/log/FixtureCatalogue.h"
#include "util/core/MessageIds.h"
#include "util/log/ErrorMessage.h"
#include "util/log/InformationMessage.h"
#include "util/log/NTResourceMap.h"
#include "util/log/WarningMessage.h"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

std::u16string text(const ArString& s)
{
    return s.c_str();
}

std::vector<std::u16string> params(const DiagnosticMessage& m)
{
    std::vector<std::u16string> out;
    for (const ArString& p : m.getParams())
        out.push_back(p.c_str());
    return out;
}

// A message on a map of the test's choice, and the process map for inspection.
class MapMessage : public DiagnosticMessage {
public:
    // Kind and category are fixed here, so tests vary only the map, the id and the parameters.
    MapMessage(IResourceMap& map, uint32_t id, std::initializer_list<ArString> params)
        : DiagnosticMessage(map, kError, 258, id, params)
    {
    }
    using DiagnosticMessage::getMap;
    using DiagnosticMessage::messageTextOrNumber;
};

TEST(DiagnosticMessage, OverLongParametersAreReplacedInTextAndParameters)
{
    NTResourceMap map(fixture::path());
    // 4095 units is the longest parameter that is kept; one more and the whole parameter, not just
    // its tail, is replaced by kTooLong.
    const std::u16string kept(4095, u'k');
    const std::u16string cut(4096, u'c');
    const std::u16string tooLong = DiagnosticMessage::kTooLong;

    const MapMessage atLimit(map, fixture::kGot, {ArString(kept.c_str())});
    EXPECT_EQ(text(atLimit.getText()), u"got " + kept);
    EXPECT_EQ(params(atLimit), std::vector<std::u16string>{kept});

    const MapMessage overLimit(map, fixture::kGot, {ArString(cut.c_str())});
    EXPECT_EQ(text(overLimit.getText()), u"got " + tooLong);
    EXPECT_EQ(params(overLimit), std::vector<std::u16string>{tooLong});

    // Only the long parameter is replaced; its neighbours keep their places and their text.
    const MapMessage mixed(map, fixture::kFour, {u"a", ArString(cut.c_str()), u"c", u"d"});
    EXPECT_EQ(text(mixed.getText()), u"a-" + tooLong + u"-c-d");
    EXPECT_EQ(params(mixed), (std::vector<std::u16string>{u"a", tooLong, u"c", u"d"}));
}

TEST(DiagnosticMessage, WithoutParametersTheTextIsTheRawTemplate)
{
    NTResourceMap map(fixture::path());
    // An empty list skips the formatting, so %1 and %% stay as written. One parameter turns it on,
    // and %% then becomes a single %.
    const MapMessage raw(map, fixture::kRaw, {});
    EXPECT_EQ(text(raw.getText()), u"raw %1 and %% kept");
    EXPECT_TRUE(raw.getParams().empty());
    const MapMessage formatted(map, fixture::kRaw, {u"x"});
    EXPECT_EQ(text(formatted.getText()), u"raw x and % kept");
}

TEST(DiagnosticMessage, WithoutATextParametersAreStillKept)
{
    NTResourceMap missing(fixture::missingPath());
    NTResourceMap present(fixture::path());
    struct Case {
        IResourceMap* map;
        uint32_t id;
    };
    // The text can be missing in two ways, no catalogue at all or an unknown id, and both give an
    // empty text while the parameters, id, kind and category are still kept.
    for (const Case& c : {Case{&missing, fixture::kFour}, Case{&present, fixture::kUnknown}}) {
        const MapMessage none(*c.map, c.id, {});
        EXPECT_EQ(text(none.getText()), u"");
        EXPECT_TRUE(none.getParams().empty());
        const MapMessage four(*c.map, c.id, {u"a", u"b", u"c", u"d"});
        EXPECT_EQ(text(four.getText()), u"");
        EXPECT_EQ(params(four), (std::vector<std::u16string>{u"a", u"b", u"c", u"d"}));
        EXPECT_EQ(four.getMessageId(), c.id);
        EXPECT_EQ(four.getKind(), DiagnosticMessage::kError);
        EXPECT_EQ(four.getCategory(), 258);
    }
}

TEST(DiagnosticMessage, TextOrNumber)
{
    NTResourceMap missing(fixture::missingPath());
    // Without a text the id is written as a signed 32-bit number: 3221226751 - 4294967296 =
    // -1073740545. The next id lies below 2^31 and so stays positive.
    EXPECT_EQ(text(MapMessage::messageTextOrNumber(missing, msgid::kInternalCheckFailed)), u"-1073740545");
    EXPECT_EQ(text(MapMessage::messageTextOrNumber(missing, msgid::kText)), u"1073742997");
    EXPECT_EQ(text(DiagnosticMessage::messageTextOrNumber(msgid::kInternalCheckFailed)),
              u"Internal check failed at %1:%2.");
}

TEST(DiagnosticMessage, KindsAndParameterCountsOnTheInstalledCatalogue)
{
    const ErrorMessage error(258, msgid::kInternalCheckFailed, u"a.cpp", u"12");
    EXPECT_EQ(error.getKind(), DiagnosticMessage::kError);
    EXPECT_EQ(error.getCategory(), 258);
    EXPECT_EQ(error.getMessageId(), msgid::kInternalCheckFailed);
    EXPECT_EQ(text(error.getText()), u"Internal check failed at a.cpp:12.");
    EXPECT_EQ(params(error), (std::vector<std::u16string>{u"a.cpp", u"12"}));
    EXPECT_EQ(text(error.getTemplate()), u"Internal check failed at %1:%2.");

    // The kind is the site's choice, not the id's severity.
    EXPECT_EQ(WarningMessage(269, msgid::kInternalCheckFailed).getKind(), DiagnosticMessage::kWarning);
    const InformationMessage info(258, msgid::kText, u"any text");
    EXPECT_EQ(info.getKind(), DiagnosticMessage::kInformation);
    EXPECT_EQ(text(info.getText()), u"any text");
    EXPECT_EQ(text(InformationMessage(257, msgid::kProcessStarted).getText()),
              u"The proxy process has started.");

    EXPECT_EQ(text(ErrorMessage(266, msgid::kUpstreamConnectFailed, u"h", u"80", u"refused").getText()),
              u"Connecting to upstream h:80 failed: refused.");
    EXPECT_EQ(text(ErrorMessage(263, msgid::kListenerRegistrationFailed, u"a", u"h", u"80", u"e").getText()),
              u"Adaptor a could not register its listener on h:80: e.");
}

TEST(DiagnosticMessage, CopyAndSwapTakeEveryField)
{
    // The typed messages are sliced to the base class here. Kind, id, text and parameters are
    // still right afterwards, so none of them depends on the derived type.
    DiagnosticMessage a = ErrorMessage(258, msgid::kInternalCheckFailed, u"a.cpp", u"1");
    DiagnosticMessage b = InformationMessage(257, msgid::kText, u"b");
    // Taken before the swap, so it keeps the old content of a.
    const DiagnosticMessage copy(a);
    a.swap(b);
    EXPECT_EQ(a.getKind(), DiagnosticMessage::kInformation);
    EXPECT_EQ(a.getCategory(), 257);
    EXPECT_EQ(a.getMessageId(), msgid::kText);
    EXPECT_EQ(text(a.getText()), u"b");
    EXPECT_EQ(params(a), std::vector<std::u16string>{u"b"});
    b = copy;
    EXPECT_EQ(b.getKind(), DiagnosticMessage::kError);
    EXPECT_EQ(b.getMessageId(), msgid::kInternalCheckFailed);
    EXPECT_EQ(text(b.getText()), u"Internal check failed at a.cpp:1.");
    EXPECT_EQ(params(b), (std::vector<std::u16string>{u"a.cpp", u"1"}));
}

// ctest runs each case in its own process, so these are the process's first messages.
TEST(DiagnosticMessage, RacingFirstMessagesShareOneMap)
{
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    // Both vectors have their full size before the threads start and each thread writes only its
    // own index, so no lock is needed.
    std::vector<IResourceMap*> maps(kThreads, nullptr);
    std::vector<std::u16string> texts(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            const InformationMessage message(258, msgid::kText, ArString::fromInt(i));
            // The text of kText is its parameter alone, so thread 3 must read back 3 and nothing
            // from another thread.
            texts[i] = message.getText().c_str();
            maps[i] = &MapMessage::getMap();
        });
    }
    for (std::thread& t : threads)
        t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(maps[i], maps[0]);
        EXPECT_EQ(texts[i], ArString::fromInt(i).c_str());
    }
}

} // namespace
