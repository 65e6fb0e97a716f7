// IpcTestDir: a fresh private directory for a test's named objects.
//
// Makes a temporary folder, points PYL_IPC_DIR at a directory inside it (made on first use
// by the code under test) for the test's scope, and removes everything afterwards. Child
// processes started meanwhile inherit the setting.
#pragma once

#include "util/core/ArFileUtil.h"
#include "util/core/ArString.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

class IpcTestDir {
public:
    IpcTestDir()
    {
        char pattern[] = "/tmp/ipc_test_XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (made == nullptr)
            throw std::runtime_error("mkdtemp failed");
        m_root = made;
        m_dir = m_root + "/ipc";
        const char* previous = std::getenv("PYL_IPC_DIR");
        m_hadPrevious = previous != nullptr;
        if (previous)
            m_previous = previous;
        ::setenv("PYL_IPC_DIR", m_dir.c_str(), 1);
    }
    ~IpcTestDir()
    {
        if (m_hadPrevious)
            ::setenv("PYL_IPC_DIR", m_previous.c_str(), 1);
        else
            ::unsetenv("PYL_IPC_DIR");
        ArFileUtil::removeAll(ArString(m_root.c_str()));
    }
    IpcTestDir(const IpcTestDir&) = delete;
    IpcTestDir& operator=(const IpcTestDir&) = delete;

    // The temporary folder (for the test's own files) and the objects' directory inside it.
    const std::string& root() const { return m_root; }
    const std::string& dir() const { return m_dir; }

private:
    std::string m_root;
    std::string m_dir;
    std::string m_previous;
    bool m_hadPrevious = false;
};
