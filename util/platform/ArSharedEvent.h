// ArSharedEvent: a named auto-reset event shared by the processes of the family.
//
// One 32-bit futex word in its object file (ArNamedObjectTable): 1 while set, 0 otherwise. A
// signal sets it and wakes one sleeper; a wait takes the set word (1 -> 0) or sleeps while it
// is 0. So one signal lets exactly one wait through, and a signal nobody waits for stays set
// for the next wait. Signals are not counted. Non-copyable.
#pragma once

#include <cstdint>
#include <string>

namespace arplatform {

class ArSharedEvent {
public:
    ArSharedEvent() = default;
    ~ArSharedEvent();
    ArSharedEvent(const ArSharedEvent&) = delete;
    ArSharedEvent& operator=(const ArSharedEvent&) = delete;

    // Opens or creates the event of `name`; `preexisted` (may be null) tells whether it was
    // there already. False with errno set (see ArIpcNames). Once only.
    bool open(const std::string& name, bool* preexisted);
    bool isOpen() const { return m_word != nullptr; }

    // Sets the event and wakes one waiter: 0, or an error code.
    int signal();

    // Waits without limit until the event is set and takes it: 0, or an error code (interrupted
    // sleeps are resumed).
    int wait();

private:
    uint32_t* m_word = nullptr;
};

} // namespace arplatform
