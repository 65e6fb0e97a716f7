// ReportCapture: installs capturing handlers on the reporting seam for a test's scope and
// puts the previous ones back afterwards. Also captures from other threads.
#pragma once

#include "util/core/ArReport.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// Routes failed checks, traces and events into one static, mutex-guarded record, from which the
// accessors return copies. The handlers are plain functions without an object, so all instances
// share that record, and creating a second capture clears what the first has collected. Captures
// must end in the reverse order of their creation, as each one puts back the handlers it found.
class ReportCapture {
public:
    struct Check {
        // An owned copy, so the record doesn't depend on how long the reporter's pointer stays
        // valid.
        std::string file;
        int line;
        bool throwing;
    };
    struct Event {
        arreport::EventKind kind;
        int category;
        uint32_t id;
        int level;
        std::vector<std::u16string> params;
    };

    ReportCapture()
    {
        // Drops records of an earlier capture before the handlers can add new ones.
        clear();
        m_previous = arreport::installHandlers(arreport::Handlers{&onCheck, &onTrace, &onEvent});
    }
    ~ReportCapture() { arreport::installHandlers(m_previous); }
    ReportCapture(const ReportCapture&) = delete;
    ReportCapture& operator=(const ReportCapture&) = delete;

    std::vector<Check> checks() const
    {
        // The copy is made under the lock, so a test can go through it while other threads still
        // report.
        std::lock_guard<std::mutex> g(state().mutex);
        return state().checks;
    }
    std::vector<std::u16string> traces() const
    {
        std::lock_guard<std::mutex> g(state().mutex);
        return state().traces;
    }
    std::vector<Event> events() const
    {
        std::lock_guard<std::mutex> g(state().mutex);
        return state().events;
    }
    // The events with message id `id`, in the order they came.
    std::vector<Event> eventsWithId(uint32_t id) const
    {
        std::vector<Event> out;
        // events() has released the lock by the time the loop body runs.
        for (const Event& e : events())
            if (e.id == id)
                out.push_back(e);
        return out;
    }
    size_t checkCount() const { return checks().size(); }
    void clear()
    {
        std::lock_guard<std::mutex> g(state().mutex);
        state().checks.clear();
        state().traces.clear();
        state().events.clear();
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<Check> checks;
        std::vector<std::u16string> traces;
        std::vector<Event> events;
    };
    static State& state()
    {
        // Static, so it outlives each capture and a handler never touches a destroyed object.
        static State s;
        return s;
    }
    static std::u16string onCheck(const char* file, int line, bool throwing)
    {
        std::lock_guard<std::mutex> g(state().mutex);
        state().checks.push_back(Check{file ? file : "", line, throwing});
        std::u16string text = u"check failed at ";
        for (const char* p = file; p && *p; ++p)
            text += static_cast<char16_t>(static_cast<unsigned char>(*p));
        text += u':';
        for (char c : std::to_string(line))
            text += static_cast<char16_t>(c);
        return text;
    }
    static void onTrace(const char16_t* text)
    {
        std::lock_guard<std::mutex> g(state().mutex);
        state().traces.emplace_back(text ? text : u"");
    }
    static void onEvent(arreport::EventKind kind, int category, uint32_t id, int level,
                        const char16_t* const* params, int count)
    {
        // Built before the lock is taken, which keeps the copying of parameters out of the locked
        // part.
        Event e{kind, category, id, level, {}};
        // A null parameter becomes an empty string, so the later ones keep their positions.
        for (int i = 0; i < count; ++i)
            e.params.emplace_back(params && params[i] ? params[i] : u"");
        std::lock_guard<std::mutex> g(state().mutex);
        state().events.push_back(std::move(e));
    }

    arreport::Handlers m_previous;
};
