/*
 * Escapes the field first and encloses it afterwards, so the outer quotes get no backslash; with
 * quoteOn false the escaping still happens.
 */
#include "util/log/LogFieldQuote.h"

bool LogFieldQuote::quote(ArString& field, bool force, bool quoteOn, const ArString& delimiter)
{
    if (field.isEmpty())
        return false;
    ArString specials(u" ");
    specials += delimiter;
    const bool needed = field.escapeQuotes(specials, force);
    if (!needed || !quoteOn)
        return false;
    ArString enclosed(u"\"");
    enclosed += field;
    enclosed += u'"';
    field = enclosed;
    return true;
}
