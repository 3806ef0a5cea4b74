// The services' handling of replies no well-behaved calculator sends: short,
// empty or odd ones, scripted packet by packet on a CX II.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/vorpa_scripted_cx2.hpp"
#include "vorpa/dir_list.hpp"

namespace {

using namespace tessarel::testing::cx2;

// A packet from the calculator's file or information service to the host.
Bytes reply_packet(std::uint16_t host_sid, std::uint16_t service, const Bytes& payload) {
    // The zeroed packet leaves the fields not set below at 0, and vorpa_wire_finish returns how
    // many bytes of it to send. data_size is one byte, so a payload must stay within 255 bytes;
    // the longest one here has 254.
    vorpa_packet packet;
    std::memset(&packet, 0, sizeof packet);
    packet.src_addr = 0x6401;
    packet.src_sid = service;
    packet.dst_addr = 0x6400;
    packet.dst_sid = host_sid;
    packet.data_size = static_cast<std::uint8_t>(payload.size());
    // An empty payload may have a null data(), which memcpy must not be given even for zero bytes.
    if (!payload.empty()) std::memcpy(packet.data, payload.data(), payload.size());
    const std::size_t length = vorpa_wire_finish(&packet);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&packet);
    return Bytes(bytes, bytes + length);
}

class ScriptedReplies : public ::testing::Test, protected ScriptedCx2 {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test talks to a
    // calculator that did not open.
    void SetUp() override { ASSERT_TRUE(open()); }

    // Acknowledges every frame; after the n-th request (the service close
    // excepted) sends the n-th list of payloads.
    void answer_with(std::uint16_t service, std::vector<std::vector<Bytes>> replies) {
        // Both the lists and the position sit behind shared pointers, so that the copying lambda
        // can advance the position and every copy of it sees the same one.
        auto remaining = std::make_shared<std::vector<std::vector<Bytes>>>(std::move(replies));
        auto next = std::make_shared<std::size_t>(0);
        script->set_reaction([=](Script& s, const Bytes& sent, int) {
            // Frames too short for a 12-byte frame header and a 16-byte packet header, or with the
            // top bit of byte 1 set, get neither an acknowledgement nor a reply.
            if (sent.size() < 12 + 16 || (sent[1] & 0x80)) return;
            s.push(ack_for(seq_of(sent)));
            const std::uint16_t src_sid = vorpa_get16(sent.data() + 12 + 4);
            // A request beyond the last list is still acknowledged but gets no reply.
            if (src_sid == VORPA_SID_CLOSE || *next >= remaining->size()) return;
            // The position moves once per request, so all payloads of one list answer the same
            // request, addressed to the port it came from.
            for (const auto& payload : (*remaining)[(*next)++])
                s.push(frame(4, reply_packet(src_sid, service, payload), 0x00));
        });
    }
};

void ignore_progress(size_t, void*) {}

TEST_F(ScriptedReplies, DeviceInformationPastAShortReplyIsZero) {
    // Forty bytes end inside the two-byte build number: index 39 supplies 0x12 and the missing
    // index 40 counts as 0, which gives 0x1200.
    Bytes first(40, 0);
    first[8] = 0x99;   // free storage, low byte
    first[33] = 0x7F;  // battery
    first[37] = 6;     // OS major
    first[38] = 21;    // OS minor
    first[39] = 0x12;  // OS build, high byte; the low byte is past the reply
    answer_with(VORPA_SID_DEVICE_INFO, {{first}, {{0x02, 'C', 'a', 'l', 'c', 0}}, {{0x03, '.', 't', 'n', 's', 0, '.', 't', 'c', 'o', 0}}});
    vorpa_devinfo info{};
    ASSERT_EQ(vorpa_device_info(&h, &info), VORPA_OK);
    EXPECT_EQ(info.free_storage, 0x99u);
    EXPECT_EQ(info.battery, 0x7Fu);
    EXPECT_EQ(info.version.major, 6);
    EXPECT_EQ(info.version.minor, 21);
    EXPECT_EQ(info.version.build, 0x1200);
    EXPECT_EQ(info.hw_type, 0u);
    EXPECT_EQ(info.lcd.width, 0);
    EXPECT_EQ(info.run_level, 0u);
    EXPECT_STREQ(info.id, "");
    EXPECT_STREQ(info.name, "Calc");
    EXPECT_STREQ(info.file_extension, ".tns");
    EXPECT_STREQ(info.os_extension, ".tco");
}

TEST_F(ScriptedReplies, DeviceInformationTextsAreCutToTheirFields) {
    Bytes first(110, 0);
    // The ID takes the 27 bytes from 83 to 109 and has no terminator in the reply, yet must come
    // back whole and terminated.
    for (int i = 83; i < 110; ++i) first[static_cast<std::size_t>(i)] = 'A' + (i % 26);
    const std::string name_text = "\x02" + std::string(30, 'n') + std::string(1, '\0');
    const Bytes name(name_text.begin(), name_text.end());
    answer_with(VORPA_SID_DEVICE_INFO,
                {{first}, {name}, {{0x03, '.', 't', 'n', 's', 'x', 'x', 'x', 'x', 0, '.', 't', 'c', 'o', '2', 0}}});
    vorpa_devinfo info{};
    ASSERT_EQ(vorpa_device_info(&h, &info), VORPA_OK);
    EXPECT_EQ(std::string(info.id), std::string(first.begin() + 83, first.end()));
    // Of the 30 letters 19 remain, followed by the terminator.
    EXPECT_EQ(std::string(info.name), std::string(19, 'n'));
    // The eight characters of ".tnsxxxx" are cut to seven. The second extension is still found
    // after the terminator of the uncut first one.
    EXPECT_STREQ(info.file_extension, ".tnsxxx");
    EXPECT_STREQ(info.os_extension, ".tco2");
}

