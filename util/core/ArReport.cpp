/*
 * Sends failed checks, trace lines and events through three swappable function pointers whose
 * defaults write to stderr. Each reporting entry point loads its pointer atomically and calls it
 * without holding a lock, so a handler may itself report or install other handlers. The pointers
 * are initialised with compile-time constants, so reporting already works while static objects
 * elsewhere are still being built.
 */
#include "util/core/ArReport.h"

#include "util/core/ArUtf8.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

namespace arreport {
namespace {

// Writes a whole line with one call so lines of different threads do not interleave.
void writeStderrLine(const std::string& line)
{
    // The line feed must be part of the one buffer: written separately, it could land behind
    // another thread's text.
    std::string out = line;
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
}

std::string toUtf8(const char16_t* text)
{
    return ArUtf8::toStd(text);
}

std::u16string defaultCheckFailed(const char* file, int line, bool throwing)
{
    char buf[512];
    std::snprintf(buf, sizeof buf, "Internal check failed at %s:%d", file ? reportedSourceName(file) : "?",
                  line);
    writeStderrLine(std::string(throwing ? "check failed (throw): " : "check failed: ") + buf);
    // The returned text carries no "check failed" prefix; that goes to stderr alone.
    std::u16string text;
    ArUtf8::decodeLenient(buf, static_cast<int64_t>(std::strlen(buf)), text);
    return text;
}

void defaultTrace(const char16_t* text)
{
    writeStderrLine(toUtf8(text));
}

void defaultEvent(EventKind kind, int category, uint32_t id, int level, const char16_t* const* params,
                  int count)
{
    char head[96];
    const char* mark = kind == EventKind::Error ? "e" : kind == EventKind::Warning ? "w" : "i";
    // A warning of category 3 with id 31 at level 0 begins "event (w) 3 0x0000001F level 0:".
    std::snprintf(head, sizeof head, "event (%s) %d 0x%08X level %d:", mark, category, id, level);
    std::string line = head;
    for (int i = 0; i < count && i < 4; ++i) {
        line += ' ';
        line += toUtf8(params ? params[i] : nullptr);
    }
    writeStderrLine(line);
}

std::atomic<decltype(Handlers::checkFailed)> g_check{&defaultCheckFailed};
std::atomic<decltype(Handlers::trace)> g_trace{&defaultTrace};
std::atomic<decltype(Handlers::event)> g_event{&defaultEvent};
std::atomic<int> g_verbose{1};

} // namespace

Handlers defaultHandlers()
{
    return Handlers{&defaultCheckFailed, &defaultTrace, &defaultEvent};
}

Handlers installHandlers(const Handlers& h)
{
    // The pointers are swapped one by one, so a thread reporting meanwhile can meet a new trace
    // handler beside an old event handler.
    Handlers old{g_check.load(), g_trace.load(), g_event.load()};
    g_check.store(h.checkFailed ? h.checkFailed : &defaultCheckFailed);
    g_trace.store(h.trace ? h.trace : &defaultTrace);
    g_event.store(h.event ? h.event : &defaultEvent);
    return old;
}

int verboseLevel()
{
    return g_verbose.load(std::memory_order_relaxed);
}

void setVerboseLevel(int level)
{
    g_verbose.store(level, std::memory_order_relaxed);
}

void trace(const char16_t* text)
{
    g_trace.load()(text ? text : u"");
}

void event(EventKind kind, int category, uint32_t id, int level, const char16_t* const* params, int count)
{
    g_event.load()(kind, category, id, level, params, count);
}

} // namespace arreport

void arCheckFailed(const char* file, int line)
{
    arreport::g_check.load()(file, line, false);
}

std::u16string arreport::checkFailed(const char* file, int line, bool throwing)
{
    return g_check.load()(file, line, throwing);
}

const char* arreport::reportedSourceName(const char* file)
{
    if (file == nullptr)
        return nullptr;
    // "/build/arbor/util/A.cpp" becomes "arbor/util/A.cpp", with no copy made, so the result lives
    // only as long as `file`.
    const char* const tree = std::strstr(file, "arbor");
    return tree ? tree : file;
}
