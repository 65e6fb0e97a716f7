// MessageIds: the ids of every diagnostic message, and how many parameters each takes.
//
// An id reads severity << 30 | number: bits 31-30 hold the severity (1 information, 2 warning,
// 3 error), bits 15-0 the number under which msg/arSrvMsg.msg keeps the text (set = severity).
// Code names ids only through these constants; a check in the tests refuses literal ids
// anywhere else. The parameter count is what every reporting site passes; the texts use no
// insert above it. The kind a site reports with is its own choice and may differ from the
// severity.
#pragma once

#include <cstdint>

namespace msgid {

// --- information ---------------------------------------------------------------------------
inline constexpr uint32_t kProcessStarted = 0x400003F3;   // -
inline constexpr uint32_t kProcessStopped = 0x400003F4;   // (empty)
inline constexpr uint32_t kConfigLoaded = 0x40000457;     // config path
inline constexpr uint32_t kMemoryLoadNormal = 0x40000494; // load
// Any text without an id of its own; the template is exactly "%1".
inline constexpr uint32_t kText = 0x40000495;               // text
inline constexpr uint32_t kListenerStarted = 0x40000496;    // name, description
inline constexpr uint32_t kListenerRestarting = 0x40000497; // name, description
inline constexpr uint32_t kAcceptRetrying = 0x40000574;     // "error N"

// --- warning -------------------------------------------------------------------------------
inline constexpr uint32_t kClientDenied = 0x8000040C;            // client address
inline constexpr uint32_t kMemoryLoadHigh = 0x80000493;          // load
inline constexpr uint32_t kConfigSymbolProblem = 0x800004BE;     // symbol or syntax error text
inline constexpr uint32_t kSharedSegmentNearlyFull = 0x800004CB; // segment name
inline constexpr uint32_t kUpstreamPortDisabled = 0x80000517;    // setting, "disabled"
inline constexpr uint32_t kUpstreamPortDefaulted = 0x80000518;   // port text, default port
inline constexpr uint32_t kConversionOverflow = 0x800005E6;      // direction, back trace

// --- error ---------------------------------------------------------------------------------
inline constexpr uint32_t kListenersNotStarted = 0xC00003ED;        // name, endpoints
inline constexpr uint32_t kListenersNotStopped = 0xC00003EE;        // endpoints, name
inline constexpr uint32_t kThreadNotCreated = 0xC00003EF;           // function
inline constexpr uint32_t kSystemCallFailed = 0xC00003F0;           // operation, error text
inline constexpr uint32_t kListenerRegistrationFailed = 0xC00003F5; // adaptor, host, port, error
// Exception code of a connection broken off by a parse abort.
inline constexpr uint32_t kConnectionBroken = 0xC0000405;          // -
inline constexpr uint32_t kUpstreamConnectFailed = 0xC000040A;     // host, port, error
inline constexpr uint32_t kCronTextInvalid = 0xC000044F;           // cron text
inline constexpr uint32_t kUncaughtException = 0xC0000455;         // function
inline constexpr uint32_t kNoListenerListening = 0xC000045A;       // name
inline constexpr uint32_t kConfigFileMissing = 0xC0000460;         // path
inline constexpr uint32_t kConfigFileUnreadable = 0xC0000461;      // file name
inline constexpr uint32_t kProcessFailed = 0xC0000462;             // reason
inline constexpr uint32_t kSecureListenerWithoutTls = 0xC0000499;  // name, port
inline constexpr uint32_t kCryptoEngineNotLoaded = 0xC00004A1;     // engine
inline constexpr uint32_t kRandomNotSeeded = 0xC00004A2;           // -
inline constexpr uint32_t kDistributionCorrected = 0xC00004A8;     // setting, value, correction
inline constexpr uint32_t kConnectQueueFull = 0xC00004A9;          // limit or length, host, port
inline constexpr uint32_t kLogFileUnwritable = 0xC00004C1;         // -
inline constexpr uint32_t kProcessMutexNotCreated = 0xC00004CC;    // -
inline constexpr uint32_t kSharedSegmentNotCreated = 0xC00004CD;   // pid, name
inline constexpr uint32_t kSharedSegmentNotMapped = 0xC00004CE;    // pid, name
inline constexpr uint32_t kProcessQueryFailed = 0xC00004EE;        // error code
inline constexpr uint32_t kProcessCheckFailed = 0xC00004EF;        // pid, error code
inline constexpr uint32_t kInternalCheckFailed = 0xC00004FF;       // source file, line
inline constexpr uint32_t kConditionNotCreated = 0xC000051C;       // error code
inline constexpr uint32_t kPrivateKeyNotLoaded = 0xC0000532;       // TLS error
inline constexpr uint32_t kCipherListRejected = 0xC0000533;        // cipher list, TLS error
inline constexpr uint32_t kCertificateChainNotLoaded = 0xC0000534; // path, TLS error
inline constexpr uint32_t kSessionIdContextRejected = 0xC0000535;  // TLS error
inline constexpr uint32_t kCaLocationsFailed = 0xC0000536;         // TLS error
inline constexpr uint32_t kEmptyPassPhrase = 0xC0000537;           // -
inline constexpr uint32_t kServerHandshakeFailed = 0xC0000538;     // "(err=..., ip=...) : ..."
inline constexpr uint32_t kClientHandshakeFailed = 0xC0000539;     // host, port, detail
// Exception code of a full inter-process queue; its text is read raw as a failure reason.
inline constexpr uint32_t kIpcQueueFull = 0xC000053B;                // -
inline constexpr uint32_t kIpcQueueFailure = 0xC000053C;             // pid, message, reason
inline constexpr uint32_t kConditionWaitFailed = 0xC0000572;         // error code
inline constexpr uint32_t kRollOverSetting = 0xC0000579;             // setting, value, explanation
inline constexpr uint32_t kInternalCheckFailedThrowing = 0xC00005E3; // source file, line

// One row per id: the id and the number of parameters its reports carry.
struct Entry {
    uint32_t id;
    int paramCount;
};

inline constexpr Entry kTable[] = {
    {kProcessStarted, 0},
    {kProcessStopped, 1},
    {kConfigLoaded, 1},
    {kMemoryLoadNormal, 1},
    {kText, 1},
    {kListenerStarted, 2},
    {kListenerRestarting, 2},
    {kAcceptRetrying, 1},
    {kClientDenied, 1},
    {kMemoryLoadHigh, 1},
    {kConfigSymbolProblem, 1},
    {kSharedSegmentNearlyFull, 1},
    {kUpstreamPortDisabled, 2},
    {kUpstreamPortDefaulted, 2},
    {kConversionOverflow, 2},
    {kListenersNotStarted, 2},
    {kListenersNotStopped, 2},
    {kThreadNotCreated, 1},
    {kSystemCallFailed, 2},
    {kListenerRegistrationFailed, 4},
    {kConnectionBroken, 0},
    {kUpstreamConnectFailed, 3},
    {kCronTextInvalid, 1},
    {kUncaughtException, 1},
    {kNoListenerListening, 1},
    {kConfigFileMissing, 1},
    {kConfigFileUnreadable, 1},
    {kProcessFailed, 1},
    {kSecureListenerWithoutTls, 2},
    {kCryptoEngineNotLoaded, 1},
    {kRandomNotSeeded, 0},
    {kDistributionCorrected, 3},
    {kConnectQueueFull, 3},
    {kLogFileUnwritable, 0},
    {kProcessMutexNotCreated, 0},
    {kSharedSegmentNotCreated, 2},
    {kSharedSegmentNotMapped, 2},
    {kProcessQueryFailed, 1},
    {kProcessCheckFailed, 2},
    {kInternalCheckFailed, 2},
    {kConditionNotCreated, 1},
    {kPrivateKeyNotLoaded, 1},
    {kCipherListRejected, 2},
    {kCertificateChainNotLoaded, 2},
    {kSessionIdContextRejected, 1},
    {kCaLocationsFailed, 1},
    {kEmptyPassPhrase, 0},
    {kServerHandshakeFailed, 1},
    {kClientHandshakeFailed, 3},
    {kIpcQueueFull, 0},
    {kIpcQueueFailure, 3},
    {kConditionWaitFailed, 1},
    {kRollOverSetting, 3},
    {kInternalCheckFailedThrowing, 2},
};

} // namespace msgid
