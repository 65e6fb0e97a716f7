// ArFileUtil: the process's one place for path texts and file access.
//
// Paths are ArString values with "/" as the separator of results.
#pragma once

#include "util/core/ArString.h"

struct ArFileUtil {
    // The folder of the running executable, without a trailing separator. Throws ArException
    // ("GetModuleFileName failed. Error was " and the error number) when it cannot be read.
    static void getExecutableDirectory(ArString& out);
};
