#pragma once
// The answer to one call of the page: settled exactly once, and settled even
// when nobody answers, so the page's promise never hangs.

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tessarel::bridge {

class Reply {
public:
    // Receives the JSON text of the result, or of the rejection (always a JSON
    // string). Called once, from any thread; it must not block.
    using Sink = std::function<void(std::expected<std::string, std::string>)>;

    explicit Reply(Sink sink) : sink_(std::move(sink)) {}
    Reply(Reply&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
    Reply& operator=(Reply&&) = delete;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    // A reply dropped unanswered rejects.
    ~Reply();

    // Answering consumes the reply: a moved-from or answered reply answers nothing.
    void resolve(const nlohmann::json& value) &&;
    void reject(std::string_view message) &&;

private:
    void settle(std::expected<std::string, std::string> answer) noexcept;

    Sink sink_;
};

// What a reply dropped unanswered rejects with.
inline constexpr std::string_view unanswered_text = "The command ended without an answer";

}  // namespace tessarel::bridge
