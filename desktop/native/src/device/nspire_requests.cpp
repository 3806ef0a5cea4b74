/*
 * Builds the bodies of the TI-Nspire requests around one path: `nspire_body` finds the shared
 * connection, locks it, runs the operation on an `NspireCall`, lets go of the lock and then
 * answers. Operations that are a single library call go through `one_call_body`, while moves,
 * listings and transfers spell out their steps. Calculator results pass through
 * `NspireCall::checked`, so a calculator reported gone leaves the registry while its connection is
 * still locked. Errors end up as text in the answer.
 */
#include "device/nspire_requests.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "device/computer_files.hpp"
#include "device/nspire_access.hpp"
#include "device/progress_reporter.hpp"
#include "log/log.hpp"
#include "platform/path_text.hpp"

namespace tessarel::device {

namespace {

using vorpa::CalcError;
using vorpa::CalcResult;

// Only the message of an error survives this step, so `checked` has to see the result first, while
// its kind can still be told.
template <class T>
RequestResult<T> as_request(CalcResult<T> result) {
    if (!result) return std::unexpected(result.error().message());
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*result);
}

// What an operation works with while it holds the connection.
struct NspireCall {
    // Refers into the connection that `locked` keeps alive in `nspire_body`, so a call must not be
    // kept beyond its operation.
    vorpa::CalcHandle& handle;
    const events::WindowHandle& window;
    DevId id;

    // Every library result goes through here.
    template <class T>
    CalcResult<T> checked(CalcResult<T> result) const {
        return forget_if_gone(*window, id, std::move(result));
    }

