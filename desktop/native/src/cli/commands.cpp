/*
 * Carries out one parsed subcommand on an open calculator and tells the caller whether all of it
 * worked. A visitor picks the body for the subcommand: transfers have functions of their own with
 * a progress bar, while the short calls share one helper that prints their outcome. Failures are
 * reported where they happen, so callers pass on just a bool or an empty optional and must not
 * report again.
 */
#include "cli/commands.hpp"

#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "cli/file_names.hpp"
#include "cli/progress_bar.hpp"
#include "files/local_files.hpp"
#include "platform/path_text.hpp"
#include "vorpa/dir_list.hpp"
#include "vorpa/info.hpp"
#include "text/utf8.hpp"

namespace tessarel::cli {

namespace fs = std::filesystem;

namespace {

// Standard error keeps these messages out of the results, so the output of `ls` can be piped.
template <class... Args>
void report(fmt::format_string<Args...> format, Args&&... args) {
    fmt::print(stderr, format, std::forward<Args>(args)...);
}

// Turns the bytes still to go into a bar position: with a total of 1000, 250 remaining gives 750.
// The clamp keeps a remainder above the total from wrapping round and shows 0 instead. The
// callback holds the bar by reference, so the bar must outlive the transfer.
vorpa::ProgressFn set_bar_position(ProgressBar& bar, std::uint64_t total) {
    return [&bar, total](std::uint64_t remaining) { bar.set_position(total - std::min(remaining, total)); };
}

// Against the current folder; none (reported) when it can't be determined.
std::optional<fs::path> resolve_local(const fs::path& path) {
    // Returned before the current folder is asked for, so an absolute path works even when that
    // folder can't be determined.
    if (path.is_absolute()) return path;
    std::error_code error;
    fs::path current = fs::current_path(error);
    if (error) {
        report("Couldn't get current directory: {}\n", error.message());
        return std::nullopt;
    }
    return current / path;
}

std::optional<std::string> local_file_name(const fs::path& path) {
    return file_name_of(platform::path_to_text(path));
}

// An empty result has already been reported, either here or by resolve_local.
std::optional<std::vector<std::uint8_t>> read_local_file(const fs::path& path) {
    auto resolved = resolve_local(path);
    if (!resolved) return std::nullopt;
    auto bytes = files::read_whole_file(*resolved);
    if (!bytes) {
        report("Failed to open file: {}\n", bytes.error().message());
        return std::nullopt;
    }
    return std::move(*bytes);
}

// A local file that can't be read or has no name ends the whole upload, leaving earlier files on
// the calculator. A failed transfer just marks the run as failed and the next file is tried.
bool upload(vorpa::CalcHandle& calculator, const Upload& command) {
    bool all_ok = true;
    std::string dest = command.dest;
    for (const auto& file : command.files) {
        auto bytes = read_local_file(file);
        if (!bytes) return false;
        auto name = local_file_name(file);
        if (!name) {
            report("Failed to get file name\n");
            return false;
        }
        // Declared inside the loop, so each file gets its own bar, sized by the bytes actually
        // read.
        ProgressBar bar(bytes->size());
        bar.set_message(fmt::format("Upload {}", *name));
        bar.enable_steady_tick();

        // One "/" less per file: "/docs/" and "/docs" both send to /docs.
        if (dest.ends_with('/')) dest.pop_back();
        const std::string target = fmt::format("{}/{}", dest, *name);
        if (auto written = calculator.write_file(target, *bytes, set_bar_position(bar, bytes->size()))) {
            bar.finish_with_message(fmt::format("Upload {}: Ok", dest));
        } else {
            bar.abandon_with_message(fmt::format("Failed: {}", written.error().message()));
            all_ok = false;
        }
    }
    return all_ok;
}

// Failures tied to one file move on to the next, and one of them is enough to make the final
// result false. A path without a file name ends the loop at once.
bool download(vorpa::CalcHandle& calculator, const Download& command) {
    bool all_ok = true;
    for (const auto& path : command.files) {
        auto attributes = calculator.attr(path);
        if (!attributes) {
            report("Failed to read file info: {}\n", attributes.error().message());
            all_ok = false;
            continue;
        }
        auto name = file_name_of(path);
        if (!name) {
            report("Failed to get file name\n");
            return false;
        }
        // The name has no separator and isn't "..": the file lands inside dest.
        auto target = files::ReplacementFile::create(command.dest / platform::path_from_text(*name));
        // The destination is prepared before the transfer, so one that can't be opened is noticed
        // before any bytes are fetched. The commit below is reached only after a successful
        // transfer.
        if (!target) {
            report("Failed to open destination file: {}\n", target.error().message());
            all_ok = false;
            continue;
        }

        const std::uint64_t size = attributes->size;
        // The whole file is held in memory, in a buffer of the size the calculator announced.
        std::vector<std::uint8_t> buffer(size);
        ProgressBar bar(size);
        bar.set_message(fmt::format("Download {}", *name));
        bar.enable_steady_tick();

        auto received = calculator.read_file(path, buffer, set_bar_position(bar, size));
        if (!received) {
            bar.abandon_with_message(fmt::format("Failed to transfer file: {}", received.error().message()));
            all_ok = false;
            continue;
        }
        bar.set_message("Writing file to disk");
        // What arrived, not the size announced before the transfer.
        const auto bytes = std::span<const std::uint8_t>(buffer).first(std::min<std::size_t>(*received, buffer.size()));
        // With 1000 bytes announced and 900 received, 900 are written. The min above keeps the
        // span inside the buffer if the count is larger, since `first` past the end is undefined.
        if (auto written = target->commit(bytes); !written) {
            bar.abandon_with_message(fmt::format("Failed to write file to disk: {}", written.error().message()));
            all_ok = false;
            continue;
        }
        bar.finish_with_message("Transfer completed");
    }
    return all_ok;
}

// The checks run from cheap to costly: device info, opening the file, comparing the extension, and
// only then reading the image. A missing file is thus reported as such and not as a wrong type,
// and a refused image is never read.
bool upload_os(vorpa::CalcHandle& calculator, const UploadOs& command) {
    auto info = calculator.info();
    if (!info) {
        report("Failed to obtain device info: {}\n", info.error().message());
        return false;
    }
    auto name = local_file_name(command.file);
    // Copied into a string at once, because the text from value_or is a temporary that ends with
    // this statement.
    const std::string extension(extension_of(name.value_or("")));

    auto resolved = resolve_local(command.file);
    if (!resolved) return false;
    auto source = files::SourceFile::open(*resolved);
    if (!source) {
        report("Failed to open file: {}\n", source.error().message());
        return false;
    }

    // The device's extension carries its dot, so "tco2" becomes ".tco2" before the comparison.
    // With --no-check-os a mismatch only warns and the upload goes on.
    if (fmt::format(".{}", extension) != info->os_extension) {
        if (!command.no_check_os) {
            report("Error: {} expects file of type {}\n", info->name, info->os_extension);
            report("Provide --no-check-os to bypass this check.\n");
            return false;
        }
        report("Warning: {} expects file of type {}\n", info->name, info->os_extension);
    }

    auto bytes = source->read_all();
    if (!bytes) {
        report("Failed to open file: {}\n", bytes.error().message());
        return false;
    }
    // Guards the `*name` below; --no-check-os can let a path without a name get this far.
    if (!name) {
        report("Failed to get file name\n");
        return false;
    }
    ProgressBar bar(bytes->size());
    bar.set_message(fmt::format("Upload OS {}", *name));
    bar.enable_steady_tick();
    if (auto sent = calculator.send_os(*bytes, set_bar_position(bar, bytes->size())); !sent) {
        bar.abandon_with_message(fmt::format("OS Upload failed: {}", sent.error().message()));
        return false;
    }
    bar.finish();
    return true;
}

// One call, its "Ok" line on standard output or its failure on standard error.
bool single(const vorpa::CalcResult<void>& result, const std::string& ok_line, std::string_view failure) {
    // The calculator call ran while the arguments were evaluated, so ok_line is already formatted
    // even if it goes unused.
    if (!result) {
        report("{}: {}\n", failure, result.error().message());
        return false;
    }
    // Printed through "{}" because a path in the line may contain braces, which must not be read
    // as a format.
    fmt::print("{}", ok_line);
    return true;
}

bool ls(vorpa::CalcHandle& calculator, const Ls& command) {
    auto listing = calculator.list_dir(command.path);
    if (!listing) {
        report("Failed to list directory: {}\n", listing.error().message());
        return false;
    }
    for (const auto& entry : *listing) {
        // The name sits in a fixed-size array; strnlen stops at its end if a full-length name
        // leaves no room for a terminating zero.
        const std::string_view name(entry.name, strnlen(entry.name, sizeof entry.name));
        const bool folder = vorpa::entry_type_from_raw(entry) == vorpa::EntryType::Directory;
        // A trailing slash tells folders from files, as in "docs/"; the name is made valid UTF-8
        // for printing.
        fmt::print("{}{}\n", text::lossy_utf8(name), folder ? "/" : "");
    }
    return true;
}

}  // namespace

// Visiting needs one overload for each subcommand type, so a type added to the variant without a
// body here fails to compile.
bool run_subcommand(vorpa::CalcHandle& calculator, const SubCommand& subcommand) {
    struct Body {
        vorpa::CalcHandle& calculator;

        bool operator()(const Upload& c) { return upload(calculator, c); }
        bool operator()(const Download& c) { return download(calculator, c); }
        bool operator()(const UploadOs& c) { return upload_os(calculator, c); }
        bool operator()(const Copy& c) {
            return single(calculator.copy(c.from_path, c.dist_path), fmt::format("Copy {} => {}: Ok\n", c.from_path, c.dist_path),
                          "Failed to copy file or directory");
        }
        bool operator()(const Move& c) {
            return single(calculator.move_file(c.from_path, c.dist_path),
                          fmt::format("Move {} => {}: Ok\n", c.from_path, c.dist_path), "Failed to move file or directory");
        }
        bool operator()(const Mkdir& c) {
            return single(calculator.create_dir(c.path), fmt::format("Create {}: Ok\n", c.path), "Failed to create directory");
        }
        bool operator()(const Rmdir& c) {
            return single(calculator.delete_dir(c.path), fmt::format("Remove {}: Ok\n", c.path), "Failed to delete directory");
        }
        bool operator()(const Ls& c) { return ls(calculator, c); }
        // Handled before any calculator is opened.
        bool operator()(const License&) { return true; }
    };
    return std::visit(Body{calculator}, subcommand);
}

}  // namespace tessarel::cli