TEST_F(ScriptedReplies, AFirstExtensionThatFillsTheReplyLeavesTheSecondEmpty) {
    // The terminator is the last of the 253 bytes, so nothing is left to read a second extension
    // from.
    const std::string extensions = "\x03" + std::string(251, 'e') + std::string(1, '\0');
    answer_with(VORPA_SID_DEVICE_INFO,
                {{Bytes(110, 0)}, {{0x02, 'C', 0}}, {Bytes(extensions.begin(), extensions.end())}});
    vorpa_devinfo info{};
    ASSERT_EQ(vorpa_device_info(&h, &info), VORPA_OK);
    EXPECT_STREQ(info.file_extension, "eeeeeee");
    EXPECT_STREQ(info.os_extension, "");
}

TEST_F(ScriptedReplies, FileDataWithoutItsLeadByteIsABadPacket) {
    // The last byte announces a file of 10 bytes, matching the buffer, so only the empty data
    // reply can cause the error.
    const Bytes opened{0x03, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10};
    answer_with(VORPA_SID_FILE, {{opened}, {Bytes{}}});
    std::uint8_t buffer[10];
    EXPECT_EQ(vorpa_file_read(&h, "/f.tns", buffer, sizeof buffer, nullptr, ignore_progress, nullptr),
              VORPA_ERR_BAD_PACKET);
}

TEST_F(ScriptedReplies, FileReadRefusesANonZeroPaddingByte) {
    // Same open reply with a 1 at index 6. No data reply is scripted, so the refusal has to come
    // from this one.
    const Bytes opened{0x03, 0x01, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 10};
    answer_with(VORPA_SID_FILE, {{opened}});
    std::uint8_t buffer[10];
    EXPECT_EQ(vorpa_file_read(&h, "/f.tns", buffer, sizeof buffer, nullptr, ignore_progress, nullptr),
              VORPA_ERR_INVALID);
}

TEST_F(ScriptedReplies, AttributesWithANonZeroLastByteDoNotUnpack) {
    answer_with(VORPA_SID_FILE, {{{0x20, 0, 0, 0, 5, 0, 0, 0, 6, 0, 1}}});
    vorpa_dir_item item{};
    EXPECT_EQ(vorpa_attr(&h, "/f.tns", &item), VORPA_ERR_INVALID);
}

TEST_F(ScriptedReplies, ListingTakesOddTypesAsFilesAndCutsLongNames) {
    // 240 name bytes: the entry fills the 254-byte area to its last byte.
    const std::string long_name(240, 'x');
    const Bytes odd{0x00, 0x00, 0x00, 'o', 'd', 'd', 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 4, 5, 0};
    // The explicit length 11 keeps the embedded zeros, at which a plain C string would end. 3 +
    // 240 + 11 makes 254 bytes.
    const std::string named_text = std::string(3, '\0') + long_name + std::string("\0\0\0\0\1\0\0\0\2\1\0", 11);
    const Bytes named(named_text.begin(), named_text.end());
    answer_with(VORPA_SID_FILE, {{{0x0D, 0x00}}, {odd}, {named}, {{0xFF}}, {{0xFF, 0x00}}});
    vorpa_dir_list* raw = nullptr;
    ASSERT_EQ(vorpa_dirlist(&h, "/d", &raw), VORPA_OK);
    const vorpa::DirList list(raw);
    const auto infos = vorpa::collect_file_infos(list);
    ASSERT_EQ(infos.size(), 2u);
    // The entry carries 3 before 4, while FileInfo takes them the other way round. Type 5 is not a
    // directory here, though the raw list keeps it.
    EXPECT_EQ(infos[0], (vorpa::FileInfo{"odd", false, 4, 3}));
    EXPECT_EQ(list.entries()[0].type, 5);
    EXPECT_EQ(infos[1].path, std::string(239, 'x'));
    EXPECT_TRUE(infos[1].is_dir);
}

TEST_F(ScriptedReplies, OsSendTakesFourZeroAfterTheFirstChunkAndSkipsFfZeroReplies) {
    const Bytes image(2000, 0xAB);  // two chunks
    // The third list sends four replies after one request, so the FF 00 ones have to be passed
    // over to reach 0x64.
    answer_with(VORPA_SID_OS_INSTALL,
                {{{0x04}}, {{0x04, 0x00}}, {{0xFF, 0x00}, {0x00, 0x05}, {0xFF, 0x00}, {0x00, 0x64}}});
    EXPECT_EQ(vorpa_os_send(&h, image.data(), image.size(), ignore_progress, nullptr), VORPA_OK);
}

}  // namespace
