// ArFdHolder: owns one file descriptor (-1 for none) and closes it when it goes.
//
// The holder shape is ScopedHandle's (ArHandle.h): get, release, reset and moves behave the
// same; this class adds close(), which says whether the close worked, because a descriptor
// that was written to can report a lost write only there. Movable, not copyable.
#pragma once

#include "util/core/ArHandle.h"

class ArFdHolder : public ScopedHandle {
public:
    // Takes ownership of `fd` (-1: nothing held).
    explicit ArFdHolder(int fd = -1) noexcept : ScopedHandle(fd) {}
    ArFdHolder(ArFdHolder&&) noexcept = default;
    // Closes the held descriptor, then takes the other's over (the other is left with -1).
    ArFdHolder& operator=(ArFdHolder&&) noexcept = default;
    ~ArFdHolder() = default;

    // get():       the descriptor, still owned; -1 when none.
    // release():   gives the descriptor up without closing it and returns it; -1 afterwards.
    // reset(fd):   closes the held descriptor (when not -1) and takes `fd`; resetting to the
    //              descriptor already held changes nothing.

    // Closes the held descriptor once (no retry on EINTR, see ArFdTraits) and holds -1. True
    // when nothing was held or close returned 0; false (errno set) otherwise.
    bool close() noexcept;
};
