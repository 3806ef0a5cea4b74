/*
 * Answers whether escape sequences can be written to standard error, which on Windows means
 * switching their processing on first and elsewhere only asking isatty.
 */
#include "platform/terminal.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace tessarel::platform {

bool enable_terminal_drawing_on_standard_error() {
#ifdef _WIN32
    HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    // GetConsoleMode fails when the stream is redirected to a file or pipe, which rules out
    // drawing there.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) return false;
    // Adds one flag to the current mode so that the console's other settings stay as they were.
    return SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
#else
    return ::isatty(STDERR_FILENO) == 1;
#endif
}

}  // namespace tessarel::platform
