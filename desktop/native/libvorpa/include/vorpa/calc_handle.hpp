#pragma once
// An open TI-Nspire connection: the USB device handle and the C core's state.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "usb/usb_handles.hpp"
#include "vorpa/calc_error.hpp"
#include "vorpa/dir_list.hpp"
#include "vorpa/info.hpp"
#include "vorpa/progress.hpp"
#include "vorpa/vorpa.h"

namespace vorpa {

// Serves one caller at a time. Paths are UTF-8; one with a zero byte in it
// fails with NulError before anything is sent.
class CalcHandle {
public:
    // Takes over the open handle; on failure it is closed as well.
    static CalcResult<CalcHandle> create(tessarel::usb::DeviceHandle usb);

    CalcHandle(const CalcHandle&) = delete;
    CalcHandle& operator=(const CalcHandle&) = delete;
    CalcHandle(CalcHandle&& other) noexcept;
    CalcHandle& operator=(CalcHandle&& other) noexcept;
    // The C state goes first, then the claimed interfaces, then the USB handle.
    ~CalcHandle();

    CalcResult<Info> info();
    CalcResult<DirList> list_dir(std::string_view path);
    CalcResult<vorpa_dir_item> attr(std::string_view path);
    CalcResult<void> create_dir(std::string_view path);
    CalcResult<void> delete_dir(std::string_view path);
    CalcResult<void> delete_file(std::string_view path);
    CalcResult<void> copy(std::string_view src, std::string_view dst);
    CalcResult<void> move_file(std::string_view src, std::string_view dst);
    CalcResult<void> write_file(std::string_view path, std::span<const std::uint8_t> data, const ProgressFn& progress);
    // The number of bytes read into `buffer`; the progress reports the room left in it.
    CalcResult<std::size_t> read_file(std::string_view path, std::span<std::uint8_t> buffer,
                                      const ProgressFn& progress);
    CalcResult<void> send_os(std::span<const std::uint8_t> image, const ProgressFn& progress);

private:
    CalcHandle(tessarel::usb::DeviceHandle usb, vorpa_handle* state) : usb_(std::move(usb)), state_(state) {}
    void release();

    tessarel::usb::DeviceHandle usb_;
    vorpa_handle* state_ = nullptr;
};

}  // namespace vorpa
