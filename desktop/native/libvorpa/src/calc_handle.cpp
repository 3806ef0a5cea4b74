/*
 * Wraps the C core's calls as methods that return either a value or a CalcError. A call with a
 * path first copies it into a zero-terminated string, then runs the C function on state_, and
 * calc_result translates the integer that comes back. create is the way in: it reads the USB
 * descriptor to choose the CX II mode and sets up the C state on the open handle. That state uses
 * the USB handle without owning it, so the two move together and are released in a fixed order. A
 * moved-from object has a null state and must not be used for calls.
 */
#include "vorpa/calc_handle.hpp"

#include <utility>

namespace vorpa {
namespace {

constexpr std::uint16_t product_cx2 = 0xE022;

// The answer selects the mode vorpa_init sets up, so a descriptor that can't be read is reported
// as an error and not taken for a plain CX.
tessarel::usb::UsbResult<bool> is_cx2_device(const tessarel::usb::DeviceHandle& usb) {
    const auto device = tessarel::usb::DeviceRef::share(libusb_get_device(usb.get()));
    const auto descriptor = device.descriptor();
    if (!descriptor) return std::unexpected(descriptor.error());
    return descriptor->idProduct == product_cx2;
}

// The C result as success carrying `value`, or its error.
template <class T>
CalcResult<T> value_or_error(int c_result, T&& value) {
    // The value is built by the caller before this check and is simply dropped on failure. Callers
    // pass a temporary or use std::move, because an lvalue would make T a reference, which
    // std::expected can't hold.
    if (auto ok = calc_result(c_result); !ok) return std::unexpected(ok.error());
    return std::forward<T>(value);
}

// Runs `call` with the path as a C text; a path with a zero byte fails first.
template <class Call>
auto with_path(std::string_view path, Call call) -> decltype(call("")) {
    // The copy lives until the call returns, so the pointer is good for that long and must not be
    // kept. The result type follows from the callable, which lets one helper serve calls with and
    // without a value.
    const auto c_path = to_c_text(path);
    if (!c_path) return std::unexpected(c_path.error());
    return call(c_path->c_str());
}

// The same for two paths, the source converted first.
template <class Call>
CalcResult<void> with_paths(std::string_view src, std::string_view dst, Call call) {
    // Nesting keeps both copies alive during the C call. If either path has a zero byte, the C
    // function isn't reached.
    return with_path(src, [&](const char* c_src) {
        return with_path(dst, [&](const char* c_dst) { return call(c_src, c_dst); });
    });
}

// The C callback takes a plain void pointer, so const has to be cast away. The pointer refers to
// the caller's own object, which outlives the transfer because the C call finishes before the
// method returns.
void* user_of(const ProgressFn& progress) { return const_cast<ProgressFn*>(&progress); }

}  // namespace

CalcResult<CalcHandle> CalcHandle::create(tessarel::usb::DeviceHandle usb) {
    // On any failure `usb` goes out of scope here: interfaces released, handle closed.
    const auto is_cx2 = is_cx2_device(usb);
    if (!is_cx2) return std::unexpected(CalcError::usb(is_cx2.error()));
    vorpa_handle* state = nullptr;
    if (auto ok = calc_result(vorpa_init(&state, usb.get(), *is_cx2)); !ok) return std::unexpected(ok.error());
    return CalcHandle(std::move(usb), state);
}

// Clearing the source's state keeps its destructor from freeing the same C state a second time.
CalcHandle::CalcHandle(CalcHandle&& other) noexcept
    : usb_(std::move(other.usb_)), state_(std::exchange(other.state_, nullptr)) {}

CalcHandle& CalcHandle::operator=(CalcHandle&& other) noexcept {
    // Without this check, assigning an object to itself would free the state and close the handle
    // it is meant to keep.
    if (this != &other) {
        // The connection held so far is closed first; overwriting state_ would otherwise leak its
        // C state.
        release();
        usb_ = std::move(other.usb_);
        state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
}

CalcHandle::~CalcHandle() { release(); }

// Also runs for moved-from objects, whose state is null, so vorpa_free has to accept null.
void CalcHandle::release() {
    // The C state must be gone before its USB handle closes.
    vorpa_free(std::exchange(state_, nullptr));
    usb_.reset();
}

CalcResult<Info> CalcHandle::info() {
    // The C core expects this structure zero-filled. It is also converted when the call fails, and
    // the zeros keep that well defined.
    vorpa_devinfo raw{};
    const int rc = vorpa_device_info(state_, &raw);
    return value_or_error(rc, device_info_from_raw(raw));
}

CalcResult<DirList> CalcHandle::list_dir(std::string_view path) {
    return with_path(path, [&](const char* c_path) -> CalcResult<DirList> {
        vorpa_dir_list* list = nullptr;
        // Kept as its own statement because the order in which arguments are evaluated is
        // unspecified: inside the next call, DirList could be built from the pointer before it was
        // filled in.
        const int rc = vorpa_dirlist(state_, c_path, &list);
        return value_or_error(rc, DirList(list));
    });
}

CalcResult<vorpa_dir_item> CalcHandle::attr(std::string_view path) {
    return with_path(path, [&](const char* c_path) -> CalcResult<vorpa_dir_item> {
        vorpa_dir_item item{};
        const int rc = vorpa_attr(state_, c_path, &item);
        return value_or_error(rc, std::move(item));
    });
}

CalcResult<void> CalcHandle::create_dir(std::string_view path) {
    // With no value to hand back, the translated result is returned directly, as in the other
    // calls of this kind.
    return with_path(path, [&](const char* c_path) { return calc_result(vorpa_dir_create(state_, c_path)); });
}

CalcResult<void> CalcHandle::delete_dir(std::string_view path) {
    return with_path(path, [&](const char* c_path) { return calc_result(vorpa_dir_delete(state_, c_path)); });
}

CalcResult<void> CalcHandle::delete_file(std::string_view path) {
    return with_path(path, [&](const char* c_path) { return calc_result(vorpa_file_delete(state_, c_path)); });
}

CalcResult<void> CalcHandle::copy(std::string_view src, std::string_view dst) {
    return with_paths(src, dst, [&](const char* c_src, const char* c_dst) {
        return calc_result(vorpa_file_copy(state_, c_src, c_dst));
    });
}

CalcResult<void> CalcHandle::move_file(std::string_view src, std::string_view dst) {
    return with_paths(src, dst, [&](const char* c_src, const char* c_dst) {
        return calc_result(vorpa_file_move(state_, c_src, c_dst));
    });
}

CalcResult<void> CalcHandle::write_file(std::string_view path, std::span<const std::uint8_t> data,
                                        const ProgressFn& progress) {
    return with_path(path, [&](const char* c_path) {
        return calc_result(
            vorpa_file_write(state_, c_path, data.data(), data.size(), progress_callback, user_of(progress)));
    });
}

CalcResult<std::size_t> CalcHandle::read_file(std::string_view path, std::span<std::uint8_t> buffer,
                                              const ProgressFn& progress) {
    return with_path(path, [&](const char* c_path) -> CalcResult<std::size_t> {
        std::size_t count = 0;
        const int rc = vorpa_file_read(state_, c_path, buffer.data(), buffer.size(), &count, progress_callback,
                                       user_of(progress));
        // On failure the count is dropped, so the caller can't tell how much of the buffer was
        // filled.
        return value_or_error(rc, std::move(count));
    });
}

CalcResult<void> CalcHandle::send_os(std::span<const std::uint8_t> image, const ProgressFn& progress) {
    // There is no path to convert, so the image goes straight to the C core, with the same
    // progress route as file transfers.
    return calc_result(vorpa_os_send(state_, image.data(), image.size(), progress_callback, user_of(progress)));
}

}  // namespace vorpa
