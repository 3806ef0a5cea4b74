#pragma once
// The command-line mode, entered before anything else at start-up.

namespace tessarel::cli {

// False: no subcommand was given, the window program goes on. True: the
// subcommand ran and the process should end. Help, version and argument
// errors end the process here (codes 0 and 2), as does a run in which
// something failed (code 1, after the connection was released).
bool run_cli();

}  // namespace tessarel::cli
