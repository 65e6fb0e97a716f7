#include "util/platform/ArThreadSlotKey.h"

#include <atomic>
#include <pthread.h>

namespace arplatform {
namespace {

struct SlotKey {
    pthread_key_t key;
    bool created;
};

// A function-local static, so a static initialiser of another file that reaches the slots
// first still finds the key made (once, by whichever thread comes first).
const SlotKey& slotKey()
{
    static const SlotKey key = [] {
        SlotKey k{};
        k.created = ::pthread_key_create(&k.key, nullptr) == 0;
        return k;
    }();
    return key;
}

// Makes the key during static initialisation, before main starts any thread.
const bool g_keyMadeAtStart = slotKey().created;

std::atomic<bool> g_refused{false};

} // namespace

bool slotKeyAvailable()
{
    (void)g_keyMadeAtStart;
    return slotKey().created && !g_refused.load(std::memory_order_relaxed);
}

void* slotKeyGet()
{
    return slotKeyAvailable() ? ::pthread_getspecific(slotKey().key) : nullptr;
}

bool slotKeySet(void* value)
{
    return slotKeyAvailable() && ::pthread_setspecific(slotKey().key, value) == 0;
}

void setSlotKeyRefusedForTest(bool refused)
{
    g_refused.store(refused, std::memory_order_relaxed);
}

} // namespace arplatform
