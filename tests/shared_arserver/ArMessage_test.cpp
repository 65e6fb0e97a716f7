/*
 * Checks the in-place header functions on raw byte arrays, then the message class built on the
 * same header layout: sizing, appending, resetting, cloning, describing, parsing and reference
 * counting. The messages are made without a pool, so each body comes from a plain allocation and
 * the last release destroys the message. A ReportCapture counts the reports raised by misuse,
 * which lets a test tell a silent refusal from a reported one; its count adds up over the scope,
 * so the expected numbers rise step by step. Out-of-memory paths are driven by arming an
 * allocation failure for a short scope. Many tests run a table of cases and print the type byte on
 * failure to show which row broke.
 */
#include "shared_arserver/ArMessage.h"

#include "shared_arserver/ArAllocationFailure.h"
#include "shared_arserver/ArMessageHeader.h"
#include "tests/util/core/ReportCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::string utf8(const ArString& s)
{
    // The converted string is a temporary that lives until the end of this statement; returning
    // std::string copies the characters before it goes.
    return s.toUTF8().c_str();
}

// Copies size() bytes, not the capacity, so unused room in the body never enters a comparison.
std::vector<uint8_t> bytesOf(const ArMessage& m)
{
    const uint8_t* p = m.payloadData();
    return std::vector<uint8_t>(p, p + m.size());
}

std::vector<uint8_t> headerOf(const ArMessage& m)
{
    return std::vector<uint8_t>(m.header(), m.header() + arheader::kHeaderSize);
}

// An unpooled message of `type` with `payload`.
ArMessagePtr makeMessage(uint8_t typeByte, const std::vector<uint8_t>& payload)
{
    // Sized for exactly this payload, so three bytes get a capacity of 4 and a later write of four
    // more has to grow the body.
    ArMessagePtr m(new ArMessage(static_cast<int>(payload.size()), nullptr));
    // The raw byte is stored instead of going through setType, which would keep the flag bits
    // already there and so could not bring in the 0x80 and 0x20 of a byte such as 0xA8.
    m->header()[0] = typeByte;
    // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and cannot be used
    // in a function that returns one. An empty vector may pass a null pointer here, which write
    // accepts with length 0.
    EXPECT_TRUE(m->write(payload.data(), static_cast<uint32_t>(payload.size())));
    return m;
}

TEST(ArMessageHeader, FieldsAreBigEndianInPlace)
{
    ReportCapture capture;
    uint8_t h[arheader::kHeaderSize] = {};
    // The 11 bytes are the type, three of size, four of timestamp and three of stream id. The
    // timestamp is not plain big-endian: its low 24 bits come first and its top byte last, so
    // 0x01000005 is stored as 0, 0, 5, 1. The stream id keeps 24 bits, so the 0xAB is dropped, and
    // without a report.
    arheader::setSize(h, 0x123456);
    arheader::setTimestamp32(h, 0x01000005); // 2^24 + 5
    arheader::setStreamId(h, 0xAB123456);
    EXPECT_EQ(std::vector<uint8_t>(h, h + 11),
              (std::vector<uint8_t>{0, 0x12, 0x34, 0x56, 0, 0, 5, 1, 0x12, 0x34, 0x56}));
    EXPECT_EQ(arheader::size(h), 0x123456u);
    EXPECT_EQ(arheader::timestamp32(h), 0x01000005u);
    EXPECT_EQ(arheader::streamId(h), 0x123456u);

    arheader::setSize(h, 0xFFFFFF);
    EXPECT_EQ(capture.checkCount(), 0u);
    arheader::setSize(h, 0x1000005); // reported, low 24 bits kept
    EXPECT_EQ(capture.checkCount(), 1u);
    EXPECT_EQ(arheader::size(h), 5u);
}

