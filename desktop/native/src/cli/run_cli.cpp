/*
 * Runs one subcommand from parsing to exit status. License texts are printed without looking for a
 * calculator; everything else needs an open one.
 */
#include "cli/run_cli.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "cli/commands.hpp"
#include "cli/license_text.hpp"
#include "cli/open_calculator.hpp"
#include "cli/parser.hpp"
#include "platform/append_file.hpp"

namespace tessarel::cli {

bool run_cli() {
    const auto subcommand = parse_command_line();
    if (!subcommand) return false;

    if (std::holds_alternative<License>(*subcommand)) {
        platform::write_to_standard_output(gpl_license_text());
        platform::write_to_standard_output(license_notice());
        return true;
    }

    // Stays false if opening fails or no device is found, so both end with the failure code.
    bool all_ok = false;
    {
        auto calculator = open_first_calculator();
        if (!calculator) {
            fmt::print(stderr, "{}\n", calculator.error());
        } else if (!calculator->has_value()) {
            fmt::print(stderr, "Couldn't find any device\n");
        } else {
            all_ok = run_subcommand(**calculator, *subcommand);
        }
    }
    // std::exit doesn't destroy local objects, so the calculator is confined to the block above
    // and released first.
    if (!all_ok) std::exit(EXIT_FAILURE);
    return true;
}

}  // namespace tessarel::cli
