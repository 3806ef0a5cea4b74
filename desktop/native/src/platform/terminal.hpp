#pragma once
// Whether standard error is a terminal that a progress bar can be redrawn on.

namespace tessarel::platform {

// True when standard error is a terminal taking ANSI escape sequences; on
// Windows this turns their processing on for the console.
bool enable_terminal_drawing_on_standard_error();

}  // namespace tessarel::platform
