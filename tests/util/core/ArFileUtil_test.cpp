#include "util/core/ArFileUtil.h"

#include <gtest/gtest.h>

#include <climits>
#include <unistd.h>

namespace {

TEST(ArFileUtil, ExecutableDirectoryIsTheTestBinarysFolder)
{
    char path[PATH_MAX + 1];
    const ssize_t n = readlink("/proc/self/exe", path, PATH_MAX);
    ASSERT_GT(n, 0);
    std::string expected(path, static_cast<size_t>(n));
    expected.resize(expected.rfind('/'));
    ArString dir;
    ArFileUtil::getExecutableDirectory(dir);
    EXPECT_EQ(dir.toUTF8().c_str(), expected);
}

} // namespace
