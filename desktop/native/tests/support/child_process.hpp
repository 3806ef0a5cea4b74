#pragma once
// Runs code in a forked child, for behaviour that happens once per process
// (the log file is opened by the first line and kept for the whole run).

#include <functional>
#include <sys/wait.h>
#include <unistd.h>

namespace tessarel::testing {

// The child's exit status, or -1 when it did not exit normally. The body
// returns the status; assertions belong in the parent.
inline int run_in_child(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) ::_exit(body());
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace tessarel::testing
