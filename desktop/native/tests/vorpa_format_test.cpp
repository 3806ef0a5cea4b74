// Packing and unpacking payloads by format letters.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vorpa/vorpa.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds into an area of `capacity` (filled with 0xEE to show untouched bytes).
template <class... Values>
std::pair<int, Bytes> build(const char* format, std::size_t capacity, Values... values) {
    // The area stays at full capacity on a refusal and shrinks to the reported length only on
    // success, so an equality check on the bytes covers the length too.
    Bytes area(capacity, 0xEE);
    // Starts at a length no case could give. A success that left it unset would resize the area to
    // 9999 bytes and fail the comparison.
    std::size_t length = 9999;
    // The values go on with the types the caller gave them. That is why "w" and "l" fields are
    // written with an explicit std::uint32_t or std::uint64_t, while plain ints serve "b" and "h".
    const int rc = vorpa_data_build(format, area.data(), area.size(), &length, values...);
    if (rc == VORPA_OK) area.resize(length);
    return {rc, area};
}

// The widths add up letter by letter. "s" takes nine bytes, or the text plus its zero when that is
// longer, so "hs0" with "/a" gives 2 + 9 + 1 = 12 bytes and "hss0" gives 2 + 9 + 9 + 1 = 21. "S"
// takes just the text and one zero.
TEST(VorpaDataBuild, PacksEveryLetter) {
    const struct {
        const char* what;
        std::pair<int, Bytes> built;
        Bytes bytes;
    } cases[] = {
        {"b", build("b", 10, 0x7F), {0x7F}},
        {"h big-endian", build("h", 10, 0x2001), {0x20, 0x01}},
        {"w big-endian", build("w", 10, std::uint32_t{0x01020304}), {1, 2, 3, 4}},
        {"l big-endian", build("l", 10, std::uint64_t{0x0102030405060708}), {1, 2, 3, 4, 5, 6, 7, 8}},
        {"S text and zero", build("S", 10, "ab"), {'a', 'b', 0}},
        {"S empty", build("S", 10, ""), {0}},
        {"s padded to nine", build("s", 10, "ab"), {'a', 'b', 0, 0, 0, 0, 0, 0, 0}},
        {"s of eight", build("s", 20, "abcdefgh"), {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0}},
        {"s of nine", build("s", 10, "abcdefghi"), {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 0}},
        {"0", build("0", 10), {0}},
        {"path request", build("hs0", 254, 0x2001, "/a"), {0x20, 0x01, '/', 'a', 0, 0, 0, 0, 0, 0, 0, 0}},
        {"size request", build("bw", 254, 0x03, std::uint32_t{0x00012345}), {0x03, 0x00, 0x01, 0x23, 0x45}},
        {"two texts", build("hss0", 254, 0x0C01, "/x", "/y"),
         {0x0C, 0x01, '/', 'x', 0, 0, 0, 0, 0, 0, 0, '/', 'y', 0, 0, 0, 0, 0, 0, 0, 0}},
        {"empty format", build("", 10), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.built.first, VORPA_OK);
        EXPECT_EQ(c.built.second, c.bytes);
    }
}

// A letter is refused when some room is left but too little for it: in "bh" with two bytes, "b"
// takes one and "h" finds only one. "s" asks for ten bytes of room even when it will write nine,
// so "ab" fails in 9 although it packs in 10.
TEST(VorpaDataBuild, RefusesWhatDoesNotFit) {
    const struct {
        const char* what;
        // Only the code is kept, so nothing here fixes what the area holds after a refusal.
        int rc;
    } cases[] = {
        {"h in 1", build("bh", 2, 1, 2).first},
        {"w in 3", build("w", 3, std::uint32_t{1}).first},
        {"l in 7", build("l", 7, std::uint64_t{1}).first},
        {"S without room for its zero", build("S", 2, "ab").first},
        {"s of nine in 9", build("s", 9, "abcdefghi").first},
        {"s of two in 9: s wants ten", build("s", 9, "ab").first},
        {"s as long as the room", build("s", 12, "abcdefghijkl").first},
        {"unknown letter", build("x", 10).first},
        {"unknown letter after others", build("bq", 10, 1).first},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.rc, VORPA_ERR_INVALID);
    }
}

// The walk over the format ends at a full area, before the next letter is looked at. Success
// therefore does not prove that all letters were packed; a caller who needs that must compare the
// length, which is 2 here.
TEST(VorpaDataBuild, StopsWithSuccessOnceTheAreaIsUsedUp) {
    // Two bytes of room: "h" fills it; the "w" and the unknown "x" are never reached.
    const auto [rc, bytes] = build("hwx", 2, 0xABCD, std::uint32_t{5});
    EXPECT_EQ(rc, VORPA_OK);
    EXPECT_EQ(bytes, (Bytes{0xAB, 0xCD}));
}

TEST(VorpaDataBuild, LengthOutIsOptional) {
    std::uint8_t area[4];
    EXPECT_EQ(vorpa_data_build("h", area, sizeof area, nullptr, 0x0102), VORPA_OK);
    // The high byte of 0x0102 comes first.
    EXPECT_EQ(area[0], 1);
}

