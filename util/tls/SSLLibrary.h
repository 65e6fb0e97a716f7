// SSLLibrary: the one start of the TLS library and the small services every TLS file shares.
//
// The library keeps its own locks (no lock table or thread-id callbacks) and is started once
// per process. It installs no exit handler: exit code 100 may end the process from any
// thread, and a handler running beside live threads would free what they still use. Trace
// lines of the TLS files are written only at trace level 4.
#pragma once

#include "util/core/ArReport.h"
#include "util/core/ArString.h"

#include <cstdint>
#include <initializer_list>
#include <string>

namespace arssl {

// The category of every TLS message.
constexpr int kCategory = 271;

// Starts the library once, with its error texts loaded; later calls do nothing. Any thread.
// False when the library refused to start.
bool initLibrary();

// The oldest error queued on the calling thread as text (ERR_error_string_n, 256-byte
// buffer), and the queue emptied; the empty text when nothing was queued.
std::string takeErrorText();

// Frees the calling thread's library state; the thread pools' worker-exit hook.
void threadStop();

// RAND_status(), or what the function a test installed answers. Null restores RAND_status;
// returns the previous test function.
using RandStatusFn = int (*)();
int randStatus();
RandStatusFn setRandStatusForTests(RandStatusFn fn);

// The folder that holds "certs" and the dh files: the executable's, unless a test set
// another (an empty text goes back to the executable's).
ArString executableFolder();
void setExecutableFolderForTests(const ArString& folder);

// Orders that fold ASCII letters only (context names, session cache keys).
int compareAsciiFolded(const char16_t* a, const char16_t* b);
struct AsciiFoldLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
struct AsciiFoldLessWide {
    bool operator()(const ArString& a, const ArString& b) const;
};

// An address as the traces show it: 16 upper-case hex digits.
ArString addressText(const void* p);

// Trace level 4 is on.
bool tracing();
// One trace line (callers check tracing() first where building the text costs).
void trace(const ArString& text);
// An error event (full report) of the TLS category.
void reportError(uint32_t id, std::initializer_list<ArString> params);
// A text logged as msgid::kText of the TLS category at `level`, with `kind`.
void logText(arreport::EventKind kind, int level, const ArString& text);

} // namespace arssl