TEST(ArMessageHeader, TypeByteBits)
{
    // 0xA8 is 0x80 (high bit), 0x20 (filter flag) and type 8. Taking the flag returns it and
    // clears it in the header, so a second take gives 0.
    uint8_t h[arheader::kHeaderSize] = {0xA8};
    EXPECT_EQ(arheader::type(h), 8);
    EXPECT_EQ(arheader::kind(h), arheader::kKindAudio);
    EXPECT_EQ(arheader::takeFilterFlag(h), 1);
    EXPECT_EQ(h[0], 0x88);
    EXPECT_EQ(arheader::takeFilterFlag(h), 0);
    // 0x69 is 0x40 + 0x20 + 9. The 0x20 is not part of a type, so it is dropped and 0x49 remains;
    // with the 0x80 already in the byte that makes 0xC9.
    arheader::setType(h, 0x69); // 0x80 kept, 0x40 is part of the type
    EXPECT_EQ(h[0], 0xC9);
    EXPECT_EQ(arheader::type(h), 0x49);
    EXPECT_EQ(arheader::highTypeBit(h), 1);
    h[0] = 0x20;
    arheader::setType(h, 9);
    EXPECT_EQ(h[0], 0x29); // the filter flag survives setType

    struct Case {
        uint8_t type;
        int kind;
        bool ex;
        bool shared;
    };
    // Kind 0 is type 8, kind 1 is type 9, kind 3 is the shared object types 16 and 19, and the
    // other types here are kind 2. 0x48 is not audio although its low bits are 8, because 0x40
    // counts as part of the type.
    const Case cases[] = {{8, 0, false, false}, {9, 1, false, false},  {15, 2, true, false},
                          {16, 3, true, true},  {17, 2, true, false},  {18, 2, false, false},
                          {19, 3, false, true}, {22, 2, false, false}, {0x48, 2, false, false}};
    for (const Case& c : cases) {
        uint8_t t[arheader::kHeaderSize] = {c.type};
        EXPECT_EQ(arheader::kind(t), c.kind) << int(c.type);
        EXPECT_EQ(arheader::isExType(t), c.ex) << int(c.type);
        EXPECT_EQ(arheader::isSharedObject(t), c.shared) << int(c.type);
    }
}

TEST(ArMessageHeader, PayloadLookupsNeverReadPastTheSize)
{
    struct Case {
        uint8_t type;
        std::vector<uint8_t> payload;
        uint32_t headerSize;
        uint8_t codec;
        uint16_t event;
    };
    // The audio codec is the high four bits left in place (0x2F gives 0x20), the video codec the
    // low four (0x17 gives 0x07). An event needs type 4 or 7 and two bytes. Rows whose header size
    // is smaller than the payload must answer 0 although the bytes are there.
    const Case cases[] = {
        {8, {0x2F}, 1, 0x20, 0},         {8, {0x2F}, 0, 0, 0},
        {9, {0x17}, 1, 0x07, 0},         {9, {0x17}, 0, 0, 0},
        {18, {0x17}, 1, 0, 0},           {4, {0x00, 0x06}, 2, 0, 6},
        {7, {0x12, 0x34}, 2, 0, 0x1234}, {4, {0x12}, 1, 0, 0},
        {4, {0x12, 0x34}, 1, 0, 0},
    };
    for (const Case& c : cases) {
        uint8_t h[arheader::kHeaderSize] = {c.type};
        arheader::setSize(h, c.headerSize);
        EXPECT_EQ(arheader::codecOf(h, c.payload.data(), static_cast<uint32_t>(c.payload.size())), c.codec)
            << int(c.type);
        EXPECT_EQ(arheader::userControlEvent(h, c.payload.data(), static_cast<uint32_t>(c.payload.size())),
                  c.event)
            << int(c.type);
    }
    uint8_t h[arheader::kHeaderSize] = {4};
    arheader::setSize(h, 2);
    const uint8_t one = 9;
    EXPECT_EQ(arheader::userControlEvent(h, &one, 1), 0); // the valid length counts, too
    // The audio codec is shifted down before it picks a bit: 0x20 is 2, so 1 << 2 is 4. The video
    // codec is used as it is: 1 << 7 is 0x80.
    EXPECT_EQ(arheader::audioCodecBit(0x20), 4u);
    EXPECT_EQ(arheader::videoCodecBit(0x07), 0x80u);
}

