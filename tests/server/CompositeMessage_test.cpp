#include "server/CompositeMessage.h"

#include "server/ArGuardedState.h"
#include "server/PartialMemory.h"
#include "server/SubMessage.h"
#include "tests/util/core/ReportCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using wdx::CompositeMessage;
using wdx::CompositeMessagePtr;
using wdx::SubMessage;

struct Record {
    uint8_t typeByte;
    std::vector<uint8_t> payload;
    uint32_t timestamp = 0;
    uint32_t streamId = 0;
};

// The records back to back, each with its 4-byte trailer (11 + n) unless `lastTrailer` is off.
std::vector<uint8_t> layout(const std::vector<Record>& records, bool lastTrailer = true)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i < records.size(); ++i) {
        const Record& r = records[i];
        uint8_t h[arheader::kHeaderSize] = {r.typeByte};
        arheader::setSize(h, static_cast<uint32_t>(r.payload.size()));
        arheader::setTimestamp32(h, r.timestamp);
        arheader::setStreamId(h, r.streamId);
        out.insert(out.end(), h, h + sizeof h);
        out.insert(out.end(), r.payload.begin(), r.payload.end());
        if (lastTrailer || i + 1 < records.size()) {
            uint8_t t[4];
            arheader::store32(t, static_cast<uint32_t>(11 + r.payload.size()));
            out.insert(out.end(), t, t + 4);
        }
    }
    return out;
}

ArMessagePtr aggregate(const std::vector<uint8_t>& bytes, int64_t baseTicks = 0)
{
    ArMessagePtr m(new ArMessage(static_cast<int>(bytes.size()), nullptr));
    m->setType(arheader::kTypeAggregate);
    EXPECT_TRUE(m->write(bytes.data(), static_cast<uint32_t>(bytes.size())));
    m->setTimestamp(ArTimestamp(baseTicks, 1000));
    return m;
}

CompositeMessagePtr compose(const std::vector<uint8_t>& bytes, int64_t baseTicks = 0)
{
    return CompositeMessagePtr(CompositeMessage::makeComposite(aggregate(bytes, baseTicks)));
}

std::vector<uint32_t> offsets(const CompositeMessage& c)
{
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < c.recordCount(); ++i)
        out.push_back(c.record(i)->offset());
    return out;
}

std::vector<uint8_t> body(const wdx::Message& m)
{
    return std::vector<uint8_t>(m.payloadData(), m.payloadData() + m.payloadLength());
}

// Three records of 5, 0 and 2 payload bytes: 20 + 15 + 17 bytes.
std::vector<Record> threeRecords()
{
    return {{8, {0x2F, 1, 2, 3, 4}, 100}, {18, {}, 110}, {9, {0x17, 9}, 120}};
}

