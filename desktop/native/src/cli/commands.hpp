#pragma once
// The subcommand bodies: each works on the one open calculator and reports on
// standard output (results) and standard error (failures and progress bars).

#include "cli/subcommand.hpp"
#include "vorpa/calc_handle.hpp"

namespace tessarel::cli {

// False when anything failed (already reported): the run then ends with exit
// code 1. Failures of one file of several are reported and the rest go on; the
// failures that leave nothing sensible to go on with stop the body at once.
bool run_subcommand(vorpa::CalcHandle& calculator, const SubCommand& subcommand);

}  // namespace tessarel::cli
