// Format: the one insert formatter of message texts.
//
// In the template "%1" to "%99" (up to two digits) stand for the inserts in order; a "!...!"
// right after the number (a printf-style type in older templates) belongs to the marker and
// is dropped, since every insert is a text. "%%" gives "%". Everything else, "%0", "%n" and
// a lone "%" included, is copied as it stands. A marker beyond the given inserts stays as it
// is written ("%3" with two inserts). Inserted text is never scanned again, so an insert
// holding "%1" comes out as "%1".
#pragma once

#include "util/core/ArString.h"

#include <initializer_list>

class Format {
public:
    explicit Format(const ArString& text);
    virtual ~Format();

    // The template formatted with `inserts`; the empty text for an empty template. A null
    // entry counts as the empty text.
    ArString format(std::initializer_list<const char16_t*> inserts) const;
    // The same with `count` inserts from an array (count 0 or less, or a null array: none).
    ArString format(const char16_t* const* inserts, int count) const;

    const ArString& getTemplate() const;

private:
    ArString m_template;
};