TEST(CompositeMessage, ParsesRecordsInPlace)
{
    ReportCapture capture;
    const std::vector<uint8_t> bytes = layout({{8, {1, 2, 3, 4, 5}, 7, 3}, {0x29, {}, 9}});
    ASSERT_EQ(bytes.size(), 35u);
    const ArMessagePtr source = aggregate(bytes);
    const CompositeMessagePtr c(CompositeMessage::makeComposite(source));
    ASSERT_EQ(c->recordCount(), 2u);
    EXPECT_EQ(offsets(*c), (std::vector<uint32_t>{0, 20}));
    EXPECT_EQ(c->type(), arheader::kTypeAggregate);
    EXPECT_EQ(c->size(), 35u);

    SubMessage* first = c->record(0);
    EXPECT_EQ(first->type(), 8);
    EXPECT_EQ(first->size(), 5u);
    EXPECT_EQ(first->streamId(), 3u);
    EXPECT_EQ(first->index(), 0u);
    EXPECT_EQ(first->parent(), c.get());
    // A view of the source's body, not a copy.
    EXPECT_EQ(first->payloadData(), source->payloadData() + 11);
    EXPECT_EQ(body(*first), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    SubMessage* second = c->record(1);
    EXPECT_EQ(second->typeByte(), 0x09); // the filter flag moved out of the type byte
    EXPECT_EQ(second->filter(), 1);
    EXPECT_EQ(second->payloadLength(), 0u);
    EXPECT_EQ(c->record(2), nullptr);
    EXPECT_EQ(capture.checkCount(), 0u);

    // The last record's trailer may be missing.
    const CompositeMessagePtr cut = compose(layout({{8, {1}}, {9, {0x12, 0}}}, false));
    EXPECT_EQ(cut->recordCount(), 2u);
}

TEST(CompositeMessage, RecordTimesCountForwardFromTheBase)
{
    const int64_t base = (int64_t{5} << 32) + 20;
    const CompositeMessagePtr c = compose(layout({{8, {0x20}, 20}, {8, {0x20}, 10}, {8, {0x20}, 30}}), base);
    // The first record's timestamp is the base's low 32 bits: the base stays.
    EXPECT_EQ(c->time().value(), base);
    EXPECT_EQ(c->record(0)->timestamp().value(), base);
    EXPECT_EQ(c->record(1)->timestamp().value(), base + (int64_t{1} << 32) - 10); // wrapped forward
    EXPECT_EQ(c->record(2)->timestamp().value(), base + 10);
    EXPECT_EQ(c->record(2)->timestamp().rate(), 1000u);
    EXPECT_EQ(c->timestamp().value(), base + 10); // the last record's

    // Otherwise the first record's timestamp becomes the time base.
    const CompositeMessagePtr d = compose(layout({{8, {0x20}, 500}, {8, {0x20}, 700}}), base);
    EXPECT_EQ(d->time().value(), 500);
    EXPECT_EQ(d->record(1)->timestamp().value(), 700);
}

TEST(CompositeMessage, CountersMasksAndDataFlags)
{
    const CompositeMessagePtr c = compose(layout({{8, {0x2F}},
                                                  {8, {0xA0, 1}},
                                                  {8, {}},
                                                  {9, {0x12}},
                                                  {9, {0x27}},
                                                  {15, {0}},
                                                  {18, {}},
                                                  {18, {}},
                                                  {23, {}}}));
    ASSERT_EQ(c->recordCount(), 9u);
    EXPECT_EQ(c->audioMask(), (1 << 2) | (1 << 10) | 1);
    EXPECT_EQ(c->videoMask(), (1 << 2) | (1 << 7));
    EXPECT_EQ(c->dataFlags(), CompositeMessage::kHoldsData | CompositeMessage::kHoldsDataEx);
    EXPECT_FALSE(c->hasNoVideoPicture());
    EXPECT_FALSE(c->isKeyFrame());
    EXPECT_FALSE(c->isDisposable());
    std::vector<uint64_t> counters(armessage::kTypeCounters, 1);
    c->countTypes(counters);
    EXPECT_EQ(counters[8], 4u);
    EXPECT_EQ(counters[9], 3u);
    EXPECT_EQ(counters[15], 2u);
    EXPECT_EQ(counters[18], 3u);
    EXPECT_EQ(counters[23], 2u);
    EXPECT_EQ(counters[0], 1u);

    const CompositeMessagePtr audio = compose(layout({{8, {0x2F}}, {18, {}}}));
    EXPECT_TRUE(audio->hasNoVideoPicture());

    ReportCapture capture;
    std::vector<uint64_t> few(10, 0);
    c->countTypes(few);
    EXPECT_EQ(capture.checkCount(), 1u);
    EXPECT_EQ(few, std::vector<uint64_t>(10, 0));
}

TEST(CompositeMessage, MalformedPayloadsStopTheParse)
{
    const std::vector<uint8_t> good = layout({{8, {1, 2}}, {9, {3}}});
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t records;
        size_t checks;
    };
    std::vector<uint8_t> cutHeader = good;
    cutHeader.insert(cutHeader.end(), {8, 0, 0});
    std::vector<uint8_t> beyond = good;
    const std::vector<uint8_t> big = layout({{8, {1, 2, 3}}});
    beyond.insert(beyond.end(), big.begin(), big.end() - 6); // claims 3, holds 1 of them
    std::vector<uint8_t> huge = good;
    huge.insert(huge.end(), {8, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 2});
    const Case cases[] = {
        {"cut header", cutHeader, 2, 1},
        {"size beyond the rest", beyond, 2, 0},
        {"huge size", huge, 2, 0},
        {"types 24 and up", layout({{0x5F, {1}}, {24, {}}, {0x48, {}}}), 3, 0},
        {"nothing but a header piece", {22, 0, 0}, 0, 2},
        {"first record too long", {8, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 1}, 0, 1},
    };
    for (const Case& c : cases) {
        ReportCapture capture;
        const CompositeMessagePtr composite = compose(c.bytes, 77);
        ASSERT_TRUE(composite) << c.name;
        EXPECT_EQ(composite->recordCount(), c.records) << c.name;
        EXPECT_EQ(capture.checkCount(), c.checks) << c.name;
        for (uint32_t i = 0; i < composite->recordCount(); ++i) {
            const SubMessage* r = composite->record(i);
            EXPECT_LE(uint64_t{r->offset()} + 11 + r->payloadLength(), c.bytes.size()) << c.name;
        }
        uint64_t counted = 0;
        for (uint64_t n : composite->counters())
            counted += n;
        EXPECT_LE(counted, composite->recordCount()) << c.name;
    }

    // An empty payload: reported, no records, the base kept, and an empty range's time.
    ReportCapture capture;
    const CompositeMessagePtr empty = compose({}, 77);
    EXPECT_EQ(empty->recordCount(), 0u);
    EXPECT_EQ(empty->time().value(), 77);
    EXPECT_EQ(capture.checkCount(), 1u);
    EXPECT_EQ(empty->timestamp().value(), -1);
    EXPECT_EQ(empty->timestamp().rate(), 1000u);
    EXPECT_EQ(capture.checkCount(), 3u);

    // A message of another type is reported and parsed all the same.
    ArMessagePtr data = aggregate(good);
    data->setType(18);
    const CompositeMessagePtr other(CompositeMessage::makeComposite(data));
    EXPECT_EQ(other->recordCount(), 2u);
    EXPECT_EQ(capture.checkCount(), 4u);
    EXPECT_EQ(CompositeMessage::makeComposite(ArMessagePtr(nullptr)), nullptr);
    EXPECT_EQ(capture.checkCount(), 5u);
}

