// calcsim [CALCULATOR OPTIONS] -- COMMAND [ARGUMENTS]
// Hosts simulated calculators and runs COMMAND where it sees them, exiting
// with COMMAND's exit status.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "calcsim/preload.hpp"
#include "calcsim/testbed.hpp"
#include "models.hpp"

// Turns the command line into a list of calculators and a command, gives each calculator a bus and
// address, and keeps them plugged into a testbed while the command runs. Parsing and placing come
// first, so a usage error is reported before anything is plugged. Unless the umockdev preload is
// already loaded, the process then restarts itself with the same arguments and parses them again.
// The command is spawned with this process's environment, so it inherits the preload and sees the
// devices.
extern char** environ;

namespace calcsim::runner {
namespace {

constexpr int kUsageError = 2;
// The status a shell also gives for a command it cannot find.
constexpr int kCannotRun = 127;

struct Location {
    std::uint8_t bus;
    std::uint8_t address;
    // Orders by bus, then address, which the std::set in place() relies on.
    auto operator<=>(const Location&) const = default;
};

struct Request {
    Calculator calculator;
    // Empty unless --at chose one; place() fills in the rest.
    std::optional<Location> location;
};

struct Invocation {
    std::vector<Request> calculators;
    // Points into argv, so the strings are neither copied nor freed here.
    std::vector<char*> command;  // ends with nullptr
};

std::string usage() {
    std::string text =
        "usage: calcsim [CALCULATOR OPTIONS] -- COMMAND [ARGUMENTS]\n"
        "Runs COMMAND with simulated calculators plugged in and exits with its status.\n"
        "Calculators get bus 1, addresses 2, 3, ... in order, unless --at comes before one.\n\n"
        "  --at=BUS:ADDRESS  plug the next calculator there\n";
    for (const auto& model : model_options()) {
        const std::string option = model.argument.empty()
                                       ? fmt::format("--{}", model.name)
                                       : fmt::format("--{}[={}]", model.name, model.argument);
        // The longest forms, such as --echo[=PRODUCT], are 16 characters, which lines the
        // descriptions up with the --at line.
        text += fmt::format("  {:<16}  {}\n", option, model.description);
    }
    return text;
}

// Accepts plain decimal only when it uses up the whole text and lies in low..high: "12x", "-1" and
// an empty text give nullopt. The range check runs on the wide value, so 300 is refused for a byte
// instead of wrapping to 44.
template <typename T>
std::optional<T> number(std::string_view text, unsigned low, unsigned high) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value < low || value > high) {
        return std::nullopt;
    }
    return static_cast<T>(value);
}

std::expected<Location, std::string> location(std::string_view text) {
    const auto colon = text.find(':');
    // Without a colon this takes the whole text as the bus, but the address then stays empty and
    // the text is refused.
    const auto bus = number<std::uint8_t>(text.substr(0, colon), 1, 255);
    const auto address = colon == std::string_view::npos
                             ? std::nullopt
                             : number<std::uint8_t>(text.substr(colon + 1), 1, 127);
    if (!bus || !address) return std::unexpected(fmt::format("--at wants BUS:ADDRESS (1-255:1-127), not '{}'", text));
    return Location{*bus, *address};
}

std::expected<Invocation, std::string> parse(int argc, char** argv) {
    Invocation invocation;
    std::optional<Location> next_location;
    int index = 1;
    for (; index < argc; ++index) {
        const std::string_view option = argv[index];
        if (option == "--") break;
        if (!option.starts_with("--")) return std::unexpected(fmt::format("'{}' is not an option", option));
        const auto equals = option.find('=');
        // For "--at=1:5" the '=' is at 4, so the name is the 2 characters from offset 2 and the
        // argument is "1:5".
        const std::string_view name = option.substr(2, equals == std::string_view::npos ? option.npos : equals - 2);
        const std::optional<std::string_view> argument =
            equals == std::string_view::npos ? std::nullopt : std::optional(option.substr(equals + 1));
        if (name == "at") {
            if (!argument) return std::unexpected("--at wants BUS:ADDRESS");
            auto parsed = location(*argument);
            if (!parsed) return std::unexpected(parsed.error());
            // Held until the next calculator option takes it; a second --at before then replaces
            // the first.
            next_location = *parsed;
            continue;
        }
        const auto models = model_options();
        const auto model = std::find_if(models.begin(), models.end(),
                                        [name](const ModelOption& entry) { return entry.name == name; });
        if (model == models.end()) return std::unexpected(fmt::format("unknown option '{}'", option));
        if (argument && model->argument.empty()) {
            return std::unexpected(fmt::format("--{} takes no argument", model->name));
        }
        auto calculator = model->make(argument);
        if (!calculator) return std::unexpected(fmt::format("--{}: {}", model->name, calculator.error()));
        invocation.calculators.push_back(Request{std::move(*calculator), next_location});
        next_location.reset();
    }
    if (next_location) return std::unexpected("--at must come before a calculator option");
    // Covers both a missing "--", where index has reached argc, and a "--" with nothing after it.
    // A command with no calculators is accepted.
    if (index + 1 >= argc) return std::unexpected("no COMMAND after '--'");
    invocation.command.assign(argv + index + 1, argv + argc);
    invocation.command.push_back(nullptr);
    return invocation;
}

