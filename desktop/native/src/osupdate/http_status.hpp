#pragma once

#include <string_view>

namespace tessarel::osupdate {

// The standard reason phrase of an HTTP status code, or "<unknown status code>".
std::string_view http_reason_phrase(long status);

}  // namespace tessarel::osupdate
