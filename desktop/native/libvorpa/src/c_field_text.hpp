#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "text/utf8.hpp"

namespace vorpa {

// The text of a fixed-size C field: up to its first zero byte, or all of it.
template <std::size_t N>
std::string c_field_text(const char (&field)[N]) {
    const std::string_view whole(field, N);
    return tessarel::text::lossy_utf8(whole.substr(0, whole.find('\0')));
}

}  // namespace vorpa
