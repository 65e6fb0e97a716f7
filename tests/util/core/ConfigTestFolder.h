// ConfigTestFolder: a temporary folder for configuration tests, removed with everything in it
// when the object goes. Made under TMPDIR (or /tmp), or under a given base folder.
#pragma once

#include "util/core/ArString.h"
#include "util/core/ArUtf8.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

class ConfigTestFolder {
public:
    explicit ConfigTestFolder(const std::string& base = std::string())
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string root = !base.empty() ? base : tmp && *tmp ? tmp : "/tmp";
        std::string pattern = root + "/arconfig-XXXXXX";
        if (::mkdtemp(pattern.data()))
            m_root = pattern;
        else
            ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    }
    ~ConfigTestFolder()
    {
        if (!m_root.empty()) {
            boost::system::error_code ec;
            boost::filesystem::remove_all(m_root, ec);
        }
    }
    ConfigTestFolder(const ConfigTestFolder&) = delete;
    ConfigTestFolder& operator=(const ConfigTestFolder&) = delete;

    const std::string& root() const { return m_root; }
    ArString folder() const { return ArString(m_root); }
    std::string at(const std::string& name) const { return m_root + "/" + name; }
    ArString path(const std::string& name) const { return ArString(at(name)); }

    // Writes `bytes` exactly to the file `name` (folders below the root must exist).
    void write(const std::string& name, const std::string& bytes) const
    {
        FILE* f = std::fopen(at(name).c_str(), "wb");
        ASSERT_NE(f, nullptr) << at(name);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        ASSERT_EQ(std::fclose(f), 0);
    }
    // The file's bytes, empty when it cannot be read.
    std::string read(const std::string& name) const
    {
        std::string out;
        FILE* f = std::fopen(at(name).c_str(), "rb");
        if (!f)
            return out;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        std::fclose(f);
        return out;
    }

private:
    std::string m_root;
};

inline std::string utf8Of(const ArString& s)
{
    return ArUtf8::toStd(s.c_str());
}
