#include "cli/run_cli.hpp"

int main() {
    // A subcommand is the whole run; without one the window program starts,
    // which has no window yet.
    tessarel::cli::run_cli();
    return 0;
}