TEST(CompositeMessage, SplitsShareTheBody)
{
    const std::vector<uint8_t> bytes = layout(threeRecords());
    ASSERT_EQ(bytes.size(), 52u);
    const CompositeMessagePtr c = compose(bytes);
    CompositeMessagePtr first;
    CompositeMessagePtr second;
    c->split(1, first, second);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_EQ(first->recordCount(), 1u);
    EXPECT_EQ(second->recordCount(), 2u);
    EXPECT_EQ(body(*first), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 20));
    EXPECT_EQ(body(*second), std::vector<uint8_t>(bytes.begin() + 20, bytes.end()));
    EXPECT_EQ(first->payloadData(), c->payloadData());
    EXPECT_EQ(second->payloadData(), c->payloadData() + 20);
    EXPECT_EQ(first->size(), 20u);
    EXPECT_EQ(first->type(), arheader::kTypeAggregate);
    EXPECT_EQ(first->parent().get(), c.get());
    EXPECT_EQ(second->record(0), c->record(1)); // the same records
    EXPECT_EQ(second->time().value(), 110);
    EXPECT_EQ(second->counters()[18], 1u);
    EXPECT_EQ(second->counters()[8], 0u);
    EXPECT_EQ(first->audioMask(), 1 << 2);
    EXPECT_EQ(first->videoMask(), 0);
    EXPECT_EQ(second->dataFlags(), CompositeMessage::kHoldsData);

    c->split(0, first, second);
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), c.get());
    c->splitAtIndex(3, first, second);
    EXPECT_EQ(first.get(), c.get());
    EXPECT_FALSE(second);
    c->splitAtIndex(2, first, second);
    EXPECT_EQ(first->recordCount(), 2u);
    EXPECT_EQ(second->recordCount(), 1u);
    c->splitAtTime(ArTimestamp(110000, 1000000), first, second); // 110 ms at another rate
    EXPECT_EQ(first->recordCount(), 1u);
    c->splitAtTime(ArTimestamp(1000, 1000), first, second);
    EXPECT_EQ(first.get(), c.get());

    ReportCapture capture;
    c->split(7, first, second);
    EXPECT_EQ(capture.checkCount(), 1u);
    EXPECT_FALSE(first);
    EXPECT_FALSE(second);
}

TEST(CompositeMessage, HeldRecordsAndSlicesKeepTheirOwnersAlive)
{
    ArPtr<SubMessage> record;
    CompositeMessagePtr tail;
    {
        CompositeMessagePtr c = compose(layout(threeRecords()));
        record = c->record(2);
        EXPECT_EQ(c->getRefCount(), 2);
        EXPECT_EQ(record->getRefCount(), 2);
        CompositeMessagePtr head;
        c->split(1, head, tail);
    }
    // The composite lives on through the held record and the slice (ASan sees any early free).
    EXPECT_EQ(body(*record), (std::vector<uint8_t>{0x17, 9}));
    EXPECT_TRUE(record->isKeyFrame());
    EXPECT_EQ(tail->record(1), record.get());
    EXPECT_EQ(body(*tail->record(0)).size(), 0u);
    EXPECT_EQ(tail->parent()->recordCount(), 3u);
    tail.reset();
    EXPECT_EQ(record->getRefCount(), 1);
    EXPECT_EQ(record->parent()->recordCount(), 3u);
}

