// The simulated TI-Nspire CX on plain USB, driven byte by byte through a fake
// port: connection start, packet checks, ACK/NACK, each service's replies.

#include <gtest/gtest.h>

#include <optional>

#include "calcsim/nspire.hpp"
#include "support/fake_port.hpp"
#include "support/nspire_host.hpp"

namespace calcsim::nspire {
namespace {

using calcsim::testing::FakePort;
using calcsim::testing::ModelThread;
using namespace calcsim::nspire::testing;

Bytes code_bytes(ReplyCode c) { return be16(static_cast<std::uint16_t>(c)); }

// Request payloads as the host builds them.
Bytes attr_request(std::string_view path) { return cat({be16(0x2001), padded(path), {0}}); }
// The other path requests start with a two-byte operation; opening a listing takes the single byte
// 0D. 0E then asks for the next entry, and 0F ends the listing.
Bytes list_request(std::string_view path) { return cat({{0x0D}, padded(path), {0}}); }
// Deleting a file (0901) takes a zero byte after the padded path, while creating (0A03) and
// removing (0B03) a folder take none, so the caller has to choose. Bytes{0} is one zero byte, not
// an empty buffer.
Bytes path_request(std::uint16_t op, std::string_view path, bool trailing_zero) {
    return cat({be16(op), padded(path), trailing_zero ? Bytes{0} : Bytes{}});
}
Bytes two_path_request(std::uint16_t op, std::string_view from, std::string_view to) {
    return cat({be16(op), padded(from), padded(to), {0}});
}
Bytes read_request(std::string_view path) { return cat({be16(0x0701), padded(path)}); }
Bytes write_request(std::string_view path, std::uint32_t size) {
    return cat({be16(0x0301), padded(path), be16(static_cast<std::uint16_t>(size >> 16)),
                be16(static_cast<std::uint16_t>(size))});
}
// The content is i * 7 + 3 modulo 256. The factor is odd, so values repeat only after 256 bytes
// and a chunk out of place shows: the second chunk, at byte 253, starts with 238 where the first
// starts with 3.
Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
}

// The calculator runs on its own thread while the test plays the host on the same fake port.
// thread_ is declared last so that it is destroyed first, while the device and port it uses still
// exist.
class PlainCalculator : public ::testing::Test {
protected:
    void start(Config config = cx_config(), bool open = true) {
        device_.emplace(make_device(std::move(config)));
        thread_.emplace(*device_->model, port_);
        if (open) host_.open();
    }
    Calculator& calculator() { return device_->calculator; }

