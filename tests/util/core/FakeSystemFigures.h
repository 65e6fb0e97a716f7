// FakeSystemFigures: replaces ArSysUtil's readings for a test's scope with figures the test
// sets, and puts the real ones back afterwards.
#pragma once

#include "util/core/ArSysUtil.h"

#include <atomic>
#include <cstdint>
#include <functional>

// Swaps in a table of plain functions that answer from one static State, which a test changes
// through * and ->. As that State is shared by all instances, only one may be alive at a time: the
// end of any instance removes the source and resets the figures.
class FakeSystemFigures {
public:
    FakeSystemFigures()
    {
        // Reset before installing, so no reading sees figures left by an earlier test.
        state().reset();
        ArSysUtil::setSourceForTest(&kSource);
    }
    ~FakeSystemFigures()
    {
        // The real source returns first, so that new readings no longer reach the State being
        // reset.
        ArSysUtil::setSourceForTest(nullptr);
        state().reset();
    }
    FakeSystemFigures(const FakeSystemFigures&) = delete;
    FakeSystemFigures& operator=(const FakeSystemFigures&) = delete;

    struct State {
        bool processOk;
        arplatform::ProcessMemory process;
        bool systemOk;
        arplatform::SystemMemory system;
        uint64_t addressLimit;
        // Atomic, so a test can move the clocks while other threads read them.
        std::atomic<uint64_t> cpuTime;
        std::atomic<uint32_t> time;
        // Runs inside every address-limit reading, before it answers (a test may block here).
        std::function<void()> onAddressLimit;
        std::atomic<int> addressLimitReads;

        void reset()
        {
            processOk = true;
            process = {};
            systemOk = true;
            system = {};
            // 2^47 bytes, or 128 TiB; the 64-bit operand is needed because the shift would
            // overflow an int.
            addressLimit = uint64_t{1} << 47;
            cpuTime = 0;
            time = 0;
            onAddressLimit = nullptr;
            addressLimitReads = 0;
        }
    };

    State& operator*() { return state(); }
    State* operator->() { return &state(); }

    // Figures that make getAvailVirtual answer `bytes`.
    void setAvailableVirtual(uint64_t bytes)
    {
        // With no address space in use, the whole limit counts as available.
        state().process.vmSize = 0;
        state().addressLimit = bytes;
    }

private:
    static State& state()
    {
        static State s;
        return s;
    }
    static bool processMemory(arplatform::ProcessMemory& out)
    {
        out = state().process;
        return state().processOk;
    }
    static bool systemMemory(arplatform::SystemMemory& out)
    {
        out = state().system;
        return state().systemOk;
    }
    static uint64_t addressLimit()
    {
        // Counted before the hook runs, so a test can see that a reader has arrived while it is
        // still blocked. The limit is read after the hook, so a change made meanwhile shows in the
        // answer.
        ++state().addressLimitReads;
        if (state().onAddressLimit)
            state().onAddressLimit();
        return state().addressLimit;
    }
    static uint64_t cpuTime() { return state().cpuTime.load(); }
    static uint32_t time() { return state().time.load(); }

    static constexpr ArSysUtil::Source kSource{&processMemory, &systemMemory, &addressLimit, &cpuTime, &time};
};
