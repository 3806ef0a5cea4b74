#include "text/utf8.hpp"

#include <gtest/gtest.h>

namespace tessarel::text {
namespace {

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpart) {
    struct Case {
        std::string_view bytes;
        std::string_view text;
    };
    const Case cases[] = {
        {"plain.tns", "plain.tns"},
        {"\xE2\x82\xAC \xF0\x9F\x98\x80 \xC3\xA9", "\xE2\x82\xAC \xF0\x9F\x98\x80 \xC3\xA9"},
        {"a\xFF" "b", "a\uFFFDb"},
        {"\xE2\x82" "x", "\uFFFDx"},            // truncated sequence: one replacement
        {"\xE2\x82", "\uFFFD"},                 // truncated at the end
        {"\xC0\xAF", "\uFFFD\uFFFD"},           // overlong form
        {"\xE0\x80\x80", "\uFFFD\uFFFD\uFFFD"},  // overlong three-byte form
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\x80\x80", "\uFFFD\uFFFD"},           // lone continuation bytes
    };
    for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.bytes), c.text) << testing::PrintToString(c.bytes);
}

}  // namespace
}  // namespace tessarel::text