TEST(ArMessage, ANewMessageHasItsCapacityAndNothingElse)
{
    // Default construction makes a message, while nullptr below makes an empty pointer. The
    // capacity of 260 matches a request of 256 bytes.
    const ArMessagePtr m;
    ASSERT_TRUE(m);
    EXPECT_EQ(m->pool(), nullptr);
    EXPECT_EQ(m->getRefCount(), 1);
    EXPECT_EQ(m->payloadCapacity(), 260u);
    EXPECT_EQ(m->size(), 0u);
    EXPECT_EQ(headerOf(*m), std::vector<uint8_t>(11, 0));
    EXPECT_EQ(m->time().value(), 0);
    EXPECT_EQ(m->time().rate(), 1000u);
    EXPECT_NE(m->lock(), nullptr);

    const ArMessagePtr empty(nullptr);
    EXPECT_FALSE(empty);

    struct Case {
        int size;
        uint32_t capacity;
    };
    // Capacity is the next multiple of 4 strictly above the request, so there is at least one
    // spare byte: 3 gives 4, but 4 gives 8.
    for (const Case c : {Case{0, 4}, Case{1, 4}, Case{3, 4}, Case{4, 8}, Case{255, 256}, Case{256, 260}}) {
        ArMessagePtr n(new ArMessage(c.size, nullptr));
        EXPECT_EQ(n->payloadCapacity(), c.capacity) << c.size;
    }
}

TEST(ArMessage, ANegativeSizeIsReportedAndCountsAsZero)
{
    ReportCapture capture;
    ArMessagePtr m(new ArMessage(-5, nullptr));
    EXPECT_EQ(capture.checkCount(), 1u);
    EXPECT_EQ(m->payloadCapacity(), 4u);
    EXPECT_TRUE(m->reset(-1));
    EXPECT_EQ(m->payloadCapacity(), 4u);
    EXPECT_EQ(capture.checkCount(), 2u);
    // The count rises by one only, so a negative size passed through allocMessage is reported once
    // and not again further down.
    ArMessagePtr a(ArMessage::allocMessage(nullptr, -100));
    EXPECT_EQ(a->payloadCapacity(), 4u);
    EXPECT_EQ(capture.checkCount(), 3u);
}

TEST(ArMessage, SetSizeLimits)
{
    ReportCapture capture;
    ArMessagePtr m(new ArMessage(0, nullptr));
    EXPECT_TRUE(m->writeU16(0x1234));
    // One more than 24 bits can hold. The refusal must leave size and content as they were.
    EXPECT_FALSE(m->setSize(0x1000000));
    EXPECT_EQ(capture.checkCount(), 1u);
    EXPECT_EQ(m->size(), 2u);
    EXPECT_EQ(bytesOf(*m), (std::vector<uint8_t>{0x12, 0x34}));

    // The largest size the header can carry; its capacity is the next multiple of 4, 0x1000000.
    EXPECT_TRUE(m->setSize(0xFFFFFF));
    EXPECT_EQ(m->size(), 0xFFFFFFu);
    EXPECT_EQ(m->payloadCapacity(), 0x1000000u);
    EXPECT_EQ(m->payload()->length(), 0xFFFFFFu);
    EXPECT_EQ(m->payloadData()[0], 0x12); // content kept across the growth
    EXPECT_EQ(m->payloadData()[1], 0x34);
    EXPECT_FALSE(m->writeU8(1)); // would pass 0xFFFFFF
    EXPECT_EQ(m->size(), 0xFFFFFFu);
    EXPECT_TRUE(m->setSize(3)); // shrinking keeps the body
    EXPECT_EQ(m->payloadCapacity(), 0x1000000u);
}

