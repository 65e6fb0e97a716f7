// IPermissionComparer: how one allow or deny entry is matched against the thing being checked.
//
// An ArPermissionSet walks its lists and asks the comparer about each entry; the comparer may
// also decide before any list is looked at (preCheck). Comparers are made for one decision on
// the thread that makes it, so they need no lock.
#pragma once

#include "util/core/ArString.h"

class IPermissionComparer {
public:
    IPermissionComparer() = default;
    IPermissionComparer(const IPermissionComparer&) = delete;
    IPermissionComparer& operator=(const IPermissionComparer&) = delete;
    virtual ~IPermissionComparer() = default;

    // True when the comparer decides on its own; `result` then holds the decision (true:
    // allowed). False leaves `result` alone and lets the lists decide.
    virtual bool preCheck(bool& result) = 0;
    // Whether the (lower-case) list entry matches.
    virtual bool match(const ArString& entry) = 0;
};
