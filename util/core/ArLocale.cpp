#include "util/core/ArLocale.h"

namespace {

locale_t makeLocale(const char* name)
{
    locale_t l = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0));
    if (!l)
        l = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return l;
}

} // namespace

// Created on first use and never freed: threads may format during exit.
locale_t ArLocale::c()
{
    static const locale_t l = makeLocale("C");
    return l;
}

locale_t ArLocale::cUtf8()
{
    static const locale_t l = makeLocale("C.UTF-8");
    return l;
}
