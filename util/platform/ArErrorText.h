// ArErrorText: the C library's texts for errno values.
#pragma once

#include <string>

namespace arplatform {

// The text of an errno value, or an empty text when the C library knows no name for the code
// (its text would only be "Unknown error N").
std::string knownErrorText(int code);

} // namespace arplatform
