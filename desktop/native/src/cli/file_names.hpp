#pragma once
// File names and extensions of the paths a command-line run is given, local or
// on the calculator alike: "/" and "\" both separate components.

#include <optional>
#include <string>
#include <string_view>

namespace tessarel::cli {

// The last component, trailing separators and "." components ignored, as text
// (invalid sequences replaced). None for "", ".", a path ending in "..", and a
// root or drive alone.
std::optional<std::string> file_name_of(std::string_view path);

// The part after the name's last "."; empty when it has no "." or only a leading one.
std::string_view extension_of(std::string_view file_name);

}  // namespace tessarel::cli
