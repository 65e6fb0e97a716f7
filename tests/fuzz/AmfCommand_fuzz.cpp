// Fuzz target: commands decoded from any bytes, as the set-debug-level message and every
// command reader meet them. The first byte picks the message type (15, 17, 18, 20) and the
// throw flag; the rest is the body. Decoding stays within the body and never throws anything
// but ArBreakConnection (and that only with the flag); the dump stays bounded; the decoded
// values re-encode through a writer copy and decode again; the set-debug-level decoder takes
// the body too; skipping AMF0 values through the body stays within it and tables nothing.
// Reference cycles are broken before the commands go, so leak detection stays on.
#include "server/ArCSerializer.h"
#include "server/ArCommand.h"
#include "server/ArDebugLevelDecoder.h"
#include "shared_arserver/ArBreakConnection.h"
#include "tests/fuzz/FuzzQuiet.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool once = (installQuietReporting(), true);
    (void)once;
    if (size == 0 || size > 0x7FFFFFFF)
        return 0;
    static const int kTypes[] = {15, 17, 18, 20};
    const int type = kTypes[data[0] & 3];
    const bool throwing = (data[0] & 4) != 0;
    const uint8_t* body = data + 1;
    const int length = static_cast<int>(size - 1);

    try {
        ArCommand command(type, body, length, throwing);
        if (command.position() > static_cast<uint32_t>(length))
            __builtin_trap();
        if (command.dump().length() > static_cast<int>(ArValue::kPrintLimit) + 64)
            __builtin_trap();
        ArCommand writer(command);
        const ArMessagePtr message = (type == 17 || type == 20) ? writer.toCommandMessage() : writer.toDataMessage();
        if (message) {
            ArCommand again(message, false);
            if (again.argCount() > command.argCount())
                __builtin_trap();
            again.clearTableMembers();
        }
        command.clearTableMembers();
    } catch (const ArBreakConnection&) {
        if (!throwing)
            __builtin_trap();
    }

    try {
        ArCSerializer skipper(body, length, throwing);
        while (skipper.skipAmf0() != 9) {
        }
        if (skipper.position() > static_cast<uint32_t>(length) || skipper.objectCount() != 0)
            __builtin_trap();
    } catch (const ArBreakConnection&) {
        if (!throwing)
            __builtin_trap();
    }

    DiagnosticLogger::DebugLevelCommand decoded;
    if (!arDecodeDebugLevelCommand(body, length, decoded))
        __builtin_trap();
    return 0;
}
