/*
 * Plain data for each subcommand, joined in one variant whose active type says what to do. Paths
 * on the calculator are strings, local ones are filesystem paths, so the two can't be swapped
 * unnoticed.
 */
#pragma once
// What a command-line run was asked to do.

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace tessarel::cli {

struct Upload {
    std::vector<std::filesystem::path> files;
    std::string dest;  // a folder on the calculator
    bool operator==(const Upload&) const = default;
};

struct Download {
    std::vector<std::string> files;  // paths on the calculator
    std::filesystem::path dest;
    bool operator==(const Download&) const = default;
};

struct UploadOs {
    std::filesystem::path file;
    bool no_check_os = false;
    bool operator==(const UploadOs&) const = default;
};

// Aggregate order matters: the parser fills the source first, then the destination.
struct PathPair {
    std::string from_path;
    std::string dist_path;
    bool operator==(const PathPair&) const = default;
};

// Separate types with the same content, so the variant can tell a copy from a move; equality comes
// from the base.
struct Copy : PathPair {};
struct Move : PathPair {};

struct Mkdir {
    std::string path;
    bool operator==(const Mkdir&) const = default;
};
struct Rmdir {
    std::string path;
    bool operator==(const Rmdir&) const = default;
};
struct Ls {
    std::string path;
    bool operator==(const Ls&) const = default;
};

struct License {
    bool operator==(const License&) const = default;
};

using SubCommand = std::variant<Upload, Download, UploadOs, Copy, Move, Mkdir, Rmdir, Ls, License>;

}  // namespace tessarel::cli
