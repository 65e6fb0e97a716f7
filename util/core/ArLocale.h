// ArLocale: fixed locale objects, so that number reading, number printing, character classes
// and case mapping never depend on the process locale.
#pragma once

#include <clocale>
#include <locale.h>

struct ArLocale {
    // The "C" locale: numbers and byte classification.
    static locale_t c();
    // "C.UTF-8": wide classification and case mapping.
    static locale_t cUtf8();
};

// Makes the "C" locale current for the calling thread for the guard's scope, for C library
// calls that have no _l form (snprintf).
class ArScopedCLocale {
public:
    ArScopedCLocale() : m_previous(uselocale(ArLocale::c())) {}
    ~ArScopedCLocale() { uselocale(m_previous); }
    ArScopedCLocale(const ArScopedCLocale&) = delete;
    ArScopedCLocale& operator=(const ArScopedCLocale&) = delete;

private:
    locale_t m_previous;
};
