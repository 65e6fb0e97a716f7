#include "util/platform/ArSharedEvent.h"

#include "util/platform/ArCrossProcessOrder.h"
#include "util/platform/ArFutex.h"
#include "util/platform/ArNamedObjectTable.h"

#include <atomic>
#include <cerrno>

namespace arplatform {

ArSharedEvent::~ArSharedEvent()
{
    releaseNamedObject(reinterpret_cast<uint8_t*>(m_word));
}

bool ArSharedEvent::open(const std::string& name, bool* preexisted)
{
    if (m_word != nullptr)
        return true;
    m_word = reinterpret_cast<uint32_t*>(acquireNamedObject(NamedKind::Event, name, preexisted));
    return m_word != nullptr;
}

int ArSharedEvent::signal()
{
    if (m_word == nullptr)
        return EBADF;
    crossProcessRelease();
    std::atomic_ref<uint32_t>(*m_word).store(1, std::memory_order_release);
    // Sleepers live in other processes too, so there is no local count to skip the call by.
    return arfutex::wakeShared(m_word, 1) < 0 ? errno : 0;
}

int ArSharedEvent::wait()
{
    if (m_word == nullptr)
        return EBADF;
    std::atomic_ref<uint32_t> word(*m_word);
    for (;;) {
        // Any value but 0 counts as set, so a word that holds something odd cannot make the
        // loop spin.
        uint32_t set = word.load(std::memory_order_relaxed);
        if (set != 0 &&
            word.compare_exchange_strong(set, 0, std::memory_order_acquire, std::memory_order_relaxed)) {
            crossProcessAcquire();
            return 0;
        }
        if (set != 0)
            continue;
        // Sleeps only while the word is still 0; a signal since the exchange returns at once.
        if (arfutex::waitShared(m_word, 0, -1) == arfutex::WaitResult::Failed)
            return errno;
    }
}

} // namespace arplatform
