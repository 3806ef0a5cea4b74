#pragma once

#include <algorithm>
#include <string_view>

namespace tessarel::osupdate {

// Only A-Z fold: no locale may make other letters match.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace tessarel::osupdate
