/*
 * Wraps the C library's environment calls and POSIX process calls behind plain results. Everything
 * that touches the environment, including the moment spawn hands it to a child, takes the same
 * mutex, so code that calls setenv directly would bypass that protection. spawn builds its
 * argument list with splitCommandLine, and the ids it returns can be passed to terminate,
 * isRunning and startTime.
 */
#include "util/thread/ArProcess.h"

#include "util/core/ArReport.h"
#include "util/core/MessageIds.h"
#include "util/platform/ArProcStat.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace {

std::mutex& environmentLock()
{
    // The mutex is allocated and never destroyed, so it still works when destructors of other
    // static objects use the environment at exit.
    static std::mutex* const lock = new std::mutex();
    return *lock;
}

void reportError(uint32_t id, const ArString* params, int count)
{
    // There is room for two texts, so count must not exceed 2. The pointers borrow from params,
    // which must outlive the call.
    const char16_t* texts[2] = {nullptr, nullptr};
    for (int i = 0; i < count; ++i)
        texts[i] = params[i].c_str();
    arreport::event(arreport::EventKind::Error, 258, id, 3, texts, count);
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

} // namespace

namespace ArProcess {

bool checkEnvText(const char* text, bool rejectEquals)
{
    if (text == nullptr || *text == 0)
        return false;
    // A name with "=" would be ambiguous in the NAME=value form of the environment; in a value the
    // sign is harmless, so setEnv checks only the name for it.
    return !(rejectEquals && std::strchr(text, '=') != nullptr);
}

bool setEnv(const char* name, const char* value)
{
    if (!checkEnvText(name, true) || !checkEnvText(value, false))
        return false;
    std::lock_guard<std::mutex> guard(environmentLock());
    return ::setenv(name, value, 1) == 0;
}

bool unsetEnv(const char* name)
{
    if (!checkEnvText(name, true))
        return false;
    std::lock_guard<std::mutex> guard(environmentLock());
    return ::unsetenv(name) == 0;
}

std::optional<ArCharBuffer> getEnv(const char* name)
{
    if (!checkEnvText(name, true))
        return std::nullopt;
    // The guard is held until the result is built, because getenv returns a pointer into storage
    // that a concurrent setenv may change.
    std::lock_guard<std::mutex> guard(environmentLock());
    return ArCharBuffer(::getenv(name));
}

std::vector<std::string> splitCommandLine(const std::string& line)
{
    std::vector<std::string> args;
    const size_t n = line.size();
    size_t i = 0;
    while (i < n && isBlank(line[i]))
        ++i;
    if (i == n)
        return args;
    // The program name: quotes group, nothing is escaped.
    std::string program;
    bool quoted = false;
    for (; i < n && (quoted || !isBlank(line[i])); ++i) {
        if (line[i] == '"')
            quoted = !quoted;
        else
            program += line[i];
    }
    args.push_back(program);
    for (;;) {
        while (i < n && isBlank(line[i]))
            ++i;
        if (i == n)
            break;
        std::string arg;
        quoted = false;
        while (i < n && (quoted || !isBlank(line[i]))) {
            const char c = line[i];
            if (c == '\\') {
                size_t backslashes = 0;
                while (i < n && line[i] == '\\') {
                    ++backslashes;
                    ++i;
                }
                // Three backslashes and a quote give one backslash and a literal quote. With two,
                // one backslash is added and the quote is left for the next turn of the loop,
                // where it opens or closes a group.
                if (i < n && line[i] == '"') {
                    arg.append(backslashes / 2, '\\');
                    if (backslashes % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(backslashes, '\\');
                }
            } else if (c == '"') {
                // The group stays open after a doubled quote: "a""b c" is the single argument a"b
                // c.
                if (quoted && i + 1 < n && line[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg += c;
                ++i;
            }
        }
        // An argument may be empty: p "" q yields three entries, the second without characters.
        args.push_back(arg);
    }
    return args;
}

int spawn(const ArString& application, const ArString& commandLine, bool keepConsole)
{
    std::vector<std::string> args = splitCommandLine(commandLine.toUTF8().c_str());
    const std::string path = application.isEmpty() ? (args.empty() ? std::string() : args[0])
                                                   : std::string(application.toUTF8().c_str());
    if (path.empty())
        return 0;
    if (args.empty())
        args.push_back(path);
    // These pointers lead into the strings of args, so args must not change until the spawn call
    // returns.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    if (posix_spawnattr_init(&attr) != 0)
        return 0;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        posix_spawnattr_destroy(&attr);
        return 0;
    }
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    // Ignored signals and the signal mask would otherwise pass through exec to the child, so every
    // signal is set to its default and none stays blocked.
    sigfillset(&defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    bool ready =
        posix_spawnattr_setsigmask(&attr, &none) == 0 && posix_spawnattr_setsigdefault(&attr, &defaults) == 0;
    if (!keepConsole) {
        flags |= POSIX_SPAWN_SETSID;
        for (int fd = 0; fd < 3 && ready; ++fd)
            ready = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                                     0) == 0;
    }
    ready = ready && posix_spawnattr_setflags(&attr, flags) == 0;
    pid_t pid = 0;
    // Stays at this error when a preparation step failed, so the function returns 0 without trying
    // to start anything.
    int rc = EINVAL;
    if (ready) {
        std::lock_guard<std::mutex> guard(environmentLock());
        // Only the form without an application searches PATH, and a name that contains a slash is
        // not searched for even then.
        rc = application.isEmpty() ? posix_spawnp(&pid, path.c_str(), &actions, &attr, argv.data(), environ)
                                   : posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? static_cast<int>(pid) : 0;
}

bool terminate(int pid)
{
    // To kill, 0 and negative numbers mean process groups or, for -1, every process it may signal,
    // so they must not get through.
    if (pid <= 0)
        return false;
    if (::kill(pid, SIGKILL) == 0 || errno == ESRCH)
        return true;
    const ArString code = ArString::fromInt(errno);
    reportError(msgid::kProcessQueryFailed, &code, 1);
    return false;
}

bool isRunning(int pid, int* error)
{
    if (error)
        *error = 0;
    if (pid <= 0)
        return false;
    // Signal 0 delivers nothing; it only tests whether the process exists and may be signalled.
    if (::kill(pid, 0) == 0) {
        // A zombie has ended; only its exit status waits to be collected.
        const char state = arplatform::processState(pid);
        return state != 'Z' && state != 'X';
    }
    // Saved at once, because later calls may overwrite errno.
    const int code = errno;
    if (code == EPERM)
        return true;
    if (code == ESRCH)
        return false;
    if (error)
        *error = code;
    const ArString params[] = {ArString::fromInt(pid), ArString::fromInt(code)};
    reportError(msgid::kProcessCheckFailed, params, 2);
    return false;
}

int64_t startTime(int pid)
{
    return arplatform::processStartTime(pid);
}

} // namespace ArProcess