    FakePort port_;
    PlainHost host_{port_};
    std::optional<Device> device_;
    std::optional<ModelThread> thread_;
};

// One greeting belongs to one connection: a second claim without a reset in between draws nothing,
// and after a reset the next claim is greeted again.
TEST_F(PlainCalculator, GreetsOnceWhenTheHostIsReadyAndAgainAfterAReset) {
    start(cx_config(), false);
    port_.host_claim(0);
    const auto greeting = host_.expect();
    EXPECT_EQ(greeting.header.src_sid, kAddressService);
    EXPECT_EQ(greeting.header.dst_sid, kAddressService);
    EXPECT_EQ(greeting.header.dst_addr, kHostAddress);
    port_.host_claim(0);
    EXPECT_TRUE(host_.quiet());
    port_.host_reset();
    port_.host_claim(0);
    EXPECT_TRUE(host_.expect().intact);
}

// The address packet that the host sends while opening is recorded but draws no ACK, unlike
// packets to the device info and file services.
TEST_F(PlainCalculator, TakesTheAddressPacketWithoutAnAck) {
    start();
    EXPECT_TRUE(host_.quiet());
    const auto packets = calculator().received_packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_TRUE(packets[0].intact);
    EXPECT_EQ(packets[0].header.src_sid, kAddressService);
    EXPECT_EQ(packets[0].header.seq, 1);
    EXPECT_EQ(packets[0].payload, (Bytes{0x64, 0x01, 0xFF, 0x00}));
}

// Each row is wrong in one way. Where the packet can still be recognised, a NACK names it; a wrong
// magic or fewer than the 16 header bytes draw no answer at all.
TEST_F(PlainCalculator, RefusesPacketsThatFailTheirChecks) {
    start();
    const auto good = encode(host_.packet(kDeviceInfoService, {0x01}));
    auto header_off = good;
    // Byte 15 is the last of the header, and byte 16 below is the first of the payload, so these
    // two changes hit the header check and the data check separately.
    header_off[15] = static_cast<std::uint8_t>(header_off[15] + 1);
    auto data_off = good;
    data_off[16] ^= 0x02;
    auto magic = good;
    magic[1] = 0xFE;
    auto wrong_address = host_.packet(kDeviceInfoService, {0x01});
    // Changed before encoding, so the sums fit and the destination address is the single reason
    // for the NACK.
    wrong_address.dst_addr = 0x6402;
    // 254 bytes is the most an ordinary packet holds, so 255 takes the big form, which the CX II
    // uses and plain USB refuses.
    const auto big = encode(host_.packet(kFileService, Bytes(255, 0x05)));
    enum class Answer { Nack, Nothing };
    const struct {
        const char* what;
        Bytes wire;
        Answer answer;
    } cases[] = {
        {"header sum off by one", header_off, Answer::Nack},
        {"data checksum wrong", data_off, Answer::Nack},
        {"addressed to another calculator", encode(wrong_address), Answer::Nack},
        {"a big packet on plain USB", big, Answer::Nack},
        {"magic 0x54FE", magic, Answer::Nothing},
        {"under 16 bytes", Bytes(good.begin(), good.begin() + 10), Answer::Nothing},
    };
    for (const auto& c : cases) {
        host_.send_raw(c.wire);
        if (c.answer == Answer::Nothing) {
            EXPECT_TRUE(host_.quiet()) << c.what;
            continue;
        }
        const auto nack = host_.expect();
        EXPECT_EQ(nack.header.src_sid, kNackSender) << c.what;
        EXPECT_EQ(nack.header.dst_sid, host_.host_sid()) << c.what;
        EXPECT_EQ(nack.header.ack_byte, kAckByte) << c.what;
        // A NACK repeats the refused packet's sequence number, byte 14, and carries its
        // destination service, bytes 8 and 9, as payload. With these the host can match it to what
        // it sent.
        EXPECT_EQ(nack.header.seq, c.wire[14]) << c.what;
        EXPECT_EQ(nack.payload, be16(static_cast<std::uint16_t>(c.wire[8] << 8 | c.wire[9]))) << c.what;
    }
    // Refused packets are recorded too, marked as not intact.
    EXPECT_FALSE(calculator().received_packets().back().intact);
}

// The ACK echoes the packet's sequence number and carries its destination service as two bytes of
// payload. Sequence number 0 is the special case: its ACK comes from another sender id.
TEST_F(PlainCalculator, AcksComeFromFfOrFeForSequenceZero) {
    start();
    for (const std::uint8_t seq : {0, 1, 200, 255}) {
        auto p = host_.packet(kDeviceInfoService, {0x02});
        p.seq = seq;
        host_.send(p);
        const auto ack = host_.expect();
        EXPECT_EQ(ack.header.src_sid, seq == 0 ? kAckSenderSeqZero : kAckSender);
        EXPECT_EQ(ack.header.src_addr, kCalculatorAddress);
        EXPECT_EQ(ack.header.dst_addr, kHostAddress);
        EXPECT_EQ(ack.header.dst_sid, host_.host_sid());
        EXPECT_EQ(ack.header.data_size, 2);
        EXPECT_EQ(ack.header.seq, seq);
        EXPECT_EQ(ack.payload, be16(kDeviceInfoService));
        host_.ack(host_.expect().header);
    }
}

// A close has kCloseSender as its source and the host's service id in its payload. The ACK must go
// to the id in the payload; sent back to the source, as for other packets, it would miss the
// host's service.
TEST_F(PlainCalculator, AcksTheServiceCloseToTheHostsServiceId) {
    start();
    host_.ask(kDeviceInfoService, {0x02});
    auto close = host_.packet(kDeviceInfoService, be16(host_.host_sid()));
    close.src_sid = kCloseSender;
    host_.send(close);
    const auto ack = host_.expect();
    EXPECT_EQ(ack.header.src_sid, kAckSender);
    EXPECT_EQ(ack.header.dst_sid, 0x8000);
    EXPECT_EQ(ack.payload, be16(kDeviceInfoService));
    EXPECT_TRUE(host_.quiet());
}

TEST_F(PlainCalculator, RefusesPacketsForUnknownServices) {
    start();
    host_.send(host_.packet(0x4321, {0x01}));
    const auto nack = host_.expect();
    EXPECT_EQ(nack.header.src_sid, kNackSender);
    EXPECT_EQ(nack.payload, be16(0x4321));
}

TEST_F(PlainCalculator, RepliesCarryTheirOwnSequenceNumbers) {
    start();
    std::vector<std::uint8_t> seqs;
    for (int i = 0; i < 3; ++i) {
        host_.send(host_.packet(kDeviceInfoService, {0x02}));
        // Takes the ACK off the line, so that the next expect() returns the reply itself.
        host_.expect();
        const auto reply = host_.expect();
        seqs.push_back(reply.header.seq);
        host_.ack(reply.header);
    }
    EXPECT_NE(seqs[0], seqs[1]);
    EXPECT_NE(seqs[1], seqs[2]);
}

TEST_F(PlainCalculator, DeviceInformation) {
    auto config = cx_config();
    auto& info = config.info;
    info.free_storage = 0x0102030405060708;
    info.total_storage = 0x1112131415161718;
    info.free_ram = 0x2122232425262728;
    info.total_ram = 0x3132333435363738;
    info.battery = 0xF1;
    info.charging = true;
    info.clock_speed = 0x84;
    // A version takes four bytes: major, minor * 10 + patch, then the build. 4.5.3 gives 4, 53 and
    // 3.25.5 gives 3, 255, which is the most that byte can hold.
    info.os = Version{.major = 4, .minor = 5, .patch = 3, .build = 0x0A0B};
    info.boot1 = Version{.major = 3, .minor = 25, .patch = 5, .build = 0x0102};
    info.boot2 = Version{.major = 5, .minor = 0, .patch = 0, .build = 0xFFFF};
    info.run_level = 0x0001;
    info.lcd = Lcd{.width = 0x0140, .height = 0x00F0, .bpp = 16, .sample_mode = 1};
    info.hw_type = 0x0F;
    info.id = "0123456789ABCDEF0123456789ABCDEF";  // only 27 bytes go out
    info.name = "A very long calculator name";
    info.file_extension = ".tns";
    info.os_extension = ".tcc2";
    start(config);

    const auto general = host_.ask(kDeviceInfoService, {0x01});
    // The last field checked starts at byte 83 and has 27 bytes, so the loop below needs 83 + 27 =
    // 110. The assertion keeps it from reading past a shorter reply.
    ASSERT_GE(general.size(), 110u);
    // Offsets count from the reply's first byte, which comes before the fields, so the first field
    // is at 1. Bytes 34, 49 to 52, 55 to 58 and 66 to 82 lie between the listed fields and aren't
    // checked.
    const struct {
        std::size_t at;
        Bytes bytes;
    } fields[] = {
        {1, {1, 2, 3, 4, 5, 6, 7, 8}},
        {9, {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18}},
        {17, {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28}},
        {25, {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38}},
        {33, {0xF1}},
        {35, {0x01, 0x84}},
        {37, {4, 53, 0x0A, 0x0B}},
        {41, {3, 255, 0x01, 0x02}},
        {45, {5, 0, 0xFF, 0xFF}},
        {53, {0x00, 0x01}},
        {59, {0x01, 0x40, 0x00, 0xF0, 16, 1}},
        {65, {0x0F}},
        {83, Bytes(info.id.begin(), info.id.begin() + 27)},
    };
    for (const auto& f : fields)
        EXPECT_EQ(Bytes(general.begin() + f.at, general.begin() + f.at + f.bytes.size()), f.bytes) << "byte " << f.at;

    const auto name = host_.ask(kDeviceInfoService, {0x02});
    EXPECT_EQ(Bytes(name.begin() + 1, name.end()), cat({Bytes(info.name.begin(), info.name.end()), {0}}));

    const auto extensions = host_.ask(kDeviceInfoService, {0x03});
    EXPECT_EQ(Bytes(extensions.begin() + 1, extensions.end()), (Bytes{'.', 't', 'n', 's', 0, '.', 't', 'c', 'c', '2', 0}));
    host_.close(kDeviceInfoService);
}

// A found entry gives 11 bytes: 20, the size and the date with four bytes each, 1 for a folder or
// 0 for a file, and a zero. 600 bytes show as 00 00 02 58, and a folder's size as 0. A missing
// path gives just the two-byte code.
TEST_F(PlainCalculator, Attributes) {
    start();
    calculator().add_file("/documents/a.tns", pattern(600), 0x11223344);
    calculator().add_folder("/documents/sub", 0x55667788);
    const struct {
        const char* path;
        Bytes reply;
    } cases[] = {
        {"/documents/a.tns", {0x20, 0, 0, 0x02, 0x58, 0x11, 0x22, 0x33, 0x44, 0, 0}},
        {"/documents/sub", {0x20, 0, 0, 0, 0, 0x55, 0x66, 0x77, 0x88, 1, 0}},
        {"/documents/missing.tns", code_bytes(ReplyCode::NotFound)},
    };
    for (const auto& c : cases) EXPECT_EQ(host_.ask(kFileService, attr_request(c.path)), c.reply) << c.path;
    host_.close(kFileService);
}

// The calculator keeps the listing's position between requests: each 0E returns the next entry,
// and an 0E after the last is answered with FF first. Entries come in name order, so the folder
// added second is listed before b.tns.
TEST_F(PlainCalculator, ListsAFolderEntryByEntry) {
    start();
    calculator().add_file("/docs/b.tns", pattern(300), 0x01020304);
    calculator().add_folder("/docs/a long folder name", 0x0A0B0C0D);
    // Neither this file nor the next may be listed: inside.tns lies one level deeper, and
    // /docs-other only shares its first characters with /docs.
    calculator().add_file("/docs/a long folder name/inside.tns", pattern(5));
    calculator().add_file("/docs-other/x.tns", pattern(5));

    EXPECT_EQ(host_.ask(kFileService, list_request("/docs")), code_bytes(ReplyCode::Done));
    // An entry is 10 00 00, the name, then size, date, folder flag and a zero as in the attributes
    // reply. The long name has a single zero after it.
    const auto first = host_.ask(kFileService, {0x0E});
    EXPECT_EQ(first, cat({{0x10, 0, 0}, Bytes{'a', ' ', 'l', 'o', 'n', 'g', ' ', 'f', 'o', 'l', 'd', 'e', 'r', ' ', 'n',
                                               'a', 'm', 'e', 0},
                          {0, 0, 0, 0, 0x0A, 0x0B, 0x0C, 0x0D, 1, 0}}));
    const auto second = host_.ask(kFileService, {0x0E});
    EXPECT_EQ(second, cat({{0x10, 0, 0}, padded("b.tns"), {0, 0, 0x01, 0x2C, 0x01, 0x02, 0x03, 0x04, 0, 0}}));
    const auto end = host_.ask(kFileService, {0x0E});
    ASSERT_FALSE(end.empty());
    EXPECT_EQ(end[0], 0xFF);
    EXPECT_EQ(host_.ask(kFileService, {0x0F}).size(), 2u);
    host_.close(kFileService);
}

// The requests don't end the listing before them, so a new 0D has to take its place. An empty
// folder opens like any other; that it has no entries shows only at the first 0E.
TEST_F(PlainCalculator, ListingStatus) {
    start();
    calculator().add_folder("/empty");
    calculator().add_file("/file.tns", pattern(3));
    const struct {
        const char* path;
        ReplyCode status;
    } cases[] = {
        {"/empty", ReplyCode::Done},
        {"/", ReplyCode::Done},
        {"/missing", ReplyCode::NotFound},
        {"/file.tns", ReplyCode::NotAFolder},
    };
    for (const auto& c : cases) EXPECT_EQ(host_.ask(kFileService, list_request(c.path)), code_bytes(c.status)) << c.path;
    // The empty folder's first entry request ends the listing.
    EXPECT_EQ(host_.ask(kFileService, list_request("/empty")), code_bytes(ReplyCode::Done));
    EXPECT_EQ(host_.ask(kFileService, {0x0E})[0], 0xFF);
}

TEST_F(PlainCalculator, SingleRequestOperations) {
    start();
    calculator().add_file("/d/a.tns", pattern(10));
    calculator().add_folder("/d/empty");
    calculator().add_file("/d/full/x.tns", pattern(4));
    // The name begins like /d/full, so a move of that folder that went by the bare prefix would
    // take this file along.
    calculator().add_file("/d/full-sibling.tns", pattern(4));
    // The rows share one file system and must stay in this order. a.tns is deleted after the rows
    // that use it as an obstacle, the second delete and the second copy rely on the first, and
    // "move folder" takes along the file moved in just before.
    const struct {
        const char* what;
        Bytes request;
        ReplyCode reply;
        const char* exists_after;  // a path that must then exist, or null
        const char* gone_after;    // a path that must then be gone, or null
    } cases[] = {
        {"mkdir", path_request(0x0A03, "/d/new", false), ReplyCode::Done, "/d/new", nullptr},
        {"mkdir existing", path_request(0x0A03, "/d/empty", false), ReplyCode::Exists, "/d/empty", nullptr},
        {"mkdir over a file", path_request(0x0A03, "/d/a.tns", false), ReplyCode::Exists, "/d/a.tns", nullptr},
        {"mkdir without parent", path_request(0x0A03, "/nope/new", false), ReplyCode::NotFound, nullptr, "/nope/new"},
        {"rmdir empty", path_request(0x0B03, "/d/empty", false), ReplyCode::Done, nullptr, "/d/empty"},
        {"rmdir non-empty", path_request(0x0B03, "/d/full", false), ReplyCode::NotEmpty, "/d/full/x.tns", nullptr},
        {"rmdir missing", path_request(0x0B03, "/d/missing", false), ReplyCode::NotFound, nullptr, nullptr},
        {"rmdir of a file", path_request(0x0B03, "/d/a.tns", false), ReplyCode::NotAFolder, "/d/a.tns", nullptr},
        {"delete file", path_request(0x0901, "/d/a.tns", true), ReplyCode::Done, nullptr, "/d/a.tns"},
        {"delete missing file", path_request(0x0901, "/d/a.tns", true), ReplyCode::NotFound, nullptr, nullptr},
        {"delete a folder as a file", path_request(0x0901, "/d/full", true), ReplyCode::IsAFolder, "/d/full", nullptr},
        {"copy", two_path_request(0x0C01, "/d/full/x.tns", "/d/copy.tns"), ReplyCode::Done, "/d/copy.tns",
         nullptr},
        {"copy onto a file", two_path_request(0x0C01, "/d/full/x.tns", "/d/copy.tns"), ReplyCode::Exists, nullptr,
         nullptr},
        {"copy a folder", two_path_request(0x0C01, "/d/full", "/d/full2"), ReplyCode::IsAFolder, nullptr, "/d/full2"},
        {"copy missing", two_path_request(0x0C01, "/d/none.tns", "/d/n.tns"), ReplyCode::NotFound, nullptr, "/d/n.tns"},
        {"move file", two_path_request(0x2101, "/d/copy.tns", "/d/full/moved.tns"), ReplyCode::Done,
         "/d/full/moved.tns", "/d/copy.tns"},
        {"move folder", two_path_request(0x2101, "/d/full", "/moved"), ReplyCode::Done, "/moved/x.tns", "/d/full"},
        {"move into itself", two_path_request(0x2101, "/moved", "/moved/in"), ReplyCode::BadRequest, "/moved",
         nullptr},
        {"move onto an entry", two_path_request(0x2101, "/moved", "/d/full-sibling.tns"), ReplyCode::Exists,
         "/moved", nullptr},
        {"move missing", two_path_request(0x2101, "/d/none.tns", "/d/n.tns"), ReplyCode::NotFound, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(host_.ask(kFileService, c.request), code_bytes(c.reply)) << c.what;
        const auto exists = [this](const char* p) { return calculator().file(p) || calculator().has_folder(p); };
        if (c.exists_after) {
            EXPECT_TRUE(exists(c.exists_after)) << c.what;
        }
        if (c.gone_after) {
            EXPECT_FALSE(exists(c.gone_after)) << c.what;
        }
    }
    EXPECT_TRUE(calculator().file("/d/full-sibling.tns"));
    // Follows one file through three rows: x.tns is copied to /d/copy.tns, moved to
    // /d/full/moved.tns and carried to /moved with its folder, and its four bytes are still the
    // same.
    EXPECT_EQ(calculator().file("/moved/moved.tns")->content, pattern(4));
}

// The configured code replaces the operation: it goes out unchanged, even a value such as 1234,
// and the last two checks show that neither the move nor the copy touched the files.
TEST_F(PlainCalculator, RefusesChosenRequestsWithTheirCode) {
    auto config = cx_config();
    config.faults.refusals = {{FileOp::Move, 0xFF0A}, {FileOp::Copy, 0x1234}, {FileOp::List, 0xFF0F}};
    start(config);
    calculator().add_file("/a.tns", pattern(3));
    EXPECT_EQ(host_.ask(kFileService, two_path_request(0x2101, "/a.tns", "/b.tns")), be16(0xFF0A));
    EXPECT_EQ(host_.ask(kFileService, two_path_request(0x0C01, "/a.tns", "/b.tns")), be16(0x1234));
    EXPECT_EQ(host_.ask(kFileService, list_request("/")), be16(0xFF0F));
    EXPECT_TRUE(calculator().file("/a.tns"));
    EXPECT_FALSE(calculator().file("/b.tns"));
}

// A chunk is 05 and up to 253 bytes of content, so 600 bytes come as 253 + 253 + 94 and the
// payloads measure 254, 254 and 95.
TEST_F(PlainCalculator, ReadsAFileInChunksOfOnePacketEach) {
    start();
    const auto content = pattern(600);
    calculator().add_file("/documents/a.tns", content);
    const auto reply = host_.ask(kFileService, read_request("/documents/a.tns"));
    EXPECT_EQ(reply, cat({be16(0x0301), Bytes(9, 0), {0, 0, 0x02, 0x58}}));

    host_.send(host_.packet(kFileService, {0x04}));
    host_.expect();  // its ACK
    Bytes received;
    std::vector<std::size_t> sizes;
    for (;;) {
        const auto chunk = host_.expect();
        ASSERT_FALSE(chunk.payload.empty());
        EXPECT_EQ(chunk.payload[0], 0x05);
        sizes.push_back(chunk.payload.size());
        received.insert(received.end(), chunk.payload.begin() + 1, chunk.payload.end());
        // The next chunk waits for the host's ACK of this one.
        EXPECT_TRUE(host_.quiet());
        host_.ack(chunk.header);
        // The byte count is the only end mark: no closing message comes after the last chunk, as
        // the quiet check below shows.
        if (received.size() >= content.size()) break;
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{254, 254, 95}));
    EXPECT_EQ(received, content);
    EXPECT_TRUE(host_.quiet());
    host_.close(kFileService);
}

// A refused read is filled up with zeros to the 15 bytes of a successful reply, 2 + 9 + 4, with
// the code in the first two. A refused write or listing gets the two bytes alone.
TEST_F(PlainCalculator, ReadRefusalsKeepTheReplysLength) {
    auto config = cx_config();
    start(config);
    calculator().add_folder("/folder");
    EXPECT_EQ(host_.ask(kFileService, read_request("/none.tns")), cat({code_bytes(ReplyCode::NotFound), Bytes(13, 0)}));
    EXPECT_EQ(host_.ask(kFileService, read_request("/folder")), cat({code_bytes(ReplyCode::IsAFolder), Bytes(13, 0)}));
}

// With size 0 there is no chunk to wait for: 04 is accepted but nothing follows. The host ends the
// exchange with FF 00, which draws no reply either. The 0 passed to exchange() means that no reply
// is awaited, and the quiet checks prove that none comes.
TEST_F(PlainCalculator, AnEmptyFileReadEndsWithTheHostsFf00) {
    start();
    calculator().add_file("/e.tns", {});
    EXPECT_EQ(host_.ask(kFileService, read_request("/e.tns")), cat({be16(0x0301), Bytes(13, 0)}));
    EXPECT_TRUE(host_.exchange(kFileService, {0x04}, 0).empty());
    EXPECT_TRUE(host_.quiet());
    EXPECT_TRUE(host_.exchange(kFileService, {0xFF, 0x00}, 0).empty());
    EXPECT_TRUE(host_.quiet());
}

TEST_F(PlainCalculator, WritesAFileChunkByChunk) {
    start();
    calculator().add_file("/documents/old.tns", pattern(50));
    // 506 is exactly two chunks of 253, 700 ends with a short one of 194 and replaces a 50-byte
    // file, and 0 has no chunks at all.
    const struct {
        const char* path;
        std::size_t size;
    } cases[] = {{"/documents/new.tns", 506}, {"/documents/old.tns", 700}, {"/documents/empty.tns", 0}};
    for (const auto& c : cases) {
        const auto content = pattern(c.size);
        EXPECT_EQ(host_.ask(kFileService, write_request(c.path, static_cast<std::uint32_t>(c.size))), Bytes{0x04})
            << c.path;
        for (std::size_t at = 0; at < c.size; at += 253) {
            const auto n = std::min<std::size_t>(253, c.size - at);
            // The calculator stays silent until the announced size is reached, so a reply is
            // awaited for the last chunk alone. With 506 bytes that is the second chunk, at 253 +
            // 253; no empty chunk follows.
            const bool last = at + n == c.size;
            const auto replies =
                host_.exchange(kFileService, cat({{0x05}, Bytes(content.begin() + at, content.begin() + at + n)}),
                               last ? 1 : 0);
            if (last) {
                EXPECT_EQ(replies.front(), code_bytes(ReplyCode::Done)) << c.path;
            }
        }
        // Without chunks the loop above never runs. The Done then comes right after the 04 and has
        // to be read and acknowledged here.
        if (c.size == 0) {
            const auto done = host_.expect();
            EXPECT_EQ(done.payload, code_bytes(ReplyCode::Done));
            host_.ack(done.header);
        }
        const auto written = calculator().file(c.path);
        ASSERT_TRUE(written) << c.path;
        EXPECT_EQ(written->content, content) << c.path;
    }
}

TEST_F(PlainCalculator, WriteRefusals) {
    start();
    calculator().add_folder("/folder");
    EXPECT_EQ(host_.ask(kFileService, write_request("/nowhere/a.tns", 10)), code_bytes(ReplyCode::NotFound));
    EXPECT_EQ(host_.ask(kFileService, write_request("/folder", 10)), code_bytes(ReplyCode::IsAFolder));
    // More bytes than announced.
    EXPECT_EQ(host_.ask(kFileService, write_request("/folder/a.tns", 2)), Bytes{0x04});
    EXPECT_EQ(host_.ask(kFileService, {0x05, 1, 2, 3}), code_bytes(ReplyCode::BadRequest));
}

// Closing the service ends a write early. The 253 of 1000 bytes that came stay as the file's
// content; nothing is rolled back or filled up.
TEST_F(PlainCalculator, AWriteCutShortKeepsWhatArrived) {
    start();
    EXPECT_EQ(host_.ask(kFileService, write_request("/part.tns", 1000)), Bytes{0x04});
    host_.exchange(kFileService, cat({{0x05}, pattern(253)}), 0);
    host_.close(kFileService);
    EXPECT_EQ(calculator().file("/part.tns")->content, pattern(253));
}

Bytes os_request(std::uint32_t size) {
    return cat({{0x03}, be16(static_cast<std::uint16_t>(size >> 16)), be16(static_cast<std::uint16_t>(size))});
}

// Only the first chunk is confirmed with Done. The middle one gets no reply, and the last, which
// completes the 600 bytes, brings the progress messages instead, each a zero and a number that
// climbs to 100.
TEST_F(PlainCalculator, InstallsAnOsAndRestarts) {
    start();
    const auto image = pattern(600);
    EXPECT_EQ(host_.ask(kOsInstallService, os_request(600)), Bytes{0x04});
    EXPECT_EQ(host_.ask(kOsInstallService, cat({{0x05}, Bytes(image.begin(), image.begin() + 253)})),
              code_bytes(ReplyCode::Done));
    host_.exchange(kOsInstallService, cat({{0x05}, Bytes(image.begin() + 253, image.begin() + 506)}), 0);
    EXPECT_TRUE(host_.quiet());
    const auto progress = host_.exchange(kOsInstallService, cat({{0x05}, Bytes(image.begin() + 506, image.end())}), 4);
    EXPECT_EQ(progress, (std::vector<Bytes>{{0, 10}, {0, 40}, {0, 70}, {0, 100}}));
    EXPECT_EQ(calculator().installed_os(), image);
    // The image is in place, but the calculator stays plugged in until the host closes the
    // service; the restart shows as an unplugged port.
    EXPECT_TRUE(port_.plugged());
    host_.close(kOsInstallService);
    EXPECT_TRUE(port_.wait_unplugged());
}

TEST_F(PlainCalculator, OsInstallRefusals) {
    const struct {
        const char* what;
        void (*configure)(OsInstall&);
        std::vector<Bytes> replies;  // to the size request, the first chunk, then the install
    } cases[] = {
        {"size request", [](OsInstall& os) { os.refuse_request = 0xFF12; }, {{0xFF, 0x12}}},
        {"first chunk", [](OsInstall& os) { os.first_chunk_reply = 0x0500; }, {{0x04}, {0x05, 0x00}}},
        {"install", [](OsInstall& os) { os.install_replies = {{0x00, 5}, {0xFF, 0x03}}; },
         {{0x04}, {0xFF, 0x00}, {0x00, 5}, {0xFF, 0x03}}},
    };
    for (const auto& c : cases) {
        FakePort port;
        PlainHost host(port);
        auto config = cx_config();
        c.configure(config.os);
        auto device = make_device(config);
        ModelThread thread(*device.model, port);
        host.open();
        std::vector<Bytes> got = host.exchange(kOsInstallService, os_request(100));
        // 04 means the request was accepted, so only then is a chunk sent. The 100 bytes fit in
        // one chunk, which is therefore both first and last: it draws the first chunk's answer
        // and, in the install row, the install's messages as well.
        if (got.back() == Bytes{0x04}) {
            const auto more = host.exchange(kOsInstallService, cat({{0x05}, pattern(100)}), c.replies.size() - 1);
            got.insert(got.end(), more.begin(), more.end());
        }
        EXPECT_EQ(got, c.replies) << c.what;
        EXPECT_FALSE(device.calculator.installed_os()) << c.what;
        host.close(kOsInstallService);
        // A refused install must not restart the calculator, even after the close that follows a
        // good one with a restart. The wait is limited to kQuiet because the expected result is
        // that nothing happens.
        EXPECT_FALSE(port.wait_unplugged(kQuiet)) << c.what;
    }
}

// The fault counts packets of the file service alone and strikes once: the first request is
// answered, the second gets a NACK and no reply, and the third works again.
TEST_F(PlainCalculator, NacksTheChosenPacketOfAService) {
    auto config = cx_config();
    config.faults.on_packet = {Fault{.packet = 2, .service = kFileService, .action = Nack{}}};
    start(config);
    calculator().add_file("/a.tns", pattern(3));
    EXPECT_EQ(host_.ask(kFileService, attr_request("/a.tns"))[0], 0x20);
    host_.send(host_.packet(kFileService, attr_request("/a.tns")));
    EXPECT_EQ(host_.expect().header.src_sid, kNackSender);
    EXPECT_TRUE(host_.quiet());
    EXPECT_EQ(host_.ask(kFileService, attr_request("/a.tns"))[0], 0x20);
}

TEST_F(PlainCalculator, FallsSilentFromTheChosenPacketOn) {
    auto config = cx_config();
    config.faults.on_packet = {Fault{.packet = 3, .service = std::nullopt, .action = Silence{}}};
    start(config);
    host_.ask(kDeviceInfoService, {0x02});
    host_.send(host_.packet(kDeviceInfoService, {0x02}));
    EXPECT_TRUE(host_.quiet());
    host_.send(host_.packet(kDeviceInfoService, {0x02}));
    EXPECT_TRUE(host_.quiet());
    // The silent calculator still takes packets in. Five are recorded: the address packet, the
    // first info request, the host's ACK of its reply and the two requests that stayed unanswered.
    EXPECT_EQ(calculator().received_packets().size(), 5u);
}

TEST_F(PlainCalculator, SilentFromTheStartSendsNoGreeting) {
    auto config = cx_config();
    config.faults.on_packet = {Fault{.packet = 0, .service = std::nullopt, .action = Silence{}}};
    start(config, false);
    port_.host_claim(0);
    EXPECT_TRUE(host_.quiet());
}

TEST_F(PlainCalculator, CorruptsTheChosenAnswer) {
    using T = CorruptAnswer::Target;
    using F = CorruptAnswer::Field;
    // Packet 1 is the address packet, so 2 is the info request, which has both an ACK and a reply
    // to spoil. Packet 0 has only the greeting, which counts as a reply.
    const struct {
        std::size_t packet;
        T target;
        F field;
        bool ack_spoiled;
        PacketFlaw flaw;
    } cases[] = {
        {2, T::Ack, F::HeaderSum, true, PacketFlaw::HeaderSum},
        {2, T::Ack, F::DataSum, true, PacketFlaw::DataSum},
        {2, T::Reply, F::HeaderSum, false, PacketFlaw::HeaderSum},
        {2, T::Reply, F::DataSum, false, PacketFlaw::DataSum},
        {0, T::Reply, F::HeaderSum, false, PacketFlaw::HeaderSum},  // the greeting
    };
    for (const auto& c : cases) {
        FakePort port;
        PlainHost host(port);
        auto config = cx_config();
        config.faults.on_packet = {
            Fault{.packet = c.packet, .service = std::nullopt, .action = CorruptAnswer{.target = c.target, .field = c.field}}};
        auto device = make_device(config);
        ModelThread thread(*device.model, port);
        if (c.packet == 0) {
            port.host_claim(0);
            EXPECT_EQ(host.receive()->flaw, c.flaw);
            continue;
        }
        host.open();
        host.send(host.packet(kDeviceInfoService, {0x02}));
        const auto ack = host.receive();
        const auto reply = host.receive();
        ASSERT_TRUE(ack && reply);
        EXPECT_EQ(ack->flaw, c.ack_spoiled ? c.flaw : PacketFlaw::None);
        EXPECT_EQ(reply->flaw, c.ack_spoiled ? PacketFlaw::None : c.flaw);
    }
}

// The foreign packet comes from the info service but goes to another service id, ahead of the real
// ACK. Whether the host answers it with an ACK or a NACK, the request must still get its own ACK
// and its reply.
TEST_F(PlainCalculator, SendsAForeignPacketWhileTheHostWaits) {
    // Both list elements need the same type; with a bare int as the second, the loop's list type
    // couldn't be deduced.
    for (const std::uint16_t foreign : {kCloseSender, std::uint16_t{0x1234}}) {
        FakePort port;
        PlainHost host(port);
        auto config = cx_config();
        config.faults.on_packet = {
            Fault{.packet = 1, .service = kDeviceInfoService, .action = ForeignPacket{.dst_sid = foreign}}};
        auto device = make_device(config);
        ModelThread thread(*device.model, port);
        host.open();
        host.send(host.packet(kDeviceInfoService, {0x02}));
        const auto first = host.expect();
        EXPECT_EQ(first.header.src_sid, kDeviceInfoService);
        EXPECT_EQ(first.header.dst_sid, foreign);
        // The host answers it as it must; the real ACK and reply follow.
        if (foreign == kCloseSender)
            host.ack(first.header);
        else
            host.send(Packet{.src_addr = kHostAddress, .src_sid = kNackSender, .dst_addr = kCalculatorAddress,
                             .dst_sid = first.header.src_sid, .ack_byte = kAckByte, .seq = first.header.seq,
                             .payload = be16(foreign)});
        EXPECT_EQ(host.expect().header.src_sid, kAckSender);
        const auto reply = host.expect();
        EXPECT_EQ(reply.header.dst_sid, 0x8000);
        host.ack(reply.header);
        EXPECT_TRUE(host.quiet());
    }
}

// 2000 bytes take eight chunks, 7 * 253 + 229, so fewer than eight prove that the port went away
// in the middle of the read, and more than none that the content had begun to flow.
TEST_F(PlainCalculator, UnplugsAfterTheChosenNumberOfBytes) {
    auto config = cx_config();
    config.faults.unplug_after_bytes = 1500;
    start(config);
    calculator().add_file("/a.tns", pattern(2000));
    host_.ask(kFileService, read_request("/a.tns"));
    host_.send(host_.packet(kFileService, {0x04}));
    std::size_t chunks = 0;
    while (const auto d = host_.receive(kQuiet)) {
        // The ACK of the 04 request comes through this loop too and isn't a chunk.
        if (d->record.header.ack_byte == kAckByte) continue;
        ++chunks;
        host_.ack(d->record.header);
    }
    EXPECT_TRUE(port_.wait_unplugged());
    EXPECT_GT(chunks, 0u);
    EXPECT_LT(chunks, 8u);
}

TEST_F(PlainCalculator, WaitsBeforeAnswersWhenAskedTo) {
    auto config = cx_config();
    config.faults.answer_delay = 300ms;
    start(config);
    // Taken after start(), so the opening doesn't count. Only the lower bound is checked, as a
    // busy machine can make the answer later but not earlier.
    const auto before = std::chrono::steady_clock::now();
    host_.ask(kDeviceInfoService, {0x02});
    EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
}

// No host is needed, because tests fill the file system directly. add_file() creates the parent
// folders it lacks, and a call fails when a file stands where a folder is needed or the path
// already belongs to the other kind.
TEST_F(PlainCalculator, AFileSystemThatTestsCanSeed) {
    start(cx_config(), false);
    auto& c = calculator();
    EXPECT_TRUE(c.add_file("/a/b/c.tns", {1, 2}, 42));
    EXPECT_TRUE(c.has_folder("/a/b"));
    EXPECT_FALSE(c.add_file("/a/b/c.tns/d.tns", {}));
    EXPECT_FALSE(c.add_folder("/a/b/c.tns"));
    EXPECT_FALSE(c.add_file("/a/b", {}));
    // Paths are normalised: a missing leading slash, a doubled one and a trailing one still lead
    // to the same entry.
    EXPECT_EQ(c.file("a//b/c.tns/")->date, 42u);
    add_sample_documents(c);
    EXPECT_EQ(c.entry_names("/documents"), (std::vector<std::string>{"Examples", "Welcome.tns"}));
    EXPECT_EQ(c.entry_names("/documents/Examples").size(), 2u);
}

}  // namespace
}  // namespace calcsim::nspire
