// TzScope: pins the process time zone (TZ) for a test's scope and puts the previous one back.
//
// The two zones the time tests run under need no tzdata: "UTC", and Central European time
// written out as a POSIX rule.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

inline constexpr const char* kTzUtc = "UTC";
inline constexpr const char* kTzCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

class TzScope {
public:
    explicit TzScope(const char* zone)
    {
        if (const char* previous = std::getenv("TZ"))
            m_previous = previous;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~TzScope()
    {
        if (m_previous)
            ::setenv("TZ", m_previous->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    TzScope(const TzScope&) = delete;
    TzScope& operator=(const TzScope&) = delete;

private:
    std::optional<std::string> m_previous;
};
