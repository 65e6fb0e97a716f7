// Fuzzes the key-value reader: the input is written to a file that readKeyValueFile reads into
// a symbol table rebuilt empty for each run.
#include "util/core/ArConfig.h"

#include "FuzzQuiet.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {
std::string g_folder;
std::string g_file;
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    installQuietReporting();
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/arkvfuzz-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        std::abort();
    g_folder = pattern;
    g_file = g_folder + "/input.txt";
    std::atexit([] {
        ::unlink(g_file.c_str());
        ::rmdir(g_folder.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FILE* f = std::fopen(g_file.c_str(), "wb");
    if (!f)
        std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size)
        std::abort();
    std::fclose(f);
    // An empty folder: the table holds ROOT and CONF only before each run.
    ArConfig::initSubstitutions(ArString(g_folder + "/none"));
    if (!ArConfig::readKeyValueFile(ArString(g_file)))
        return 0;
    // Keys are stored trimmed and never empty.
    for (const auto& entry : ArConfig::symbolTable()) {
        ArString key = entry.first;
        key.trim();
        if (key.isEmpty() || key != entry.first)
            std::abort();
    }
    return 0;
}
