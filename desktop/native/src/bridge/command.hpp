#pragma once
// A row of the command table, and how a typed command function becomes one:
// `task<&list_dir>("list_dir", "busNumber", "address", "path")` reads those keys
// in that order as the function's parameter types, hands the invoking window to
// a last parameter of type events::WindowHandle, and turns the result into JSON.

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "bridge/arguments.hpp"
#include "events/window.hpp"

namespace tessarel::bridge {

enum class Where {
    Loop,  // answered at once on the event-loop thread: must stay short
    Task,  // run on a thread of its own, which it may block for minutes
};

// The result as JSON, or the rejection text.
using Outcome = std::expected<nlohmann::json, std::string>;

struct Command {
    std::string_view name;
    Where where;
    std::function<Outcome(const nlohmann::json& args, const events::WindowHandle& window)> run;
};

namespace detail {

template <class Function>
struct Signature;

template <class Result, class... Params>
struct Signature<Result (*)(Params...)> {
    using Values = std::tuple<std::decay_t<Params>...>;
    static constexpr std::size_t count = sizeof...(Params);
};

template <class T>
constexpr bool is_window = std::is_same_v<std::decay_t<T>, events::WindowHandle>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<std::expected<T, E>> : std::true_type {};

// Nothing known (an empty optional) answers null, like work that returns nothing.
template <class T>
nlohmann::json result_json(T&& value) {
    if constexpr (IsOptional<std::decay_t<T>>::value)
        return value ? nlohmann::json(*std::forward<T>(value)) : nlohmann::json(nullptr);
    else
        return nlohmann::json(std::forward<T>(value));
}

template <class Result>
Outcome to_outcome(Result&& result) {
    if constexpr (IsExpected<std::decay_t<Result>>::value) {
        if (!result) return std::unexpected(std::string(std::move(result.error())));
        if constexpr (std::is_void_v<typename std::decay_t<Result>::value_type>)
            return nlohmann::json(nullptr);
        else
            return result_json(std::move(*result));
    } else {
        return result_json(std::forward<Result>(result));
    }
}

template <auto function, std::size_t... I>
Outcome read_and_call(std::string_view command, std::span<const std::string_view> keys, const nlohmann::json& args,
                      const events::WindowHandle& window, std::index_sequence<I...>) {
    using Values = typename Signature<decltype(function)>::Values;
    std::tuple<std::optional<std::tuple_element_t<I, Values>>...> values;
    std::string rejection;
    [[maybe_unused]] auto read_one = [&]<std::size_t J>() {
        using T = std::tuple_element_t<J, Values>;
        if constexpr (is_window<T>) {
            std::get<J>(values).emplace(window);
            return true;
        } else {
            auto value = read_arg<T>(command, args, keys[J]);
            if (!value) rejection = std::move(value.error());
            else std::get<J>(values).emplace(std::move(*value));
            return value.has_value();
        }
    };
    // && stops at the first key that fails: later keys are not looked at.
    if (!(read_one.template operator()<I>() && ...)) return std::unexpected(std::move(rejection));
    return to_outcome(function(std::move(*std::get<I>(values))...));
}

template <auto function, class... Keys>
Command make_command(std::string_view name, Where where, Keys... keys) {
    using Sig = Signature<decltype(function)>;
    constexpr std::size_t count = Sig::count;
    constexpr bool takes_window = [] {
        if constexpr (count == 0) return false;
        else return is_window<std::tuple_element_t<count - 1, typename Sig::Values>>;
    }();
    static_assert(sizeof...(Keys) + (takes_window ? 1 : 0) == count,
                  "one key per parameter, the window (last) excepted");
    std::array<std::string_view, sizeof...(Keys)> key_list{keys...};
    return Command{name, where, [name, key_list](const nlohmann::json& args, const events::WindowHandle& window) {
                       return read_and_call<function>(name, key_list, args, window,
                                                      std::make_index_sequence<count>{});
                   }};
}

}  // namespace detail

// Answered on the event-loop thread.
template <auto function, class... Keys>
Command loop(std::string_view name, Keys... keys) {
    return detail::make_command<function>(name, Where::Loop, keys...);
}

// Run as a task of its own.
template <auto function, class... Keys>
Command task(std::string_view name, Keys... keys) {
    return detail::make_command<function>(name, Where::Task, keys...);
}

}  // namespace tessarel::bridge