// Fills in the calculators without --at: bus 1, the lowest free addresses from 2.
std::expected<void, std::string> place(std::vector<Request>& calculators) {
    // Explicit places are reserved first, wherever they stand on the command line. With "--echo
    // --at=1:2 --echo" the second calculator keeps 1:2 and the first gets 1:3.
    std::set<Location> taken;
    for (const auto& request : calculators) {
        if (request.location && !taken.insert(*request.location).second) {
            return std::unexpected(fmt::format("two calculators at {}:{}", request.location->bus,
                                               request.location->address));
        }
    }
    Location next{1, 2};
    for (auto& request : calculators) {
        if (request.location) continue;
        while (taken.contains(next)) ++next.address;
        // 127 is the highest USB device address; stopping here also keeps the 8-bit counter from
        // wrapping.
        if (next.address > 127) return std::unexpected("bus 1 is full");
        request.location = next;
        taken.insert(next);
    }
    for (auto& request : calculators) {
        request.calculator.config.bus = request.location->bus;
        request.calculator.config.address = request.location->address;
    }
    return {};
}

// Follows the shell's convention for a command killed by a signal: SIGTERM (15) becomes 143.
int exit_status(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return 1;
}

// Like system(): the terminal's interrupt is the command's to act on.
int run(std::vector<char*>& command) {
    // Ctrl-C reaches the whole foreground process group. Ignoring it here keeps the simulated
    // devices alive until the command has dealt with it and ended.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_interrupt {}, old_quit {};
    sigaction(SIGINT, &ignore, &old_interrupt);
    sigaction(SIGQUIT, &ignore, &old_quit);

    // An ignored signal stays ignored across exec, so the child needs both reset to their defaults
    // or Ctrl-C would not stop it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    pid_t child = 0;
    // Returns the error number itself instead of setting errno, hence strerror(error) below.
    const int error = posix_spawnp(&child, command[0], nullptr, &attributes, command.data(), environ);
    posix_spawnattr_destroy(&attributes);
    int status = kCannotRun;
    if (error != 0) {
        std::fprintf(stderr, "calcsim: cannot run %s: %s\n", command[0], std::strerror(error));
    } else {
        int wait_status = 0;
        // A signal handled in this process can interrupt the wait, which must then be taken up
        // again.
        while (waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
        }
        status = exit_status(wait_status);
    }
    sigaction(SIGINT, &old_interrupt, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    return status;
}

int main(int argc, char** argv) {
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::fputs(usage().c_str(), stdout);
        return 0;
    }
    auto invocation = parse(argc, argv);
    if (invocation) {
        if (auto placed = place(invocation->calculators); !placed) invocation = std::unexpected(placed.error());
    }
    if (!invocation) {
        std::fprintf(stderr, "calcsim: %s\n\n%s", invocation.error().c_str(), usage().c_str());
        return kUsageError;
    }

    if (const std::string failed = run_under_preload(argv, CALCSIM_OPEN_INTERPOSER_PATH); !failed.empty()) {
        std::fprintf(stderr, "calcsim: cannot restart under the umockdev preload: %s\n", failed.c_str());
        return 1;
    }
    // Must be built after the restart, since the simulation needs the preload from process start.
    // It lives until run() has returned, so the devices outlast the command.
    Testbed testbed;
    for (auto& request : invocation->calculators) {
        testbed.plug(std::move(request.calculator.config), std::move(request.calculator.model));
    }
    return run(invocation->command);
}

}  // namespace
}  // namespace calcsim::runner

int main(int argc, char** argv) { return calcsim::runner::main(argc, argv); }
