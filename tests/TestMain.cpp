// Test entry. The system log is replaced by a discarding writer, so no test writes to the
// machine's log; tests that look at records install a capturing one of their own. The log
// service is installed as the program's entry installs it.
#include "util/log/ISystemLog.h"
#include "util/log/NTEventLogger.h"
#include "util/logsvc/QrvLogger.h"

#include <gtest/gtest.h>

namespace {

class DiscardingSystemLog : public ISystemLog {
public:
    void write(int, const char*) override {}
};

} // namespace

int main(int argc, char** argv)
{
    static DiscardingSystemLog discard;
    NTEventLogger::setSystemLog(&discard);
    QrvLogger::install();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
