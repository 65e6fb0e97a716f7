// Entry point of the HTTP cache: builds the service root, publishes it and runs it.
//
// The process ends through _exit: pool and reader threads may still be alive, and no static
// destructor may run under them. The root is never deleted.
#include "server/httpcache/QrvHttpCache.h"
#include "util/log/NTEventLogger.h"
#include "util/logsvc/QrvLogger.h"

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv)
{
    // A supervising process reads the console line by line.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QrvLogger::install();
    QrvRoot::setBuildInfo(HTTPCACHE_VERSION, AR_BUILD_ID);
    QrvHttpCache* root = new QrvHttpCache();
    qrvSetRoot(root);
    const int code = root->run(argc, argv);
    NTEventLogger::instance()->stopLogService();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}
