// ArProcessExit: the way out of a process that must not run on (exit code 100 paths).
#pragma once

namespace arplatform {

// Flushes the C streams (the logger's console and stderr lines are written synchronously, so
// nothing else is pending) and ends the process at once with `code`, without running exit
// handlers or static destructors that other threads may still need.
[[noreturn]] void exitProcess(int code);

} // namespace arplatform
