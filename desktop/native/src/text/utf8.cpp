/*
 * Turns arbitrary bytes into valid UTF-8 and encodes single code points. The decoder copies ASCII
 * directly, asks a lead-byte table what may follow any other byte, and then either copies the
 * whole sequence or writes one replacement character for the part that was consumed. The encoder
 * works on its own and checks nothing, so its caller keeps to the range the header gives.
 */
#include "text/utf8.hpp"

namespace tessarel::text {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// How many continuation bytes a lead byte wants, and the range its first
// continuation byte must fall in (which excludes overlong forms, surrogates
// and code points above U+10FFFF). Zero continuations: not a lead byte.
struct Lead {
    std::size_t continuations;
    unsigned char first_low, first_high;
};

// The special cases E0 and ED must be tested before the E1 to EF range, which would otherwise take
// ED and let surrogates through. C0, C1, F5 and above, and stray continuation bytes fall to the
// last line.
Lead lead_of(unsigned char byte) {
    if (byte >= 0xC2 && byte <= 0xDF) return {1, 0x80, 0xBF};
    if (byte == 0xE0) return {2, 0xA0, 0xBF};
    if (byte == 0xED) return {2, 0x80, 0x9F};
    if (byte >= 0xE1 && byte <= 0xEF) return {2, 0x80, 0xBF};
    if (byte == 0xF0) return {3, 0x90, 0xBF};
    if (byte >= 0xF1 && byte <= 0xF3) return {3, 0x80, 0xBF};
    if (byte == 0xF4) return {3, 0x80, 0x8F};
    return {0, 0, 0};
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const auto byte = static_cast<unsigned char>(bytes[at]);
        if (byte < 0x80) {
            text += bytes[at++];
            continue;
        }
        const Lead lead = lead_of(byte);
        // Counts the bytes accepted so far, the lead included. It starts at 1, so even a useless
        // byte moves the loop forward.
        std::size_t valid = 1;
        // Stops at the first byte that does not fit, without consuming it. E2 82 41 ends with
        // valid at 2: one replacement covers E2 82, and 41 is then read afresh as "A".
        for (; lead.continuations > 0 && valid <= lead.continuations && at + valid < bytes.size(); ++valid) {
            const auto next = static_cast<unsigned char>(bytes[at + valid]);
            const unsigned char low = valid == 1 ? lead.first_low : 0x80;
            const unsigned char high = valid == 1 ? lead.first_high : 0xBF;
            if (next < low || next > high) break;
        }
        if (lead.continuations > 0 && valid == lead.continuations + 1)
            text.append(bytes.substr(at, valid));
        else
            text += replacement;
        at += valid;
    }
    return text;
}

// Picks the shortest form, then puts six bits in each continuation byte. U+20AC takes the third
// branch: E2 from the top four bits, then 82 and AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace tessarel::text
