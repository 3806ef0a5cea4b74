/*
 * Rebuilds the argument list from what the operating system keeps, so it needs nothing handed down
 * from main. One of two bodies is compiled: on Windows the command line is split and each argument
 * converted to UTF-8, elsewhere /proc/self/cmdline is cut at its zero bytes. A source that cannot
 * be read gives an empty list, without an error.
 */
#include "platform/process_arguments.hpp"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <fstream>
#include <iterator>
#endif

namespace tessarel::platform {

#ifdef _WIN32

std::vector<std::string> process_arguments() {
    std::vector<std::string> arguments;
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return arguments;
    for (int i = 0; i < count; ++i) {
        // With an input length of -1 the size includes the closing zero: "ab" gives 3, so the
        // string holds 2. An empty argument gives 1 and needs no second call.
        int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string argument(size > 0 ? size - 1 : 0, '\0');
        if (size > 1) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, argument.data(), size, nullptr, nullptr);
        arguments.push_back(std::move(argument));
    }
    LocalFree(wide);
    return arguments;
}

#else

std::vector<std::string> process_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all{std::istreambuf_iterator<char>(in), {}};
    std::vector<std::string> arguments;
    // Each argument ends with a zero byte.
    std::size_t start = 0;
    // Empty arguments are kept: "a", zero, zero gives "a" and "". Bytes after the last zero are
    // dropped.
    for (std::size_t end; (end = all.find('\0', start)) != std::string::npos; start = end + 1)
        arguments.push_back(all.substr(start, end - start));
    return arguments;
}

#endif

}  // namespace tessarel::platform
