// QrvLogConstants: the names and numbers that the log service and its logs share.
//
// A plain structure without data: the service and every log derive from it, so the constants
// read unqualified in both.
#pragma once

#include <cstdint>

struct QrvLogConstants {
    // Names of the inter-process mutexes that guard a log's files across the processes of the
    // family; a named log's is its name followed by kNamedLogMutexSuffix.
    static constexpr const char16_t* kAuthLogMutex = u"_auth_log_mtx";
    static constexpr const char16_t* kServerWideLogMutex = u"_server_wide_log_mtx";
    static constexpr const char16_t* kNamedLogMutexSuffix = u"_log_mtx";
    static constexpr const char16_t* kCoreLogMutex = u"_core_log_mtx";
    static constexpr const char16_t* kEdgeLogMutex = u"_edge_log_mtx";

    // The configuration file of the log service, in the configuration folder.
    static constexpr const char16_t* kLoggerFileName = u"Logger.xml";

    // Rotation schedules.
    enum ScheduleKind : int32_t { kScheduleDaily = 0, kScheduleDuration = 1, kScheduleCron = 2 };
    // Kinds of the pieces a file-name pattern is cut into.
    enum PieceKind : int32_t {
        kPieceLiteral = 0,
        kPieceYear = 1,
        kPieceMonth = 2,
        kPieceDay = 3,
        kPieceSequence = 4
    };

    // Sizes of the access log's tables of events and fields.
    static constexpr int32_t kEventCount = 46;
    static constexpr int32_t kFieldCount = 59;

    // Defaults of the settings.
    static constexpr int32_t kDefaultMaxQueueSize = 20;
    static constexpr int32_t kDefaultDisplayFieldsHeader = 100;
    static constexpr int32_t kDefaultLogServerPort = 1935;
    // The socket type the log server is made with (a datagram socket).
    static constexpr int32_t kLogServerSocketType = 2;
    // Category of the log service's own reports.
    static constexpr int kLogCategory = 258;
};
