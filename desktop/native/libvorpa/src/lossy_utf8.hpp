#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorpa {

// Bytes as UTF-8 text, each maximal invalid subpart replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The text of a fixed-size C field: up to its first zero byte, or all of it.
template <std::size_t N>
std::string c_field_text(const char (&field)[N]) {
    const std::string_view whole(field, N);
    return lossy_utf8(whole.substr(0, whole.find('\0')));
}

}  // namespace vorpa
