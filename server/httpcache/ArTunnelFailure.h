// ArTunnelFailure: how the HTTP cache's parsers give up on a connection.
//
// A failure prints one console line in the form
//     *** <thread id> - Exception at <source file>:<line> : <text> ***
// and throws ArTunnelReadError (with an empty message), which the caching transport catches
// to close the client connection. The same line form, without the throw, marks the other
// console failures of the cache (a refused cache folder). The file is the project-relative
// __FILE__ of the failing place.
#pragma once

#include "util/core/ArException.h"

// Prints the failure line (console only: nothing while the console is off).
void arTraceFailure(const char* file, int line, const char* text);

// Prints the failure line, then throws ArTunnelReadError.
[[noreturn]] void arTunnelFailure(const char* file, int line, const char* text);

#define AR_TRACE_FAILURE(text) ::arTraceFailure(__FILE__, __LINE__, (text))
#define AR_TUNNEL_FAILURE(text) ::arTunnelFailure(__FILE__, __LINE__, (text))
