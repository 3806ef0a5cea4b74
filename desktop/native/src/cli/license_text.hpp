#pragma once
// The texts of the `license` subcommand, generated at build time.

#include <string_view>

namespace tessarel::cli {

// The GNU General Public License, version 3, with CR LF line ends and one final LF.
std::string_view gpl_license_text();

// Which parts of other GPL-3 programs this one contains and where their sources
// are, in the same line-end form.
std::string_view license_notice();

}  // namespace tessarel::cli
