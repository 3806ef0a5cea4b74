/*
 * Converts paths to UTF-8 text for display and back, going through UTF-16 on Windows and using the
 * raw bytes elsewhere. A name that needed replacement characters does not convert back to the same
 * path.
 */
#include "platform/path_text.hpp"

#include <cstdint>

#include "text/utf8.hpp"

namespace tessarel::platform {

#ifdef _WIN32
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Windows names are UTF-16 that may hold unpaired surrogates.
std::string lossy_utf16(std::wstring_view units) {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        std::uint32_t unit = units[i];
        // The length test comes before the look at the next unit, so a high surrogate at the very
        // end falls through to the replacement branch.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            text::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            out += replacement;
        } else {
            text::append_utf8(out, unit);
        }
    }
    return out;
}

}  // namespace
#endif

std::string path_to_text(const std::filesystem::path& path) {
#ifdef _WIN32
    return lossy_utf16(path.native());
#else
    return text::lossy_utf8(path.native());
#endif
}

std::filesystem::path path_from_text(std::string_view text) {
#ifdef _WIN32
    // The char8_t view marks the bytes as UTF-8; plain char would be read in the system's code
    // page.
    return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
#else
    return std::filesystem::path(std::string(text));
#endif
}

}  // namespace tessarel::platform
