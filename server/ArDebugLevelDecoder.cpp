// ArDebugLevelDecoder: message 113 through ArCommand.
#include "server/ArDebugLevelDecoder.h"

#include "server/ArCommand.h"
#include "util/core/ArException.h"
#include "util/core/ArReport.h"

#include <exception>

namespace {

// Breaks the decoded graph's cycles before the command goes, whatever way it goes.
class ClearTables {
public:
    // Takes a command that is already constructed and must not outlive it, because the destructor
    // calls into it.
    explicit ClearTables(ArCommand& command) : m_command(command) {}
    ~ClearTables() { m_command.clearTableMembers(); }
    ClearTables(const ClearTables&) = delete;
    ClearTables& operator=(const ClearTables&) = delete;

private:
    ArCommand& m_command;
};

} // namespace

bool arDecodeDebugLevelCommand(const void* payload, int length, DiagnosticLogger::DebugLevelCommand& out)
{
    // A null payload or a length of 0 or less, such as -5, becomes null with 0, so the parser
    // never sees a negative length.
    const uint8_t* bytes = payload && length > 0 ? static_cast<const uint8_t*>(payload) : nullptr;
    try {
        ArCommand command(18, bytes, bytes ? length : 0, false);
        // Declared after the command and therefore destroyed before it, also when a conversion
        // below throws.
        const ClearTables clear(command);
        // Filled locally and moved to `out` only after the last conversion, so `out` is untouched
        // when one of them throws.
        DiagnosticLogger::DebugLevelCommand decoded;
        decoded.argumentCount = command.argCount();
        decoded.level = command.arg(0).toInt();
        decoded.detail = command.arg(1).toBool();
        const ArStringA tag = command.arg(2).toString();
        decoded.tag.assign(tag.c_str(), static_cast<size_t>(tag.length()));
        out = std::move(decoded);
        return true;
    } catch (const ArThrowable&) {
        AR_CHECK_FAILED();
    } catch (const std::exception&) {
        AR_CHECK_FAILED();
    }
    return false;
}