TEST(VorpaDataScan, UnpacksEveryLetter) {
    // The offsets follow from the widths: "b" at 0, "h" at 1, "w" at 3, "l" at 7, "S" at 15, "s"
    // at 18 and "0" at 27, the last of 28 bytes.
    const Bytes area{0x7F, 0x20, 0x01, 1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7, 8, 'a', 'b', 0,
                     'c', 'd', 0, 0, 0, 0, 0, 0, 0, 0};
    std::uint8_t b = 0;
    std::uint16_t h = 0;
    std::uint32_t w = 0;
    std::uint64_t l = 0;
    // Text outputs receive a pointer and no copy, so they are valid only as long as the scanned
    // area is.
    const char* big_s = nullptr;
    const char* small_s = nullptr;
    ASSERT_EQ(vorpa_data_scan("bhwlSs0", area.data(), area.size(), &b, &h, &w, &l, &big_s, &small_s), VORPA_OK);
    EXPECT_EQ(b, 0x7F);
    EXPECT_EQ(h, 0x2001);
    EXPECT_EQ(w, 0x01020304u);
    EXPECT_EQ(l, 0x0102030405060708u);
    EXPECT_STREQ(big_s, "ab");
    EXPECT_EQ(big_s, reinterpret_cast<const char*>(area.data() + 15));  // points into the area
    EXPECT_STREQ(small_s, "cd");
    // "s" took nine bytes, so the "0" read the last byte.
}

// A null output still moves the position on by the width of its letter. "b" passes 0x11, the first
// "h" passes 0x22 0x33, and the second "h" reads 0x44 0x55.
TEST(VorpaDataScan, NullOutputsSkipTheirFields) {
    const Bytes area{0x11, 0x22, 0x33, 0x44, 0x55};
    std::uint16_t h = 0;
    ASSERT_EQ(vorpa_data_scan("bhh", area.data(), area.size(), nullptr, nullptr, &h), VORPA_OK);
    EXPECT_EQ(h, 0x4455);
}

// Nine letters and their zero take ten bytes, so "b" reads index 10. With a fixed width of nine it
// would read the zero at index 9 instead of 0x42.
TEST(VorpaDataScan, ATextOfNineOrMoreTakesItsLengthPlusOne) {
    const Bytes area{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 0, 0x42};
    const char* text = nullptr;
    std::uint8_t after = 0;
    ASSERT_EQ(vorpa_data_scan("sb", area.data(), area.size(), &text, &after), VORPA_OK);
    EXPECT_STREQ(text, "abcdefghi");
    EXPECT_EQ(after, 0x42);
}

TEST(VorpaDataScan, RefusesWhatIsNotThere) {
    // "h" takes the first two bytes, which leaves the 0x05 for "0" to refuse.
    const Bytes third_is_5{0x00, 0x01, 0x05, 0x00};
    const Bytes no_zero{'a', 'b', 'c'};
    // Three bytes are too few for "w" or "l"; for "hh" they hold one whole number and leave a
    // single byte over.
    const Bytes short_number{0x01, 0x02, 0x03};
    const char* text = nullptr;
    const struct {
        const char* what;
        int rc;
    } cases[] = {
        {"0 over a non-zero byte", vorpa_data_scan("h0", third_is_5.data(), third_is_5.size(), nullptr)},
        {"S without a zero byte", vorpa_data_scan("S", no_zero.data(), no_zero.size(), &text)},
        {"s without a zero byte", vorpa_data_scan("s", no_zero.data(), no_zero.size(), &text)},
        {"h with one byte left", vorpa_data_scan("hh", short_number.data(), short_number.size(), nullptr, nullptr)},
        {"w with three bytes", vorpa_data_scan("w", short_number.data(), short_number.size(), nullptr)},
        {"l with three bytes", vorpa_data_scan("l", short_number.data(), short_number.size(), nullptr)},
        {"unknown letter", vorpa_data_scan("z", short_number.data(), short_number.size())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.rc, VORPA_ERR_INVALID);
    }
}

TEST(VorpaDataScan, StopsWithSuccessOnceTheAreaIsUsedUp) {
    const Bytes area{0xAB, 0xCD};
    std::uint16_t h = 0;
    // A recognisable start value, so that a "w" which wrote anything would show. The "z" would be
    // refused as unknown if the scan reached it.
    std::uint32_t untouched = 0x12345678;
    ASSERT_EQ(vorpa_data_scan("hwz", area.data(), area.size(), &h, &untouched), VORPA_OK);
    EXPECT_EQ(h, 0xABCD);
    EXPECT_EQ(untouched, 0x12345678u);
    // A short "s" text padded past the end also uses the area up.
    const Bytes short_text{'a', 0, 0};
    const char* text = nullptr;
    std::uint8_t b = 0x99;
    // Here "s" needs only a zero byte inside the area, not its full nine bytes: three bytes are
    // enough for "a". Its width then runs past the end, the scan stops with success, and "b" keeps
    // 0x99. Building is stricter and refuses such a short room.
    ASSERT_EQ(vorpa_data_scan("sb", short_text.data(), short_text.size(), &text, &b), VORPA_OK);
    EXPECT_STREQ(text, "a");
    EXPECT_EQ(b, 0x99);
}

}  // namespace
