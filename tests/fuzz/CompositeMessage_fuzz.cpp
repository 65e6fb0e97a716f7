// Fuzzes the composite parse with splits, before and after: every record must view bytes
// inside the payload, every slice's body must be the exact bytes of its records, and nothing
// may outlive what it views (AddressSanitizer).
//
// Input: two bytes of settings (the split index of the whole composite, and of its second
// slice), then the type-22 payload.
#include "server/CompositeMessage.h"
#include "server/SubMessage.h"

#include "FuzzQuiet.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using wdx::CompositeMessage;
using wdx::CompositeMessagePtr;

const uint8_t* g_begin = nullptr;
size_t g_length = 0;

// The records' views lie inside the payload, and the slice's body starts at its first record.
void verify(const CompositeMessage& c)
{
    std::vector<uint64_t> counters(armessage::kTypeCounters, 0);
    c.countTypes(counters);
    uint64_t counted = 0;
    for (uint64_t n : counters)
        counted += n;
    if (counted > c.recordCount())
        __builtin_trap();
    for (uint32_t i = 0; i < c.recordCount(); ++i) {
        const wdx::SubMessage* r = c.record(i);
        const uint8_t* p = r->payloadData();
        if (r->payloadLength() > 0 && (p < g_begin || p + r->payloadLength() > g_begin + g_length))
            __builtin_trap();
        if (uint64_t{r->offset()} + 11 + r->payloadLength() > g_length)
            __builtin_trap();
        r->isKeyFrame();
        r->codecOf();
    }
    if (c.recordCount() > 0) {
        if (c.payloadLength() > 0 && c.payloadData() != g_begin + c.record(0)->offset())
            __builtin_trap();
        c.timestamp();
    }
}

void walk(const CompositeMessagePtr& slice)
{
    if (!slice)
        return;
    verify(*slice);
    const CompositeMessagePtr after(slice->after());
    const CompositeMessagePtr before(slice->before());
    if (after)
        verify(*after);
    if (before)
        verify(*before);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    installQuietReporting();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t at = input[0];
    const uint8_t innerAt = input[1];
    const size_t length = size - 2;
    ArMessagePtr m(new ArMessage(static_cast<int>(length), nullptr));
    m->setType(arheader::kTypeAggregate);
    m->write(input + 2, static_cast<uint32_t>(length));
    g_begin = m->payloadData();
    g_length = length;
    const CompositeMessagePtr c(CompositeMessage::makeComposite(m));
    m.reset(); // the composite keeps the body alive
    verify(*c);

    CompositeMessagePtr first;
    CompositeMessagePtr second;
    c->splitAtIndex(at, first, second);
    walk(first);
    walk(second);
    if (second) {
        CompositeMessagePtr a;
        CompositeMessagePtr b;
        second->splitAtIndex(innerAt, a, b);
        walk(a);
        walk(b);
        second->splitAtTime(ArTimestamp(innerAt, 1), a, b);
        walk(a);
        walk(b);
    }
    return 0;
}
