// DeadHolder: leaves a named mutex as a process that died holding it would.
#pragma once

#include "tests/util/core/ReportCapture.h"
#include "util/core/MessageIds.h"
#include "util/platform/ArSharedMutex.h"

#include <string>
#include <thread>

// A thread takes the kernel mutex of `name` and ends without giving it back; the kernel then
// hands it to the next locker as abandoned.
inline bool dieHolding(const std::string& name)
{
    bool locked = false;
    std::thread([&] {
        arplatform::ArSharedMutex raw;
        locked = raw.open(name) && raw.lock(nullptr) == arplatform::ArSharedMutex::LockResult::Acquired;
    }).join();
    return locked;
}

// How many "process mutex ... was abandoned" warnings were reported.
inline int abandonedWarnings(const ReportCapture& capture)
{
    int n = 0;
    for (const auto& e : capture.events())
        n += e.kind == arreport::EventKind::Warning && e.id == msgid::kText;
    return n;
}
