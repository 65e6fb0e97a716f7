// ConsoleCapture: switches the console on and catches what the process writes to standard
// output for the capture's scope (the console traces of the cache). One at a time, on the
// test's own thread.
#pragma once

#include "util/core/ArStrUtil.h"

#include <cstdio>
#include <string>
#include <unistd.h>

class ConsoleCapture {
public:
    ConsoleCapture() : m_wasOn(ArStrUtil::consoleOutput())
    {
        std::fflush(stdout);
        m_file = std::tmpfile();
        m_saved = dup(STDOUT_FILENO);
        if (m_file != nullptr && m_saved >= 0)
            dup2(fileno(m_file), STDOUT_FILENO);
        ArStrUtil::setConsoleOutput(true);
    }
    ~ConsoleCapture()
    {
        restore();
        if (m_file != nullptr)
            std::fclose(m_file);
    }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    // Everything written so far; ends the capture.
    std::string text()
    {
        restore();
        std::string out;
        if (m_file == nullptr)
            return out;
        std::rewind(m_file);
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, m_file)) > 0;)
            out.append(buffer, n);
        return out;
    }

private:
    void restore()
    {
        if (m_saved < 0)
            return;
        std::fflush(stdout);
        dup2(m_saved, STDOUT_FILENO);
        ::close(m_saved);
        m_saved = -1;
        ArStrUtil::setConsoleOutput(m_wasOn);
    }

    bool m_wasOn;
    FILE* m_file = nullptr;
    int m_saved = -1;
};
