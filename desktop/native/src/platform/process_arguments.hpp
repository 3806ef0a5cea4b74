#pragma once
// This process's command-line arguments, the program path first.

#include <string>
#include <vector>

namespace tessarel::platform {

// Linux: the bytes as the system gives them. Windows: UTF-8.
std::vector<std::string> process_arguments();

}  // namespace tessarel::platform
