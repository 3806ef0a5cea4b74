#include "bridge/reply.hpp"

namespace tessarel::bridge {

namespace {

// Keys come out sorted (plain nlohmann::json); bytes that are not UTF-8, say in
// a calculator's file name, must not make the answer itself fail.
std::string json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Reply::~Reply() {
    if (sink_) settle(std::unexpected(json_text(unanswered_text)));
}

void Reply::resolve(const nlohmann::json& value) && {
    if (sink_) settle(json_text(value));
}

void Reply::reject(std::string_view message) && {
    if (sink_) settle(std::unexpected(json_text(message)));
}

void Reply::settle(std::expected<std::string, std::string> answer) noexcept {
    Sink sink = std::exchange(sink_, nullptr);
    try {
        sink(std::move(answer));
    } catch (...) {
        // The shell's sink failing cannot be answered any other way.
    }
}

}  // namespace tessarel::bridge
