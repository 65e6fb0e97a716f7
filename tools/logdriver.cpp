// arlogdriver: drives the process logger's log service the way the HTTP cache starts it, so its
// files can be checked by outside tools. Configures, in the cache's order, the UTC flag, the
// line terminator, the diagnostic switch, the diagnostic log, the update interval, the retry
// settings and the records number, starts the writer, logs from several threads and stops.
//
//   arlogdriver <config folder> <log name> <lines> <threads> <tag> [interval ms]
//
// Writes `lines` diagnostic lines in all, spread over `threads` threads; each line's text is
// "<tag> t<thread> n<number> " followed by a filler, so that every line is unique and a cut
// line shows. Prints "logged <lines>" and exits 0 once the service has stopped; 2 for bad
// arguments.
#include "util/core/MessageIds.h"
#include "util/log/NTEventLogger.h"
#include "util/logsvc/QrvLogger.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kCategory = 258;
constexpr int kRetryNumber = 3;
constexpr int kRetrySleepMs = 10;
constexpr int kRecordsNumber = 100;

bool readCount(const char* text, int low, int& out)
{
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (!end || *end != 0 || value < low || value > 100000000)
        return false;
    out = static_cast<int>(value);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    int lines = 0, threads = 0, interval = 200;
    if ((argc != 6 && argc != 7) || !readCount(argv[3], 0, lines) || !readCount(argv[4], 1, threads) ||
        (argc == 7 && !readCount(argv[6], 1, interval))) {
        std::fprintf(stderr,
                     "usage: arlogdriver <config folder> <log name> <lines> <threads> <tag> [interval ms]\n");
        return 2;
    }
    const ArString folder(argv[1]);
    const ArString name(argv[2]);
    const std::string tag(argv[5]);

    QrvLogger::install();
    NTEventLogger* logger = NTEventLogger::instance();
    logger->setUseUTC(false);
    logger->setLineTerminator(ArString(u"\r\n"));
    logger->setDiagnosticLogEnabled(true);
    logger->openDiagnosticLog(name, folder);
    int32_t updateInterval = interval;
    logger->setUpdateInterval(updateInterval);
    logger->setRetryNumber(kRetryNumber);
    logger->setRetrySleep(kRetrySleepMs);
    logger->setRecordsNumber(kRecordsNumber);
    logger->startLogService();

    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        const int count = lines / threads + (t < lines % threads ? 1 : 0);
        workers.emplace_back([logger, t, count, &tag] {
            for (int i = 0; i < count; ++i) {
                const std::string text = tag + " t" + std::to_string(t) + " n" + std::to_string(i) +
                                         " the quick brown fox jumps over the lazy dog";
                logger->logDiagnostic(ArString(text.c_str()), 1, kCategory, msgid::kText);
            }
        });
    }
    for (std::thread& w : workers)
        w.join();
    logger->stopLogService();
    std::printf("logged %d\n", lines);
    return 0;
}