TEST(ArMessage, TheWriteFamilyAppendsBigEndian)
{
    ArMessagePtr m(new ArMessage(0, nullptr));
    EXPECT_TRUE(m->writeU16(0x1234));
    EXPECT_EQ(bytesOf(*m), (std::vector<uint8_t>{0x12, 0x34}));
    EXPECT_TRUE(m->writeU8(0xAB));
    EXPECT_TRUE(m->writeU32(0x01020304));
    EXPECT_TRUE(m->writeU64(0x1122334455667788ull));
    const uint8_t raw[] = {9, 8};
    EXPECT_TRUE(m->write(raw, 2));
    // The length prefix is four bytes and counts UTF-8 bytes, not characters: the two characters
    // become 'h', 0xC3, 0xA9, so it is 3.
    EXPECT_TRUE(m->writeText(ArString(u"h\u00e9")));
    ArMemoryPtr block(8, nullptr);
    std::memcpy(block->data(), "xyzw", 4);
    // The buffer's two numbers are start and end positions, so 1 and 3 select "yz" and the prefix
    // written is 2.
    EXPECT_TRUE(m->writeBuffer(ArBuffer(block.get(), 1, 3)));
    EXPECT_TRUE(m->write(nullptr, 0));
    EXPECT_EQ(bytesOf(*m), (std::vector<uint8_t>{0x12, 0x34, 0xAB, 1,    2,    3, 4, 0x11, 0x22, 0x33,
                                                 0x44, 0x55, 0x66, 0x77, 0x88, 9, 8, 0,    0,    0,
                                                 3,    'h',  0xC3, 0xA9, 0,    0, 0, 2,    'y',  'z'}));
    EXPECT_EQ(m->payload()->length(), m->size());

    ReportCapture capture;
    // A null source is accepted with length 0, as above, but refused and reported with any bytes
    // to copy.
    EXPECT_FALSE(m->write(nullptr, 3));
    EXPECT_EQ(capture.checkCount(), 1u);
}

TEST(ArMessage, SetTimestampWritesTheLow32Bits)
{
    ArMessagePtr m(new ArMessage(0, nullptr));
    m->setTimestamp(ArTimestamp((int64_t{1} << 24) + 5, 1000));
    EXPECT_EQ(std::vector<uint8_t>(m->header() + 4, m->header() + 8), (std::vector<uint8_t>{0, 0, 5, 1}));
    EXPECT_EQ(m->time().value(), (int64_t{1} << 24) + 5);
    // The value needs 33 bits; the header field keeps the low 32.
    m->setTimestamp(ArTimestamp(0x1FFFFFFFFll, 1000));
    EXPECT_EQ(m->timestamp32(), 0xFFFFFFFFu);
}

TEST(ArMessage, ResetClearsTheStateAndGivesAFreshBody)
{
    ArMessagePtr m = makeMessage(0xA8, {1, 2, 3});
    m->takeFilterFlag();
    m->setTimestamp(ArTimestamp(77, 90000));
    // Holding the old body keeps its memory in use, so the new body cannot land at the same
    // address and the pointer comparison below is meaningful.
    const ArMemoryPtr old = m->payload();
    EXPECT_TRUE(m->reset(10));
    EXPECT_NE(m->payload().get(), old.get());
    EXPECT_EQ(m->payloadCapacity(), 12u);
    EXPECT_EQ(m->payload()->length(), 0u);
    EXPECT_EQ(m->payload()->fillPosition(), 0u);
    EXPECT_EQ(headerOf(*m), std::vector<uint8_t>(11, 0));
    EXPECT_EQ(m->filter(), 0);
    EXPECT_EQ(m->mark(), 0);
    EXPECT_EQ(m->lockFlag(), 0);
    EXPECT_EQ(m->time().value(), 0);
    EXPECT_EQ(m->time().rate(), 90000u); // the scale is kept
}

