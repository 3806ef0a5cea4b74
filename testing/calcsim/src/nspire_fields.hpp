/*
 * Builds and parses payloads one field after another. The writer appends to a buffer that the
 * caller owns and returns itself, so calls can be chained; the reader walks over a span and
 * remembers its position. Once a read fails the reader stays failed, so a caller may read several
 * fields and check afterwards. The order of calls is the payload's layout on both sides.
 */
#pragma once
// Big-endian fields and the two text forms of TI-Nspire payloads: a padded
// text (at least 8 bytes, zero-filled, then a zero) and a plain zero-ended one.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "calcsim/testbed.hpp"

namespace calcsim::nspire {

inline constexpr std::size_t kPaddedTextMinimum = 8;

// Holds a reference to the buffer, which must outlive the writer.
class FieldWriter {
public:
    explicit FieldWriter(Bytes& out) : out_(out) {}

    FieldWriter& u8(std::uint8_t v) {
        out_.push_back(v);
        return *this;
    }
    FieldWriter& u16(std::uint16_t v) { return big_endian(v, 2); }
    FieldWriter& u32(std::uint32_t v) { return big_endian(v, 4); }
    FieldWriter& u64(std::uint64_t v) { return big_endian(v, 8); }
    FieldWriter& zeros(std::size_t n) {
        out_.insert(out_.end(), n, 0);
        return *this;
    }
    FieldWriter& text(std::string_view s) {
        out_.insert(out_.end(), s.begin(), s.end());
        return u8(0);
    }
    // A four-letter name takes 9 bytes: 4 letters, 4 zeros and the closing zero. A ten-letter name
    // takes 11.
    FieldWriter& padded_text(std::string_view s) {
        out_.insert(out_.end(), s.begin(), s.end());
        if (s.size() < kPaddedTextMinimum) zeros(kPaddedTextMinimum - s.size());
        return u8(0);
    }
    // Exactly `width` bytes: the text cut or zero-filled.
    FieldWriter& fixed_text(std::string_view s, std::size_t width) {
        const auto n = std::min(s.size(), width);
        out_.insert(out_.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
        // Text that fills the width gets no closing zero.
        return zeros(width - n);
    }

private:
    FieldWriter& big_endian(std::uint64_t v, int width) {
        // Shifts from the highest byte down, and the cast keeps the low 8 bits: u16(0x1234)
        // appends 12 34.
        for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
        return *this;
    }
    Bytes& out_;
};

// Reads fields in order; a field that isn't there gives none, and so does
// every later one.
class FieldReader {
public:
    // The bytes aren't copied, so they must stay alive while the reader is in use.
    explicit FieldReader(std::span<const std::uint8_t> data) : data_(data) {}

    std::optional<std::uint8_t> u8() {
        auto v = big_endian(1);
        if (!v) return std::nullopt;
        return static_cast<std::uint8_t>(*v);
    }
    std::optional<std::uint16_t> u16() {
        auto v = big_endian(2);
        if (!v) return std::nullopt;
        return static_cast<std::uint16_t>(*v);
    }
    std::optional<std::uint32_t> u32() {
        auto v = big_endian(4);
        if (!v) return std::nullopt;
        return static_cast<std::uint32_t>(*v);
    }
    std::optional<std::string> padded_text() {
        auto s = until_zero();
        if (!s) return std::nullopt;
        // Works out the same width as the writer: "abc" uses up 9 bytes. If the zero is found but
        // the padding is cut short, the read fails.
        const auto width = std::max(s->size(), kPaddedTextMinimum) + 1;
        if (data_.size() - pos_ < width) return fail();
        pos_ += width;
        return s;
    }

private:
    std::optional<std::uint64_t> big_endian(std::size_t width) {
        // The position moves only after this check, so it never passes the end and the subtraction
        // can't wrap around.
        if (failed_ || data_.size() - pos_ < width) {
            failed_ = true;
            return std::nullopt;
        }
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < width; ++i) v = (v << 8) | data_[pos_ + i];
        pos_ += width;
        return v;
    }
    std::optional<std::string> until_zero() {
        // Looks for the zero without moving the position; padded_text() does that once it knows
        // the full width.
        if (failed_) return std::nullopt;
        const auto rest = data_.subspan(pos_);
        const auto zero = std::find(rest.begin(), rest.end(), std::uint8_t{0});
        if (zero == rest.end()) return fail();
        return std::string(rest.begin(), zero);
    }
    std::optional<std::string> fail() {
        failed_ = true;
        return std::nullopt;
    }

    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

}  // namespace calcsim::nspire
