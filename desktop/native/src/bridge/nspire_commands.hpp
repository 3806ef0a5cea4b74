#pragma once
// The TI-Nspire device commands: each hands its request body to the runner
// under its own name and the time-out of the runner's table.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "bridge/arguments.hpp"
#include "events/window.hpp"
#include "vorpa/dir_list.hpp"
#include "vorpa/info.hpp"

namespace tessarel::bridge {

using Failure = std::string;

std::expected<vorpa::Info, Failure> open_device(std::uint8_t bus, std::uint8_t address, events::WindowHandle window);
// Answered on the event-loop thread: no request thread, no time-out.
std::expected<void, Failure> close_device(std::uint8_t bus, std::uint8_t address);
std::expected<vorpa::Info, Failure> update_device(std::uint8_t bus, std::uint8_t address, events::WindowHandle window);
std::expected<std::vector<vorpa::FileInfo>, Failure> list_dir(std::uint8_t bus, std::uint8_t address, std::string path,
                                                              events::WindowHandle window);
std::expected<void, Failure> create_nspire_dir(std::uint8_t bus, std::uint8_t address, std::string path,
                                               events::WindowHandle window);
std::expected<void, Failure> delete_dir(std::uint8_t bus, std::uint8_t address, std::string path,
                                        events::WindowHandle window);
std::expected<void, Failure> delete_file(std::uint8_t bus, std::uint8_t address, std::string path,
                                         events::WindowHandle window);
std::expected<void, Failure> copy(std::uint8_t bus, std::uint8_t address, std::string src, std::string dest,
                                  events::WindowHandle window);
std::expected<void, Failure> move_file(std::uint8_t bus, std::uint8_t address, std::string src, std::string dest,
                                       events::WindowHandle window);
// `path`: the calculator folder; `src`: the computer file.
std::expected<void, Failure> upload_file(std::uint8_t bus, std::uint8_t address, std::string path, std::string src,
                                         events::WindowHandle window);
// `path`: the calculator file and its size; `dest`: the computer folder.
std::expected<void, Failure> download_file(std::uint8_t bus, std::uint8_t address, FilePair path, std::string dest,
                                           events::WindowHandle window);
std::expected<void, Failure> upload_os(std::uint8_t bus, std::uint8_t address, std::string src,
                                       events::WindowHandle window);

}  // namespace tessarel::bridge
