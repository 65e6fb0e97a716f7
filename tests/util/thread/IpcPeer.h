// IpcPeer: drives the ipcpeer executable, a second process of the family, from a test.
//
// Started with posix_spawn (never fork in the test process) on pipes: commands go to its
// stdin, its answers and message lines come back on stdout, its reports go to a file. It
// inherits the environment, PYL_IPC_DIR included. A peer still running when the object goes
// is killed and reaped.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

class IpcPeer {
public:
    explicit IpcPeer(const std::string& reportPath) : m_reportPath(reportPath)
    {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        // A peer that died must not take the test with it on the next command.
        ::signal(SIGPIPE, SIG_IGN);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, reportPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        char* argv[] = {const_cast<char*>(AR_IPC_PEER), nullptr};
        pid_t pid = 0;
        const int rc = ::posix_spawn(&pid, AR_IPC_PEER, &actions, &attr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
        if (rc != 0)
            throw std::runtime_error("posix_spawn of the peer failed");
        m_pid = pid;
    }
    ~IpcPeer()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            reap();
        }
        ::close(m_in);
        ::close(m_out);
    }
    IpcPeer(const IpcPeer&) = delete;
    IpcPeer& operator=(const IpcPeer&) = delete;

    int pid() const { return m_pid > 0 ? m_pid : m_lastPid; }

    // Sends one command and returns its answer (message lines that come first are kept for
    // nextMessage); empty when the peer said nothing within the limit.
    std::string command(const std::string& line, int timeoutMs = 30000)
    {
        const std::string text = line + "\n";
        if (::write(m_in, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return std::string();
        std::string answer;
        while (readLine(answer, timeoutMs)) {
            if (answer.rfind("msg ", 0) != 0)
                return answer;
            m_messages.push_back(answer);
        }
        return std::string();
    }

    // The next "msg ..." line, waiting up to the limit; false when none came.
    bool nextMessage(std::string& out, int timeoutMs = 30000)
    {
        while (m_messages.empty()) {
            std::string line;
            if (!readLine(line, timeoutMs))
                return false;
            if (line.rfind("msg ", 0) == 0)
                m_messages.push_back(line);
        }
        out = m_messages.front();
        m_messages.pop_front();
        return true;
    }

    // True when no message line arrives within the time (for "nothing was sent" checks).
    bool quietFor(int ms)
    {
        std::string line;
        return m_messages.empty() && !readLine(line, ms, true);
    }

    // SIGKILL and reap.
    void kill()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        reap();
    }

    // Waits for the peer to end (closing its input first); its wait status.
    int wait()
    {
        ::close(m_in);
        m_in = -1;
        reap();
        return m_status;
    }

    // The report lines it wrote to stderr so far.
    std::string reports() const
    {
        std::ifstream in(m_reportPath);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

private:
    void reap()
    {
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_status = status;
        m_lastPid = m_pid;
        m_pid = -1;
    }

    bool readLine(std::string& line, int timeoutMs, bool keep = false)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const size_t nl = m_buffer.find('\n');
            if (nl != std::string::npos) {
                line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                if (keep && line.rfind("msg ", 0) == 0)
                    m_messages.push_back(line);
                return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                    .count();
            if (left <= 0)
                return false;
            pollfd p{m_out, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return false;
            char buf[4096];
            const ssize_t n = ::read(m_out, buf, sizeof buf);
            if (n <= 0)
                return false;
            m_buffer.append(buf, static_cast<size_t>(n));
        }
    }

    std::string m_reportPath;
    int m_in = -1;
    int m_out = -1;
    pid_t m_pid = -1;
    pid_t m_lastPid = -1;
    int m_status = 0;
    std::string m_buffer;
    std::deque<std::string> m_messages;
};
