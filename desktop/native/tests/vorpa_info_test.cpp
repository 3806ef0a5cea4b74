// The device information and folder listings as the wrapper hands them on,
// and their JSON forms.
#include "vorpa/dir_list.hpp"
#include "vorpa/info.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>

namespace {

using nlohmann::json;

// Taking the array by reference gives the field's size at compile time. The text must not be
// longer than the field, as nothing checks it, and a text of exactly N bytes leaves no closing
// zero. Clearing first matters when a field is set twice, since a shorter text would otherwise
// keep the tail of the longer one.
template <std::size_t N>
void set_text(char (&field)[N], const char* text) {
    std::memset(field, 0, N);
    std::memcpy(field, text, std::strlen(text));
}

vorpa_devinfo sample_raw() {
    vorpa_devinfo raw{};
    raw.free_storage = 1000;
    raw.total_storage = 2000;
    raw.free_ram = 30;
    raw.total_ram = 40;
    // The raw minor number carries two parts: 53 becomes minor 5 and patch 3. Below, 0 gives 0 and
    // 0, and 255 gives 25 and 5, which shows that the split is by tens and not by digits.
    raw.version = {5, 53, 0x1234};
    raw.boot1_version = {4, 0, 7};
    raw.boot2_version = {6, 255, 9};
    raw.hw_type = 0x1F;
    raw.battery = 0xF1;
    // Neither 0 nor 1, to show that a non-zero value counts as charging.
    raw.is_charging = 3;
    raw.clock_speed = 150;
    raw.lcd = {320, 240, 16, 1};
    set_text(raw.file_extension, ".tns");
    set_text(raw.os_extension, ".tco");
    set_text(raw.name, "Nspire");
    set_text(raw.id, "1234-ABCD");
    raw.run_level = 2;
    return raw;
}

TEST(VorpaInfo, FromRawSplitsMinorVersionsAndLooksUpCodes) {
    const vorpa::Info info = vorpa::device_info_from_raw(sample_raw());
    EXPECT_EQ(info.free_storage, 1000u);
    EXPECT_EQ(info.total_ram, 40u);
    EXPECT_EQ(info.version, (vorpa::Version{5, 5, 3, 0x1234}));
    EXPECT_EQ(info.boot1_version, (vorpa::Version{4, 0, 0, 7}));
    EXPECT_EQ(info.boot2_version, (vorpa::Version{6, 25, 5, 9}));
    EXPECT_EQ(info.hw_type.kind, vorpa::HardwareType::Kind::NonCasCx);
    EXPECT_EQ(info.battery.kind, vorpa::Battery::Kind::Low);
    EXPECT_EQ(info.run_level.kind, vorpa::RunLevel::Kind::Os);
    EXPECT_TRUE(info.is_charging);
    EXPECT_EQ(info.lcd, (vorpa::Lcd{320, 240, 16, 1}));
    EXPECT_EQ(info.name, "Nspire");
    EXPECT_EQ(info.id, "1234-ABCD");
    EXPECT_EQ(info.os_extension, ".tco");
    EXPECT_EQ(info.file_extension, ".tns");
}

// A known code becomes a plain string, and an unknown one an object that holds its number, so 0x12
// gives {"Unknown": 18}. The lookup sees the whole code before it is cut: 0x10E ends in 0x0E, the
// code of "Cas", yet comes out as unknown 14. Readers of the JSON must accept both shapes.
TEST(VorpaInfo, CodedEnumerationsAsJson) {
    const struct {
        json value;
        json expected;
    } cases[] = {
        {vorpa::HardwareType::from_code(0x0E), "Cas"},
        {vorpa::HardwareType::from_code(0x1E), "NonCas"},
        {vorpa::HardwareType::from_code(0x0F), "CasCx"},
        {vorpa::HardwareType::from_code(0x1F), "NonCasCx"},
        {vorpa::HardwareType::from_code(0x12), {{"Unknown", 18}}},
        {vorpa::HardwareType::from_code(0x10E), {{"Unknown", 14}}},  // only the low 8 bits travel
        {vorpa::RunLevel::from_code(1), "Recovery"},
        {vorpa::RunLevel::from_code(2), "Os"},
        {vorpa::RunLevel::from_code(3), {{"Unknown", 3}}},
        {vorpa::Battery::from_code(0x00), "Powered"},
        {vorpa::Battery::from_code(0xF1), "Low"},
        {vorpa::Battery::from_code(0x7F), "Ok"},
        {vorpa::Battery::from_code(0x80), {{"Unknown", 128}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.dump());
        EXPECT_EQ(c.value, c.expected);
    }
}

// Each stray byte here turns into U+FFFD, which is EF BF BD in UTF-8, while the valid text around
// it stays. This keeps the texts fit for JSON, as nlohmann's dump throws on invalid UTF-8 by
// default.
TEST(VorpaInfo, TextsThatAreNotUtf8GetReplacementCharacters) {
    vorpa_devinfo raw = sample_raw();
    // The literal is split because a hex escape takes in all hex digits that follow, and "c" and
    // "d" are hex digits.
    set_text(raw.name, "ab\xFF" "cd");
    set_text(raw.os_extension, "\xC3");  // a lead byte cut short
    // A field filled to its end without a zero byte is taken whole.
    std::memset(raw.id, 'x', sizeof raw.id);
    const vorpa::Info info = vorpa::device_info_from_raw(raw);
    EXPECT_EQ(info.name, "ab\xEF\xBF\xBD" "cd");
    EXPECT_EQ(info.os_extension, "\xEF\xBF\xBD");
    // The id field has 28 bytes, all filled, so reading has to stop at the field's size and not at
    // a zero byte.
    EXPECT_EQ(info.id, std::string(28, 'x'));
}

TEST(VorpaInfo, JsonHasEveryFieldWithSortedKeys) {
    const json value = vorpa::device_info_from_raw(sample_raw());
    // The exact text can be compared because nlohmann::json keeps object keys sorted by default
    // and dump() without arguments adds no spaces. The build number 0x1234 appears as decimal
    // 4660.
    EXPECT_EQ(value.dump(),
              R"({"battery":"Low","boot1_version":{"build":7,"major":4,"minor":0,"patch":0},)"
              R"("boot2_version":{"build":9,"major":6,"minor":25,"patch":5},"clock_speed":150,)"
              R"("file_extension":".tns","free_ram":30,"free_storage":1000,"hw_type":"NonCasCx",)"
              R"("id":"1234-ABCD","is_charging":true,"lcd":{"bpp":16,"height":240,"sample_mode":1,"width":320},)"
              R"("name":"Nspire","os_extension":".tco","run_level":"Os","total_ram":40,"total_storage":2000,)"
              R"("version":{"build":4660,"major":5,"minor":5,"patch":3}})");
}

// A listing as the C core allocates it.
vorpa::DirList listing(std::initializer_list<vorpa_dir_item> items) {
    // Header and items share one block, with the items straight after the header. The zeroed
    // memory also starts count at 0, which the loop below relies on.
    auto* list = static_cast<vorpa_dir_list*>(std::calloc(1, sizeof(vorpa_dir_list) + items.size() * sizeof(vorpa_dir_item)));
    // count serves as the next free index and ends up as the number of items.
    for (const auto& item : items) list->items[list->count++] = item;
    // The list is handed over to the DirList; nothing in this helper frees it.
    return vorpa::DirList(list);
}

vorpa_dir_item item(const char* name, std::int32_t type, std::uint64_t size, std::uint64_t date) {
    vorpa_dir_item entry{};
    set_text(entry.name, name);
    entry.type = type;
    entry.size = size;
    entry.date = date;
    return entry;
}

// Only type 1 makes a folder. Any other value tested, such as 7, counts as a file, and the entry
// is kept and not dropped, so positions in the result match those in the listing.
TEST(VorpaDirList, FileInfosKeepTheOrderAndTellFoldersApart) {
    const auto list = listing({
        item("abc", 1, 0, 1700000000),
        item("doc.tns", 0, 512, 1600000000),
        item("odd", 7, 3, 1),  // a type the calculator should not send: a file
        item("bad\xFFname", 0, 1, 2),
    });
    const auto infos = vorpa::collect_file_infos(list);
    ASSERT_EQ(infos.size(), 4u);
    // Mind the order: FileInfo takes the date before the size, while item() takes the size before
    // the date.
    EXPECT_EQ(infos[0], (vorpa::FileInfo{"abc", true, 1700000000, 0}));
    EXPECT_EQ(infos[1], (vorpa::FileInfo{"doc.tns", false, 1600000000, 512}));
    EXPECT_EQ(infos[2], (vorpa::FileInfo{"odd", false, 1, 3}));
    EXPECT_EQ(infos[3].path, "bad\xEF\xBF\xBDname");
    EXPECT_EQ(vorpa::entry_type_from_raw(list.entries()[2]), vorpa::EntryType::File);
}

// A DirList around a null pointer reads as an empty listing, just like one with a count of 0, so
// callers need no check of their own.
TEST(VorpaDirList, EmptyListings) {
    EXPECT_TRUE(vorpa::collect_file_infos(listing({})).empty());
    EXPECT_TRUE(vorpa::collect_file_infos(vorpa::DirList(nullptr)).empty());
}

// The folder flag is spelled "isDir", unlike the underscore keys of the device information.
TEST(VorpaDirList, FileInfoJsonKeysAreSorted) {
    const json value = vorpa::FileInfo{"abc", true, 12, 34};
    EXPECT_EQ(value.dump(), R"({"date":12,"isDir":true,"path":"abc","size":34})");
}

}  // namespace
