// ArDebugLevelDecoder: the decoder of the set-debug-level command (inter-process message
// 113) that the process root installs into DiagnosticLogger.
//
// The payload is any bytes another process of the same user sent, so the decoder reads only
// within `length` (null with 0 is an empty payload) and never throws: malformed data ends the
// decoding with what was read (no argument: level 0); an exception from the codec is a failed
// check and "no result" (false), so the logger keeps its level. The decoded values are freed
// whole, reference cycles included.
#pragma once

#include "util/log/DiagnosticLogger.h"

// Signature of DiagnosticLogger::DebugLevelDecoder. Decodes a type-18 data message: the
// argument count, argument 0 as an int, 1 as a boolean, 2 as UTF-8 text. True with `out`
// filled; false after a failed check when decoding threw.
bool arDecodeDebugLevelCommand(const void* payload, int length, DiagnosticLogger::DebugLevelCommand& out);
