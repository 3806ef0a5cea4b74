/*
 * Holds the table of calculators the runner can plug, each entry pairing its usage text with a
 * factory. The command-line parser finds an entry by name and calls its factory, which returns a
 * device configuration and the model that drives it.
 */
#include "models.hpp"

#include <charconv>

#include "calcsim/echo.hpp"
#include "calcsim/nspire.hpp"

namespace calcsim::runner {
namespace {

std::expected<std::uint16_t, std::string> product_id(std::string_view text) {
    int base = 10;
    // from_chars doesn't take a "0x" prefix itself, so it is removed here: "0xE022" is read as
    // E022 in base 16, giving 57378.
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
        base = 16;
    }
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value > 0xFFFF) {
        return std::unexpected("a product id is a number from 0 to 0xFFFF");
    }
    return static_cast<std::uint16_t>(value);
}

std::expected<Calculator, std::string> make_echo(std::optional<std::string_view> argument) {
    std::uint16_t product = 0xE012;
    // "--echo=" passes an empty text, not nullopt, and is refused as a bad product id.
    if (argument) {
        const auto parsed = product_id(*argument);
        if (!parsed) return std::unexpected(parsed.error());
        product = *parsed;
    }
    return Calculator{echo_config(product), make_echo_model()};
}

std::expected<Calculator, std::string> make_nspire(nspire::Config config) {
    auto device = nspire::make_device(std::move(config));
    // The handle shares its state with the model, so the documents stay after the handle is gone.
    nspire::add_sample_documents(device.calculator);
    return Calculator{device.usb, std::move(device.model)};
}

constexpr ModelOption kModels[] = {
    {"echo", "PRODUCT", "a bulk echo device (OUT 0x01 comes back on IN 0x81), product id PRODUCT or 0xE012",
     make_echo},
    {"nspire-cx", "", "a TI-Nspire CX (0xE012) with a few documents",
     [](auto) { return make_nspire(nspire::cx_config()); }},
    {"nspire-cx2", "", "a TI-Nspire CX II (0xE022) with a few documents",
     [](auto) { return make_nspire(nspire::cx2_config()); }},
};

}  // namespace

std::span<const ModelOption> model_options() { return kModels; }

}  // namespace calcsim::runner
