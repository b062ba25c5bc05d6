#pragma once

#include <string_view>

namespace orvalesta {

// The standard reason phrase of an HTTP status ("Not Found"), or "<unknown status code>".
std::string_view reason_phrase(long status);

}  // namespace orvalesta