    vorpa::ProgressFn progress(std::uint64_t total) const { return ProgressReporter(window, id, total); }
};

// The common shape: look up, lock, operate, unlock, then log and answer. A
// broken connection ends the body without an answer, like the request that broke it.
template <class T, class Operation>
RequestBody<T> nspire_body(events::WindowHandle window, Operation operation) {
    // The body owns its window and operation, since it can run after the function that made it has
    // returned.
    return [window = std::move(window), operation = std::move(operation)](RequestThread<T> request) mutable {
        // The inner function is there for its scope: `locked` ends with it, so the mutex is free
        // and this request's share dropped before the answer goes out. An empty optional means no
        // answer at all, which is different from an answer that holds an error.
        auto result = [&]() -> std::optional<RequestResult<T>> {
            auto shared = get_nspire(request.device());
            if (!shared) return RequestResult<T>(std::unexpected(std::move(shared.error())));
            // When the operation throws, `LockedNspire` marks the connection broken on the way
            // out, and later requests on that connection get nothing here.
            auto locked = LockedNspire::lock(std::move(*shared));
            if (!locked) return std::nullopt;
            NspireCall call{locked->handle(), window, request.device()};
            return operation(call);
        }();
        if (result) request.answer(std::move(*result));
    };
}

// A body whose operation is one library call with nothing to add.
template <class T, class Call>
RequestBody<T> one_call_body(events::WindowHandle window, Call library_call) {
    return nspire_body<T>(std::move(window), [library_call = std::move(library_call)](NspireCall& call) {
        return as_request(call.checked(library_call(call.handle)));
    });
}

// The bytes a read delivered: never more than the buffer holds.
std::span<const std::uint8_t> delivered(const std::vector<std::uint8_t>& buffer, std::size_t count) {
    // With a buffer of 100 bytes, a count of 80 gives the first 80 and a count of 120 gives all
    // 100; `first` must not be asked for more than the span has.
    return std::span(buffer).first(std::min(count, buffer.size()));
}

// Moves a file through the computer's memory: `attr` gives its type and size, then the whole file
// is read, written to `dest` and deleted at `src`. A failed step ends the sequence with its
// message. The delete comes last, so a failed read or write leaves the source in place; if only
// the delete fails, both files exist and the answer is still an error.
RequestResult<void> move_by_copying(NspireCall& call, const std::string& src, const std::string& dest,
                                    std::uint16_t reply) {
    // The format pads the reply to four hex digits after the prefix, so 255 is logged as 0x00ff.
    log::log_line(fmt::format(
        "move_file {}:{}: the calculator refused the move (reply {:#06x}); reading and writing it instead",
        unsigned{call.id.bus_number}, unsigned{call.id.address}, reply));

    auto entry = call.checked(call.handle.attr(src));
    if (!entry) return std::unexpected(entry.error().message());
    // A folder has no content to read as one file, so it ends here before anything is written.
    if (vorpa::entry_type_from_raw(*entry) == vorpa::EntryType::Directory)
        return std::unexpected("This calculator can't move a folder into another folder.");

    std::vector<std::uint8_t> buffer(entry->size);
    // The read and the write below each get a progress reporter of their own for the full size,
    // rather than one that covers both halves.
    auto read = call.checked(call.handle.read_file(src, buffer, call.progress(entry->size)));
    if (!read) return std::unexpected(read.error().message());
    // Only what arrived: a shorter read must not grow the file by zero bytes.
    auto written = call.checked(call.handle.write_file(dest, delivered(buffer, *read), call.progress(entry->size)));
    if (!written) return std::unexpected(written.error().message());
    return as_request(call.checked(call.handle.delete_file(src)));
}

// "/documents/sub/a.tns" gives "a.tns"; a path without "/" is the name.
std::string_view after_last_slash(std::string_view path) {
    // A path that ends in "/" gives an empty name.
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

RequestBody<vorpa::Info> update_device_worker(events::WindowHandle window) {
    // Answers with freshly read information; this body does not touch the copy that `open_device`
    // stored in the registry entry.
    return one_call_body<vorpa::Info>(std::move(window), [](vorpa::CalcHandle& handle) { return handle.info(); });
}

RequestBody<std::vector<vorpa::FileInfo>> list_dir_worker(events::WindowHandle window, std::string path) {
    return nspire_body<std::vector<vorpa::FileInfo>>(
        std::move(window), [path = std::move(path)](NspireCall& call) -> RequestResult<std::vector<vorpa::FileInfo>> {
            auto listing = call.checked(call.handle.list_dir(path));
            if (!listing) return std::unexpected(listing.error().message());
            return vorpa::collect_file_infos(*listing);
        });
}

RequestBody<void> delete_dir_worker(events::WindowHandle window, std::string path) {
    return one_call_body<void>(std::move(window),
                               [path = std::move(path)](vorpa::CalcHandle& handle) { return handle.delete_dir(path); });
}

RequestBody<void> delete_file_worker(events::WindowHandle window, std::string path) {
    return one_call_body<void>(std::move(window),
                               [path = std::move(path)](vorpa::CalcHandle& handle) { return handle.delete_file(path); });
}

RequestBody<void> create_nspire_dir_worker(events::WindowHandle window, std::string path) {
    return one_call_body<void>(std::move(window),
                               [path = std::move(path)](vorpa::CalcHandle& handle) { return handle.create_dir(path); });
}

RequestBody<void> copy_worker(events::WindowHandle window, std::string src, std::string dest) {
    return one_call_body<void>(std::move(window), [src = std::move(src), dest = std::move(dest)](
                                                      vorpa::CalcHandle& handle) { return handle.copy(src, dest); });
}

RequestBody<void> move_file_worker(events::WindowHandle window, std::string src, std::string dest) {
    return nspire_body<void>(std::move(window),
                             [src = std::move(src), dest = std::move(dest)](NspireCall& call) -> RequestResult<void> {
                                 // The result is held back from `checked` at first: a refusal
                                 // starts the copying, which checks its own calls, and every other
                                 // outcome is checked below, so a lost calculator is still
                                 // noticed.
                                 auto moved = call.handle.move_file(src, dest);
                                 if (!moved && moved.error().kind() == CalcError::Kind::Refused)
                                     return move_by_copying(call, src, dest, moved.error().refused_code());
                                 return as_request(call.checked(std::move(moved)));
                             });
}

RequestBody<void> upload_file_worker(events::WindowHandle window, std::string path, std::string src) {
    return nspire_body<void>(std::move(window),
                             [path = std::move(path), src = std::move(src)](NspireCall& call) -> RequestResult<void> {
                                 const auto local = platform::path_from_text(src);
                                 // The whole file is in memory before the first write, so an
                                 // unreadable computer file leaves the calculator untouched. The
                                 // connection stays locked during this read.
                                 auto bytes = read_computer_file(local);
                                 if (!bytes) return std::unexpected(std::move(bytes.error()));
                                 auto name = computer_file_name(local);
                                 if (!name) return std::unexpected("Failed to get file name");
                                 // The folder "/documents" and the name "a.tns" give
                                 // "/documents/a.tns"; the slash is added here, so `path` is
                                 // expected without one at its end.
                                 return as_request(call.checked(call.handle.write_file(
                                     fmt::format("{}/{}", path, *name), *bytes, call.progress(bytes->size()))));
                             });
}

RequestBody<void> download_file_worker(events::WindowHandle window, std::string path, std::uint64_t size,
                                       std::string dest) {
    return nspire_body<void>(
        std::move(window),
        [path = std::move(path), size, dest = std::move(dest)](NspireCall& call) -> RequestResult<void> {
            // The caller's `size` sets both the room for the read and the progress total. When
            // fewer bytes arrive, `delivered` cuts the rest off before the file is written.
            std::vector<std::uint8_t> buffer(size);
            auto read = call.checked(call.handle.read_file(path, buffer, call.progress(size)));
            if (!read) return std::unexpected(read.error().message());

            const auto name = after_last_slash(path);
            // The calculator's name becomes part of a computer path, so one that isn't a single
            // file name ends the request. The transfer is done by then, but nothing has been
            // written to the computer.
            if (!is_single_file_name(name))
                return std::unexpected(
                    fmt::format("The calculator file name \"{}\" can't be used for a file in the chosen folder.", name));
            return replace_computer_file(platform::path_from_text(dest) / platform::path_from_text(name),
                                         delivered(buffer, *read));
        });
}

RequestBody<void> upload_os_worker(events::WindowHandle window, std::string src) {
    return nspire_body<void>(std::move(window), [src = std::move(src)](NspireCall& call) -> RequestResult<void> {
        // Loaded completely before `send_os`, so a file that can't be read ends the request before
        // the calculator gets any of it.
        auto image = read_computer_file(platform::path_from_text(src));
        if (!image) return std::unexpected(std::move(image.error()));
        return as_request(call.checked(call.handle.send_os(*image, call.progress(image->size()))));
    });
}

}  // namespace tessarel::device
