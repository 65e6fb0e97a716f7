// EnvScope: unsets one environment variable for a test's scope and puts its old value back.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

class EnvScope {
public:
    explicit EnvScope(const char* name) : m_name(name)
    {
        if (const char* v = std::getenv(name))
            m_saved = v;
        ::unsetenv(name);
    }
    ~EnvScope()
    {
        if (m_saved)
            ::setenv(m_name.c_str(), m_saved->c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
    }
    EnvScope(const EnvScope&) = delete;
    EnvScope& operator=(const EnvScope&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_saved;
};
