/*
 * Checks that a source path is reported from its arbor directory on, with either kind of
 * separator, and that a path without that directory comes back whole.
 */
#include "util/core/ArReport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ArReport, ReportedSourceNameStartsAtTheTreeName)
{
    struct Case {
        const char* file;
        const char* reported;
    };
    const Case cases[] = {
        {"D:\\build\\arbor\\util\\ArPool.h", "arbor\\util\\ArPool.h"},
        {"/home/ci/src/arbor/util/core/ArString.cpp", "arbor/util/core/ArString.cpp"},
        {"..\\util\\ArObject.cpp", "..\\util\\ArObject.cpp"},
        {"util/core/ArString.cpp", "util/core/ArString.cpp"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(std::string(arreport::reportedSourceName(c.file)), c.reported) << c.file;
    // Kept out of the table because a std::string cannot be built from null.
    EXPECT_EQ(arreport::reportedSourceName(nullptr), nullptr);
}

} // namespace
