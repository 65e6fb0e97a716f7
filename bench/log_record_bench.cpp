// The caller's cost of one diagnostic line (QrvLogger::logDiagnostic: formatting, the queue
// lock twice and the log's lock once) from 1 and 8 threads, with the writer running and
// writing the batches to a temporary folder (1 MiB files, one older file kept).
#include "util/core/MessageIds.h"
#include "util/logsvc/QrvLogger.h"

#include <benchmark/benchmark.h>

#include <boost/filesystem.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

class RunningService {
public:
    RunningService()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/arlogbench-XXXXXX";
        if (::mkdtemp(pattern.data()))
            m_folder = pattern;
        const std::string xml = "<Logger><Diagnostic><Directory>" + m_folder +
                                "/logs</Directory><Rotation><MaxSize>1024</MaxSize><History>1</History>"
                                "</Rotation></Diagnostic></Logger>\n";
        if (FILE* f = std::fopen((m_folder + "/Logger.xml").c_str(), "wb")) {
            std::fwrite(xml.data(), 1, xml.size(), f);
            std::fclose(f);
        }
        m_service.openDiagnosticLog(ArString(u"bench"), ArString(m_folder));
        m_service.start();
    }
    ~RunningService()
    {
        m_service.stop();
        boost::system::error_code ec;
        boost::filesystem::remove_all(m_folder, ec);
    }
    QrvLogger& service() { return m_service; }

private:
    std::string m_folder;
    QrvLogger m_service;
};

QrvLogger& runningService()
{
    static RunningService running;
    return running.service();
}

void BM_LogDiagnostic(benchmark::State& state)
{
    QrvLogger& service = runningService();
    const ArString text(u"Connection from 192.0.2.17:52114 to /live/stream?id=42 accepted");
    for (auto _ : state)
        service.logDiagnostic(text, 1, 258, msgid::kText);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogDiagnostic)->Threads(1)->Threads(8)->UseRealTime();

} // namespace
