/*
 * Judges two header values of an answer, first refusing text with control or non-ASCII bytes, then
 * testing the prefix or parsing the number.
 */
#include "osupdate/response_head.hpp"

#include <charconv>

namespace tessarel::osupdate {

namespace {

bool is_plain_text(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

}  // namespace

bool is_web_page(std::string_view content_type) {
    return is_plain_text(content_type) && content_type.starts_with("text/");
}

std::uint64_t announced_size(std::optional<std::string_view> content_length) {
    if (!content_length || !is_plain_text(*content_length)) return 0;
    std::string_view digits = *content_length;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // With one plus sign already gone, this turns away a second sign, so "++5" gives 0.
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return 0;
    std::uint64_t size = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
    // Both tests matter: "12 34" parses as 12 but stops early, and a number of 2^64 or more
    // reports an overflow.
    if (error != std::errc{} || end != digits.data() + digits.size()) return 0;
    return size;
}

}  // namespace tessarel::osupdate
