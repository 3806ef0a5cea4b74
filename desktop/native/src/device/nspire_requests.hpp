#pragma once
// The bodies of the TI-Nspire requests, for `run_on_io_thread` under the
// names and time-outs of its table. Each looks its calculator up, holds the
// connection for the whole operation (computer files included), logs its
// request line and answers. A calculator the library reports gone is removed
// from the registry and the page is told.

#include <cstdint>
#include <string>
#include <vector>

#include "device/dev_id.hpp"
#include "device/request_runner.hpp"
#include "events/window.hpp"
#include "vorpa/dir_list.hpp"
#include "vorpa/info.hpp"

namespace tessarel::device {

// Calculator paths are UTF-8 text; computer paths are text as the page sends
// them. Transfers report `progress` through `window`.
RequestBody<vorpa::Info> update_device_worker(events::WindowHandle window);
RequestBody<std::vector<vorpa::FileInfo>> list_dir_worker(events::WindowHandle window, std::string path);
RequestBody<void> delete_dir_worker(events::WindowHandle window, std::string path);
RequestBody<void> delete_file_worker(events::WindowHandle window, std::string path);
RequestBody<void> create_nspire_dir_worker(events::WindowHandle window, std::string path);
RequestBody<void> copy_worker(events::WindowHandle window, std::string src, std::string dest);
// A move the calculator refuses is done as read, write and delete, for files only.
RequestBody<void> move_file_worker(events::WindowHandle window, std::string src, std::string dest);
// Sends the computer file `src` into the calculator folder `path`, under its own name.
RequestBody<void> upload_file_worker(events::WindowHandle window, std::string path, std::string src);
// Reads the calculator file `path` (of about `size` bytes) into the computer
// folder `dest`, under the part of `path` after its last "/". Writes the bytes
// the calculator sent, through a temporary file, so a failure leaves no
// partial file behind and no existing file harmed.
RequestBody<void> download_file_worker(events::WindowHandle window, std::string path, std::uint64_t size,
                                       std::string dest);
// Sends the computer file `src` as the calculator's new OS, unexamined.
RequestBody<void> upload_os_worker(events::WindowHandle window, std::string src);

}  // namespace tessarel::device