TEST(ArMessage, FrameQueriesAndTypeCounts)
{
    struct Case {
        uint8_t type;
        std::vector<uint8_t> payload;
        bool key;
        bool noPicture;
        bool disposable;
    };
    // For video the high four bits of the first byte decide: 1 is a key frame, 3 disposable, 5 no
    // picture. An empty video message answers no to all three, while a message of another type has
    // no picture whatever its first byte is.
    const Case cases[] = {
        {9, {0x17}, true, false, false},  {9, {0x27}, false, false, false}, {9, {0x32}, false, false, true},
        {9, {0x52}, false, true, false},  {9, {}, false, false, false},     {8, {0x17}, false, true, false},
        {18, {0x10}, false, true, false},
    };
    for (const Case& c : cases) {
        ArMessagePtr m = makeMessage(c.type, c.payload);
        EXPECT_EQ(m->isKeyFrame(), c.key) << int(c.type);
        EXPECT_EQ(m->hasNoVideoPicture(), c.noPicture) << int(c.type);
        EXPECT_EQ(m->isDisposable(), c.disposable) << int(c.type);
    }

    ReportCapture capture;
    std::vector<uint64_t> counters(armessage::kTypeCounters, 0);
    makeMessage(8, {1})->countTypes(counters);
    makeMessage(23, {})->countTypes(counters);
    makeMessage(24, {})->countTypes(counters);   // outside the histogram
    makeMessage(0x48, {})->countTypes(counters); // 0x40 is part of the type: 72
    EXPECT_EQ(counters[8], 1u);
    EXPECT_EQ(counters[23], 1u);
    uint64_t total = 0;
    for (uint64_t c : counters)
        total += c;
    EXPECT_EQ(total, 2u);
    EXPECT_EQ(capture.checkCount(), 0u);

    // One counter too few for type 23. The whole call is refused and reported, even though type 8
    // would have a slot.
    std::vector<uint64_t> few(23, 0);
    makeMessage(8, {1})->countTypes(few);
    EXPECT_EQ(capture.checkCount(), 1u);
    EXPECT_EQ(few, std::vector<uint64_t>(23, 0));
}

TEST(ArMessage, Describe)
{
    struct Case {
        uint8_t typeByte;
        std::vector<uint8_t> payload;
        const char16_t* expected;
    };
    // idByte prints the raw byte as signed, so 0xA8 shows as -88 while the name comes from type 8.
    // Codes without a name fall back to a number: 0xD2 has codec 0xD0, printed as 208. Empty audio
    // is described as if its first byte were 0. Control messages end with their payload in hex,
    // and a one-byte payload reads as event 0, hence kMsgStreamBegin for 0x05.
    const Case cases[] = {
        {30, {}, u" id=30 idByte=30 streamId=0 time=0"},
        {8, {0x2F}, u" kMsgAudio idByte=8 streamId=0 time=0 kSndCompressMP3 kSnd44K16Stereo"},
        {0xA8, {0xD2}, u" kMsgAudio idByte=-88 streamId=0 time=0 codec=208 kSnd5K16Mono"},
        {8, {}, u" kMsgAudio idByte=8 streamId=0 time=0 kSndCompressNone kSnd5K8Mono"},
        {9, {0x12}, u" kMsgVideo idByte=9 streamId=0 time=0 kVideoCodecSorenson"},
        {9, {0x1C}, u" kMsgVideo idByte=9 streamId=0 time=0 codec=12"},
        {4, {0x00, 0x06, 0xAB}, u" kMsgUserCtrl idByte=4 streamId=0 time=0 kMsgPingRequest 0006ab"},
        {4, {0x00, 0x63}, u" kMsgUserCtrl idByte=4 streamId=0 time=0 ctrlMsgType=99 0063"},
        {7, {0x05}, u" kMsgVirtualUserControl idByte=7 streamId=0 time=0 kMsgStreamBegin 05"},
        {15, {}, u" kMsgDataEx  idByte=15 streamId=0 time=0"},
    };
    for (const Case& c : cases) {
        ArMessagePtr m = makeMessage(c.typeByte, c.payload);
        EXPECT_EQ(utf8(ArMessage::describe(*m)), utf8(ArString(c.expected))) << int(c.typeByte);
    }
    ArMessagePtr m = makeMessage(18, {});
    m->setStreamId(7);
    // Larger than 32 bits, so the text shows that the time comes from the full timestamp; the
    // header field alone would give 3197704724.
    m->setTimestamp(ArTimestamp(123456789012ll, 1000));
    EXPECT_EQ(utf8(ArMessage::describe(*m)), utf8(u" kMsgData idByte=18 streamId=7 time=123456789012"));
}

