#pragma once
// UTF-8 text from bytes that may not be UTF-8 (calculator names, file-system
// names, arguments), and the encoding of one code point.

#include <string>
#include <string_view>

namespace tessarel::text {

// Bytes as UTF-8 text, each maximal invalid subpart replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Appends the UTF-8 form of a code point (below U+110000, not a surrogate).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace tessarel::text
