/*
 * Reduces a path to its last component and a file name to its extension. Both work on the string
 * alone and never touch the file system.
 */
#include "cli/file_names.hpp"

#include <vector>

#include "text/utf8.hpp"

namespace tessarel::cli {

namespace {

bool is_drive(std::string_view component) {
    return component.size() == 2 && component[1] == ':' &&
           ((component[0] >= 'A' && component[0] <= 'Z') || (component[0] >= 'a' && component[0] <= 'z'));
}

}  // namespace

std::optional<std::string> file_name_of(std::string_view path) {
    std::vector<std::string_view> components;
    std::size_t start = 0;
    // The bound is inclusive, so an empty path still gets one round, which adds nothing.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find_first_of("/\\", start), path.size());
        const std::string_view component = path.substr(start, end - start);
        if (!component.empty() && component != ".") components.push_back(component);
        start = end + 1;
    }
    if (components.empty() || components.back() == "..") return std::nullopt;
    // "C:\" leaves only "C:" and has no name, while "C:\a.tns" leaves two components and yields
    // "a.tns".
    if (components.size() == 1 && is_drive(components.front())) return std::nullopt;
    return text::lossy_utf8(components.back());
}

std::string_view extension_of(std::string_view file_name) {
    const std::size_t dot = file_name.rfind('.');
    // ".tns" counts as a name without extension.
    if (dot == std::string_view::npos || dot == 0) return {};
    return file_name.substr(dot + 1);
}

}  // namespace tessarel::cli