TEST(ArMessage, ShallowAndDeepClones)
{
    ArMessagePtr m = makeMessage(0xA9, {1, 2, 3, 4, 5});
    // Moves the flag out of the header into the message's own filter value, so comparing headers
    // would not notice a clone that lost it; filter() is checked separately.
    m->takeFilterFlag();
    m->setFlag(3);
    m->setStreamId(42);

    ArMessagePtr shallow(m->clone(false));
    ASSERT_TRUE(shallow);
    EXPECT_EQ(shallow->payload().get(), m->payload().get());
    EXPECT_EQ(headerOf(*shallow), headerOf(*m));
    EXPECT_EQ(shallow->flag(), 3);
    EXPECT_EQ(shallow->filter(), 1);

    ArMessagePtr deep(m->clone(true));
    ASSERT_TRUE(deep);
    EXPECT_NE(deep->payload().get(), m->payload().get());
    EXPECT_EQ(deep->payloadCapacity(), 8u);
    EXPECT_EQ(bytesOf(*deep), bytesOf(*m));
    EXPECT_EQ(deep->payload()->length(), 5u);
    EXPECT_EQ(headerOf(*deep), headerOf(*m));
    EXPECT_EQ(deep->filter(), 1);
    // Written in place: the shallow clone shares the body and sees 99, the deep one has its own
    // and keeps 1.
    m->payloadData()[0] = 99;
    EXPECT_EQ(deep->payloadData()[0], 1);
    EXPECT_EQ(shallow->payloadData()[0], 99);

    // A body that grows leaves the shallow copy's view intact.
    EXPECT_TRUE(m->setSize(100));
    // 100 bytes do not fit the capacity of 8, so growth gives this message a new body with the
    // content copied over and leaves the shared one to the clone.
    EXPECT_NE(shallow->payload().get(), m->payload().get());
    EXPECT_EQ(shallow->payloadData()[1], 2);
    EXPECT_EQ(m->payloadData()[1], 2);
}

TEST(ArMessage, FailedAllocationsAreResults)
{
    ArMessagePtr m = makeMessage(8, {1, 2, 3});
    const ArMemoryPtr body = m->payload();
    {
        ArAllocationFailureScope fail(1);
        // The growth needs a new body and fails; the old body, size and content must all survive,
        // so a caller can carry on with the message.
        EXPECT_FALSE(m->setSize(1000));
    }
    EXPECT_EQ(m->payload().get(), body.get());
    EXPECT_EQ(m->size(), 3u);
    EXPECT_EQ(bytesOf(*m), (std::vector<uint8_t>{1, 2, 3}));
    {
        ArAllocationFailureScope fail(1);
        EXPECT_FALSE(m->writeU32(7)); // 7 bytes need a body of 8: fits? no, capacity is 4
        EXPECT_EQ(m->size(), 3u);
    }
    {
        ArAllocationFailureScope fail(1);
        // A deep clone that gets no memory is null as a whole, not a message without a body.
        EXPECT_EQ(m->clone(true), nullptr);
    }
    {
        ArAllocationFailureScope fail(1);
        // A constructor has no result to return, so here the failure shows as a message without a
        // body and with capacity 0. Lookups must cope with that, and a later write allocates the
        // body.
        ArMessagePtr bodiless(new ArMessage(16, nullptr));
        EXPECT_FALSE(bodiless->payload());
        EXPECT_EQ(bodiless->payloadCapacity(), 0u);
        EXPECT_EQ(bodiless->codecOf(), 0);
        EXPECT_TRUE(bodiless->writeU8(5)); // the next allocation succeeds
        EXPECT_EQ(bytesOf(*bodiless), std::vector<uint8_t>{5});
    }
    // An armed failure left pending would strike an allocation in some later test.
    EXPECT_EQ(ArAllocationFailure::pendingForTest(), 0u);
}