TEST(CompositeMessage, BeforeAndAfter)
{
    // Five records; offsets 0, 20, 35, 52, 67.
    std::vector<Record> records = threeRecords();
    records.push_back({18, {}, 130});
    records.push_back({8, {0x20, 5, 6}, 140});
    const std::vector<uint8_t> bytes = layout(records);
    const CompositeMessagePtr c = compose(bytes);
    ASSERT_EQ(offsets(*c), (std::vector<uint32_t>{0, 20, 35, 52, 67}));
    EXPECT_EQ(c->after(), nullptr);
    EXPECT_EQ(c->before(), nullptr);

    CompositeMessagePtr head;
    CompositeMessagePtr tail;
    c->split(2, head, tail);
    const CompositeMessagePtr afterHead(head->after());
    ASSERT_TRUE(afterHead);
    EXPECT_EQ(afterHead->rangeBegin(), 2u);
    EXPECT_EQ(afterHead->rangeEnd(), 5u);
    EXPECT_EQ(body(*afterHead), body(*tail));
    EXPECT_EQ(head->before(), nullptr);
    const CompositeMessagePtr beforeTail(tail->before());
    ASSERT_TRUE(beforeTail);
    EXPECT_EQ(body(*beforeTail), body(*head));
    EXPECT_EQ(tail->after(), nullptr);

    // A slice of a slice that does not start at the top-level payload's start.
    CompositeMessagePtr middle;
    CompositeMessagePtr last;
    tail->split(3, middle, last); // [2, 3) and [3, 5)
    EXPECT_EQ(body(*middle), std::vector<uint8_t>(bytes.begin() + 35, bytes.begin() + 52));
    EXPECT_EQ(body(*last), std::vector<uint8_t>(bytes.begin() + 52, bytes.end()));
    const CompositeMessagePtr afterMiddle(middle->after());
    ASSERT_TRUE(afterMiddle);
    EXPECT_EQ(afterMiddle->parent().get(), tail.get());
    EXPECT_EQ(body(*afterMiddle), body(*last));
    const CompositeMessagePtr beforeLast(last->before());
    ASSERT_TRUE(beforeLast);
    EXPECT_EQ(body(*beforeLast), body(*middle));
    // The nearest ancestor that begins earlier than the middle slice is the whole composite.
    const CompositeMessagePtr beforeMiddle(middle->before());
    ASSERT_TRUE(beforeMiddle);
    EXPECT_EQ(beforeMiddle->parent().get(), c.get());
    EXPECT_EQ(body(*beforeMiddle), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 35));
    EXPECT_EQ(beforeMiddle->recordCount(), 2u);
    EXPECT_EQ(last->after(), nullptr);
}

TEST(PartialMemory, ARangeOutsideTheBlockIsCut)
{
    ReportCapture capture;
    ArMemoryPtr block(10, nullptr);
    const ArMemoryPtr inside(new CompositeMessage::PartialMemory(block, 2, 8));
    EXPECT_EQ(inside->capacity(), 8u);
    EXPECT_EQ(inside->data(), block->data() + 2);
    EXPECT_EQ(capture.checkCount(), 0u);
    const ArMemoryPtr cut(new CompositeMessage::PartialMemory(block, 4, 8));
    EXPECT_EQ(cut->capacity(), 6u);
    const ArMemoryPtr past(new CompositeMessage::PartialMemory(block, 12, 1));
    EXPECT_EQ(past->capacity(), 0u);
    EXPECT_EQ(capture.checkCount(), 2u);
}

TEST(ArGuardedState, Transitions)
{
    struct Step {
        uint32_t (ArGuardedState::*op)();
        uint32_t previous;
        uint32_t after;
    };
    const Step steps[] = {
        {&ArGuardedState::clearMark, 0, 0}, {&ArGuardedState::tryEnter, 0, 1},
        {&ArGuardedState::tryEnter, 1, 1},  {&ArGuardedState::mark, 1, 3},
        {&ArGuardedState::mark, 3, 3},      {&ArGuardedState::tryEnter, 3, 3},
        {&ArGuardedState::clearMark, 3, 1}, {&ArGuardedState::clearMark, 1, 1},
    };
    ArGuardedState s;
    for (const Step& step : steps) {
        EXPECT_EQ((s.*step.op)(), step.previous);
        EXPECT_EQ(s.state(), step.after);
    }
    ArGuardedState t;
    EXPECT_EQ(t.mark(), 0u);
    EXPECT_EQ(t.state(), 2u);
    EXPECT_EQ(t.tryEnter(), 2u);
    EXPECT_EQ(t.clearMark(), 2u);
    EXPECT_EQ(t.state(), 0u);

    std::atomic<uint32_t> word{5};
    EXPECT_EQ(ArGuardedState::compareExchange(word, 4, 9), 5u);
    EXPECT_EQ(word.load(), 5u);
    EXPECT_EQ(ArGuardedState::compareExchange(word, 5, 9), 5u);
    EXPECT_EQ(word.load(), 9u);
}

} // namespace
