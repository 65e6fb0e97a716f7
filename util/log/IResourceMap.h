// IResourceMap: message texts by message id, from the installed message catalogue.
//
// An id reads severity << 30 | number; the text lives in catalogue set "severity", message
// "number" (the low 16 bits). Ids with severity 0 or any of bits 29-16 set have no text.
// Inserts are "%1" to "%99" in the text, replaced by the given texts (see Format); a text that
// ends in CR LF and is longer than those two units loses them. Every failure gives the empty
// text: no catalogue, an id without text, a text that is not UTF-8.
//
// Lookups are safe from any thread at once.
#pragma once

#include "util/core/ArString.h"

#include <cstdint>

class IResourceMap {
public:
    // The text with its inserts left as they stand.
    virtual ArString getMessage(uint32_t id) = 0;
    // The text formatted with `count` inserts (%1 is inserts[0]); the empty text when count is
    // 0 or less, whatever the id. A null array or entry counts as the empty text.
    virtual ArString getMessage(uint32_t id, int count, const char16_t* const* inserts) = 0;
    // The text formatted with four, three, two or one inserts, through the counted form.
    virtual ArString getMessage(uint32_t id, const ArString& insert1, const ArString& insert2,
                                const ArString& insert3, const ArString& insert4) = 0;
    virtual ArString getMessage(uint32_t id, const ArString& insert1, const ArString& insert2,
                                const ArString& insert3) = 0;
    virtual ArString getMessage(uint32_t id, const ArString& insert1, const ArString& insert2) = 0;
    virtual ArString getMessage(uint32_t id, const ArString& insert1) = 0;

protected:
    // Maps are not deleted through this interface.
    ~IResourceMap() = default;
};
