/*
 * Ends the process after flushing stdio explicitly, since _exit skips that step.
 */
#include "util/platform/ArProcessExit.h"

#include <cstdio>
#include <unistd.h>

namespace arplatform {

void exitProcess(int code)
{
    std::fflush(nullptr);
    ::_exit(code);
}

} // namespace arplatform
