// Test entry: runs every test with the default reporting seam replaced by a capturing one
// only where a test asks for it (see tests/util/core/ReportCapture.h).
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
