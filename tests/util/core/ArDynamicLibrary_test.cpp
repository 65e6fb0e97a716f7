/*
 * Takes a library holder through load, lookup, unload and failure, with the C library as the one
 * to load. Lookups succeed only between a good load and the next unload or failed load.
 */
#include "util/core/ArDynamicLibrary.h"

#include "util/core/ArUtf8.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace {

std::string utf8(const ArString& s)
{
    return ArUtf8::toStd(s.c_str());
}

TEST(ArDynamicLibrary, LooksUpAFunctionOfTheCLibrary)
{
    // The flag must make no difference for a complete file name.
    for (bool asGiven : {true, false}) {
        ArDynamicLibrary lib;
        EXPECT_EQ(lib.getSymbol(ArString(u"strlen")), nullptr);
        // A lookup with nothing loaded is null but leaves no error text, unlike the failed lookup
        // in a loaded library below.
        EXPECT_TRUE(lib.lastError().isEmpty());

        ASSERT_TRUE(lib.load(ArString(u"libc.so.6"), asGiven));
        EXPECT_TRUE(lib.isLoaded());
        auto strlenFn = reinterpret_cast<size_t (*)(const char*)>(lib.getSymbol(ArString(u"strlen")));
        ASSERT_NE(strlenFn, nullptr);
        EXPECT_EQ(strlenFn("four"), 4u);
        EXPECT_TRUE(lib.lastError().isEmpty());

        EXPECT_EQ(lib.getSymbol(ArString(u"no_such_function_here")), nullptr);
        EXPECT_NE(utf8(lib.lastError()).find("no_such_function_here"), std::string::npos)
            << utf8(lib.lastError());

        EXPECT_TRUE(lib.unload());
        EXPECT_FALSE(lib.isLoaded());
        EXPECT_EQ(lib.getSymbol(ArString(u"strlen")), nullptr);
        // Unloading twice is no failure.
        EXPECT_TRUE(lib.unload());
    }
}

TEST(ArDynamicLibrary, AMissingLibraryFailsWithAText)
{
    ArDynamicLibrary lib;
    // A good load comes first so that the failed one has something to drop.
    ASSERT_TRUE(lib.load(ArString(u"libc.so.6")));
    EXPECT_FALSE(lib.load(ArString(u"libno-such-library-here.so.9")));
    // The library held before is gone, not kept beside the failure.
    EXPECT_FALSE(lib.isLoaded());
    EXPECT_EQ(lib.getSymbol(ArString(u"strlen")), nullptr);
    EXPECT_NE(utf8(lib.lastError()).find("libno-such-library-here.so.9"), std::string::npos)
        << utf8(lib.lastError());
}

} // namespace