TEST(ArMessage, ReadBlockAndLongTextStayWithinTheirEnd)
{
    // Three records with four-byte big-endian lengths: "abc" at 0, an empty one at 7, and one at
    // 11 that claims 9 bytes with a single byte left.
    const uint8_t data[] = {0, 0, 0, 3, 'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0, 9, 'x'};
    const uint8_t* end = data + sizeof data;

    ArBuffer out;
    const uint8_t* cursor = data;
    ArMessage::readBlock(out, cursor, end);
    EXPECT_EQ(out.length(), 3u);
    EXPECT_EQ(std::memcmp(out.beginPtr(), "abc", 3), 0);
    // The block is copied into memory that belongs to no pool.
    EXPECT_EQ(out.memory()->pool(), nullptr);
    EXPECT_EQ(cursor, data + 7);
    ArMessage::readBlock(out, cursor, end); // length 0
    EXPECT_TRUE(out.isEmpty());
    EXPECT_EQ(cursor, data + 11);
    ArMessage::readBlock(out, cursor, end); // 9 bytes claimed, 1 there
    EXPECT_TRUE(out.isEmpty());
    EXPECT_EQ(cursor, end);
    ArMessage::readBlock(out, cursor, end); // nothing left for the prefix
    EXPECT_EQ(cursor, end);
    const uint8_t* none = nullptr;
    ArMessage::readBlock(out, none, end);
    EXPECT_EQ(none, nullptr);

    cursor = data;
    EXPECT_EQ(ArMessage::readLongText(cursor, end), ArString(u"abc"));
    EXPECT_EQ(cursor, data + 7);
    EXPECT_EQ(ArMessage::readLongText(cursor, end), ArString());
    EXPECT_EQ(cursor, data + 11);
    // Unlike readBlock, which moves to the end on a bad length, readLongText leaves the cursor at
    // the prefix it could not use.
    EXPECT_EQ(ArMessage::readLongText(cursor, end), ArString()); // beyond the end
    EXPECT_EQ(cursor, data + 11);
    const uint8_t huge[] = {0x01, 0x00, 0x00, 0x01, 'a'}; // 0x1000001: over the limit
    const uint8_t* h = huge;
    EXPECT_EQ(ArMessage::readLongText(h, huge + sizeof huge), ArString());
    EXPECT_EQ(h, huge);
    // Three bytes are too few for the four-byte prefix, so nothing is consumed.
    const uint8_t* shortPrefix = data;
    EXPECT_EQ(ArMessage::readLongText(shortPrefix, data + 3), ArString());
    EXPECT_EQ(shortPrefix, data);
}

TEST(ArMessage, AReleaseBelowZeroIsReported)
{
    ReportCapture capture;
    // A bare new starts at count 0, and ArMessagePtr is what normally adds the first reference.
    // The release that returns to 0 destroys the message, so the pointer must not be used
    // afterwards.
    ArMessage* m = new ArMessage(4, nullptr);
    m->addRef();
    EXPECT_EQ(m->release(), 0);
    EXPECT_EQ(capture.checkCount(), 0u);
    ArMessage* n = new ArMessage(4, nullptr);
    EXPECT_EQ(n->release(), 0); // from 0: destroyed, and reported
    EXPECT_EQ(capture.checkCount(), 1u);
}

} // namespace
