#pragma once
// What the download reads from the head of the answer.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessarel::osupdate {

// True for a content type in plain text (visible ASCII, blanks, tabs) that
// begins with "text/" in exactly these lower-case letters.
bool is_web_page(std::string_view content_type);

// A decimal count that fits in 64 bits, one leading "+" allowed; anything else,
// or no header, is 0: no size announced.
std::uint64_t announced_size(std::optional<std::string_view> content_length);

}  // namespace tessarel::osupdate
