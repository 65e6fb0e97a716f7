// InvalidURLException: thrown by the URL parser (ArUrl) for a text it cannot take.
//
// Carries the offending URL text; the base's message stays empty, so handlers that print an
// ArException's message show nothing of a caller's URL unless they ask for it.
#pragma once

#include "util/core/ArException.h"
#include "util/core/ArString.h"

namespace wdx::util {

class InvalidURLException : public ArException {
public:
    explicit InvalidURLException(const ArString& url);
    InvalidURLException(const InvalidURLException& other);
    InvalidURLException& operator=(const InvalidURLException& other) = default;
    ~InvalidURLException() override;

    // The URL text that failed to parse.
    const ArString& url() const { return m_url; }

private:
    ArString m_url;
};

} // namespace wdx::util
