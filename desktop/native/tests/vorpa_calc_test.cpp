// Every CalcHandle operation against a simulated TI-Nspire, CX and CX II.
#include "vorpa/calc_handle.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "support/vorpa_nspire.hpp"

namespace {

using calcsim::Bytes;
using calcsim::nspire::Transport;
using Kind = vorpa::CalcError::Kind;

// The bytes run 7, 38, 69 and so on, and repeat after 256. Neither chunk size (253 or 1439) is a
// multiple of 256, so neighbouring chunks differ and a lost, doubled or swapped one shows in a
// comparison.
Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return bytes;
}

// The bytes-left counts a transfer of `size` reports, chunk by chunk.
std::vector<std::uint64_t> counts_down(std::size_t size, std::size_t chunk) {
    // For 511 bytes in chunks of 253 this gives 258, 5, 0. The last count is 0, and a size of 0
    // gives no counts at all.
    std::vector<std::uint64_t> left;
    for (std::size_t remaining = size; remaining > 0;) {
        remaining -= std::min(chunk, remaining);
        left.push_back(remaining);
    }
    return left;
}

// The callable holds a pointer to the recorder, which must therefore outlive the transfer.
struct Recorder {
    std::vector<std::uint64_t> calls;
    vorpa::ProgressFn fn() {
        return [this](std::uint64_t left) { calls.push_back(left); };
    }
};

// Each test runs once per transport, on a connection SetUp has already opened. The member order
// matters: calc is destroyed first and the testbed last, so the handle closes while its device
// still exists.
class CalcHandleOps : public ::testing::TestWithParam<Transport> {
protected:
    calcsim::Testbed testbed;
    std::optional<tessarel::testing::PluggedNspire> plugged;
    std::optional<vorpa::CalcHandle> calc;

    void SetUp() override { open_with(tessarel::testing::nspire_config(GetParam())); }

    // A test may call this again for a device with other settings; the earlier device is not
    // unplugged, so the new one needs its own address. If opening fails in SetUp, googletest skips
    // the test body.
    void open_with(calcsim::nspire::Config config) {
        plugged.emplace(tessarel::testing::plug_nspire(testbed, std::move(config)));
        auto opened = tessarel::testing::open_nspire(*plugged);
        ASSERT_TRUE(opened.has_value()) << opened.error().debug();
        calc.emplace(std::move(*opened));
    }

    calcsim::nspire::Calculator& calculator() { return plugged->calculator; }
    bool cx2() const { return GetParam() == Transport::Cx2; }
    // The file bytes one packet carries on each transport. Tests build their sizes from it to land
    // exactly on a chunk boundary or just beside it.
    std::size_t chunk() const { return cx2() ? 1439 : 253; }
};

TEST_P(CalcHandleOps, OpensAsTheProductSays) {
    // Only a CX II connection speaks in frames.
    EXPECT_EQ(calculator().received_frames().empty(), !cx2());
    // Nothing was asked of the calculator yet: these packets come from opening the connection.
    EXPECT_FALSE(calculator().received_packets().empty());
}

TEST_P(CalcHandleOps, InfoCarriesTheCalculatorsAnswers) {
    auto config = tessarel::testing::nspire_config(GetParam());
    // SetUp's calculator still holds the default address, and opening takes the first device that
    // matches bus and address.
    config.usb.address = 3;
    auto& info = config.info;
    // Eight different bytes, so that a swapped byte order or a cut to 32 bits cannot go unnoticed.
    info.free_storage = 0x0102030405060708;
    info.total_storage = 100'000'000;
    info.free_ram = 1'000;
    info.total_ram = 2'000;
    info.os = {5, 4, 1, 321};
    info.boot1 = {4, 0, 0, 1};
    info.boot2 = {5, 3, 9, 77};
    // The hardware type, battery and run level go in as raw codes and must come out as kinds: 0x0F
    // as CasCx, 0x00 as Powered and, further down, 1 as Recovery.
    info.hw_type = 0x0F;
    info.battery = 0x00;
    info.charging = true;
    info.clock_speed = 132;
    info.lcd = {320, 240, 16, 2};
    info.run_level = 1;
    info.name = "Ada's Nspire";
    info.id = "1A2B3C4D5E6F7A8B9C0D1E2F3A4";
    info.file_extension = ".tns";
    info.os_extension = ".tcc2";
    open_with(config);

    const auto got = calc->info();
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    EXPECT_EQ(got->free_storage, 0x0102030405060708u);
    EXPECT_EQ(got->total_storage, 100'000'000u);
    EXPECT_EQ(got->free_ram, 1'000u);
    EXPECT_EQ(got->total_ram, 2'000u);
    EXPECT_EQ(got->version, (vorpa::Version{5, 4, 1, 321}));
    EXPECT_EQ(got->boot1_version, (vorpa::Version{4, 0, 0, 1}));
    EXPECT_EQ(got->boot2_version, (vorpa::Version{5, 3, 9, 77}));
    EXPECT_EQ(got->hw_type.kind, vorpa::HardwareType::Kind::CasCx);
    EXPECT_EQ(got->battery.kind, vorpa::Battery::Kind::Powered);
    EXPECT_TRUE(got->is_charging);
    EXPECT_EQ(got->clock_speed, 132);
    EXPECT_EQ(got->lcd, (vorpa::Lcd{320, 240, 16, 2}));
    EXPECT_EQ(got->run_level.kind, vorpa::RunLevel::Kind::Recovery);
    EXPECT_EQ(got->name, "Ada's Nspire");
    EXPECT_EQ(got->id, "1A2B3C4D5E6F7A8B9C0D1E2F3A4");
    EXPECT_EQ(got->file_extension, ".tns");
    EXPECT_EQ(got->os_extension, ".tcc2");
}

TEST_P(CalcHandleOps, ListingKeepsTheCalculatorsOrder) {
    ASSERT_TRUE(calculator().add_folder("/docs/Sub", 1'600'000'000));
    ASSERT_TRUE(calculator().add_file("/docs/b.tns", pattern(300), 1'650'000'000));
    ASSERT_TRUE(calculator().add_file("/docs/a.tns", pattern(5), 1'700'000'000));
    const auto listing = calc->list_dir("/docs");
    ASSERT_TRUE(listing.has_value()) << listing.error().debug();
    const auto infos = vorpa::collect_file_infos(*listing);

    // The expected order is asked of the simulator, so entries are recognised by name below, not
    // by position. A listing gives bare names such as "b.tns", without the folder.
    const auto names = calculator().entry_names("/docs");
    // Has to stop the test on a mismatch, as the loop uses one index for both lists.
    ASSERT_EQ(infos.size(), names.size());
    for (std::size_t i = 0; i < infos.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(infos[i].path, names[i]);
        const bool is_dir = names[i] == "Sub";
        EXPECT_EQ(infos[i].is_dir, is_dir);
        if (names[i] == "b.tns") {
            EXPECT_EQ(infos[i].size, 300u);
            EXPECT_EQ(infos[i].date, 1'650'000'000u);
        }
        if (is_dir) {
            EXPECT_EQ(infos[i].date, 1'600'000'000u);
        }
    }
}

TEST_P(CalcHandleOps, ListingEdges) {
    ASSERT_TRUE(calculator().add_folder("/empty"));
    ASSERT_TRUE(calculator().add_file("/file.tns", pattern(3)));
    // An empty folder is a success with no entries, unlike a missing one, which is an error.
    const auto empty = calc->list_dir("/empty");
    ASSERT_TRUE(empty.has_value()) << empty.error().debug();
    EXPECT_EQ(empty->size(), 0u);
    EXPECT_EQ(calc->list_dir("/missing").error().kind(), Kind::DoesNotExist);
    // After a failed listing the service was closed: the next one works.
    EXPECT_TRUE(calc->list_dir("/empty").has_value());
}

TEST_P(CalcHandleOps, AttributesNameTheRequestedPath) {
    ASSERT_TRUE(calculator().add_file("/docs/a.tns", pattern(1234), 1'234'567));
    const auto file = calc->attr("/docs/a.tns");
    ASSERT_TRUE(file.has_value()) << file.error().debug();
    // The full path as requested, where a listing would give just "a.tns".
    EXPECT_STREQ(file->name, "/docs/a.tns");
    EXPECT_EQ(file->size, 1234u);
    EXPECT_EQ(file->date, 1'234'567u);
    EXPECT_EQ(vorpa::entry_type_from_raw(*file), vorpa::EntryType::File);

    const auto folder = calc->attr("/docs");
    ASSERT_TRUE(folder.has_value()) << folder.error().debug();
    EXPECT_EQ(vorpa::entry_type_from_raw(*folder), vorpa::EntryType::Directory);
    EXPECT_EQ(calc->attr("/nothing").error().kind(), Kind::DoesNotExist);
}

TEST_P(CalcHandleOps, FolderCreationAndDeletion) {
    ASSERT_TRUE(calc->create_dir("/new").has_value());
    EXPECT_TRUE(calculator().has_folder("/new"));
    // Each operation is done twice: the repeat must fail with the kind that tells why, Exists for
    // creating and DoesNotExist for deleting.
    EXPECT_EQ(calc->create_dir("/new").error().kind(), Kind::Exists);
    ASSERT_TRUE(calc->delete_dir("/new").has_value());
    EXPECT_FALSE(calculator().has_folder("/new"));
    EXPECT_EQ(calc->delete_dir("/new").error().kind(), Kind::DoesNotExist);
}

TEST_P(CalcHandleOps, FileDeletionCopyAndMove) {
    const Bytes content = pattern(40);
    ASSERT_TRUE(calculator().add_file("/a.tns", content));
    ASSERT_TRUE(calc->copy("/a.tns", "/b.tns").has_value());
    // Results are read from the simulator's own storage, so a call that merely reports success
    // does not pass.
    EXPECT_EQ(calculator().file("/b.tns")->content, content);
    ASSERT_TRUE(calc->move_file("/b.tns", "/c.tns").has_value());
    EXPECT_FALSE(calculator().file("/b.tns").has_value());
    EXPECT_EQ(calculator().file("/c.tns")->content, content);
    ASSERT_TRUE(calc->delete_file("/c.tns").has_value());
    EXPECT_FALSE(calculator().file("/c.tns").has_value());

    // A missing file's deletion reads as "exists"; copy and move show the calculator's code.
    EXPECT_EQ(calc->delete_file("/c.tns").error().kind(), Kind::Exists);
    const auto copy = calc->copy("/none.tns", "/x.tns");
    // Stops the test unless the kind is Refused, since the next line reads the code that belongs
    // to that kind.
    ASSERT_EQ(copy.error().kind(), Kind::Refused);
    EXPECT_EQ(copy.error().refused_code(), 0xFF0A);
    const auto move = calc->move_file("/none.tns", "/x.tns");
    ASSERT_EQ(move.error().kind(), Kind::Refused);
    EXPECT_EQ(move.error().message(), "The calculator refused (it replied 0xff0a)");
}

TEST_P(CalcHandleOps, WriteFileReportsTheBytesLeftAfterEachChunk) {
    // The sizes cover no chunk, a partial one, exact multiples and a remainder. An empty file must
    // still be created, with no progress call. On the CX II the last size is 2883 bytes and
    // reports 1444, 5, 0.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, chunk(), 2 * chunk(), 2 * chunk() + 5}) {
        SCOPED_TRACE(size);
        const Bytes content = pattern(size);
        Recorder progress;
        const auto path = "/up" + std::to_string(size) + ".tns";
        const auto written = calc->write_file(path, content, progress.fn());
        ASSERT_TRUE(written.has_value()) << written.error().debug();
        EXPECT_EQ(calculator().file(path)->content, content);
        EXPECT_EQ(progress.calls, counts_down(size, chunk()));
    }
}

TEST_P(CalcHandleOps, ReadFileIntoABufferOfTheFilesSize) {
    // The last chunk fills the buffer: it is not reported.
    const Bytes content = pattern(2 * chunk() + 94);
    ASSERT_TRUE(calculator().add_file("/f.tns", content));
    Bytes buffer(content.size());
    Recorder progress;
    const auto read = calc->read_file("/f.tns", buffer, progress.fn());
    ASSERT_TRUE(read.has_value()) << read.error().debug();
    EXPECT_EQ(*read, content.size());
    EXPECT_EQ(buffer, content);
    // On the CX the file has 600 bytes: 347 are left after the first chunk and 94 after the
    // second, and no 0 follows.
    EXPECT_EQ(progress.calls, (std::vector<std::uint64_t>{chunk() + 94, 94}));
}

TEST_P(CalcHandleOps, ReadFileIntoALargerBuffer) {
    const Bytes content = pattern(chunk() + 10);
    ASSERT_TRUE(calculator().add_file("/f.tns", content));
    // The filler shows whether the read wrote past the end of the file's content.
    Bytes buffer(content.size() + 100, 0xEE);
    Recorder progress;
    const auto read = calc->read_file("/f.tns", buffer, progress.fn());
    ASSERT_TRUE(read.has_value()) << read.error().debug();
    EXPECT_EQ(*read, content.size());
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + content.size()), content);
    EXPECT_EQ(buffer[content.size()], 0xEE);
    // The room still free after each chunk.
    EXPECT_EQ(progress.calls, (std::vector<std::uint64_t>{110, 100}));
    // And the host said it was done: FF 00 was its last payload before the close.
    const auto packets = calculator().received_packets();
    const auto done = std::find_if(packets.begin(), packets.end(),
                                   [](const auto& p) { return p.payload == Bytes{0xFF, 0x00}; });
    EXPECT_NE(done, packets.end());
}

TEST_P(CalcHandleOps, ReadFileIntoASmallerBufferStopsWhenFull) {
    ASSERT_TRUE(calculator().add_file("/f.tns", pattern(3 * chunk())));
    // The first chunk leaves room for one byte. The second is cut to that byte and fills the
    // buffer, so 1 is the sole report, and the shortened read still counts as a success.
    Bytes buffer(chunk() + 1);
    Recorder progress;
    const auto read = calc->read_file("/f.tns", buffer, progress.fn());
    ASSERT_TRUE(read.has_value()) << read.error().debug();
    EXPECT_EQ(*read, chunk() + 1);
    EXPECT_EQ(buffer, pattern(chunk() + 1));
    EXPECT_EQ(progress.calls, (std::vector<std::uint64_t>{1}));
}

TEST_P(CalcHandleOps, ReadingAMissingFileFails) {
    Bytes buffer(10);
    EXPECT_EQ(calc->read_file("/none.tns", buffer, {}).error().kind(), Kind::DoesNotExist);
}

TEST_P(CalcHandleOps, SendOsInstallsTheImage) {
    // On the CX this is 776 bytes, reported as 523, 270, 17, 0. Unlike a read that fills its
    // buffer, a send reports its last chunk.
    const Bytes image = pattern(3 * chunk() + 17);
    Recorder progress;
    const auto sent = calc->send_os(image, progress.fn());
    ASSERT_TRUE(sent.has_value()) << sent.error().debug();
    EXPECT_EQ(calculator().installed_os(), image);
    EXPECT_EQ(progress.calls, counts_down(image.size(), chunk()));
}

TEST_P(CalcHandleOps, PathsWithAZeroByteFailBeforeAnythingIsSent) {
    using namespace std::string_view_literals;
    // Opening has already left packets in the log, so the check compares with this count and not
    // with zero.
    const auto before = calculator().received_packets().size();
    // The sv suffix keeps the length; a plain literal would end at its zero byte. The reported
    // position is the index of that byte, 3 after "abc".
    const auto deleted = calc->delete_file("abc\0def"sv);
    ASSERT_EQ(deleted.error().kind(), Kind::NulError);
    EXPECT_EQ(deleted.error().message(), "Null byte in string: `nul byte found in provided data at position: 3`");
    // Two paths: the source is looked at first.
    EXPECT_EQ(calc->copy("a\0"sv, "\0b"sv).error().nul_error().position, 1u);
    // The source has no zero byte here, so the position is that of the destination's.
    EXPECT_EQ(calc->move_file("ab"sv, "\0b"sv).error().nul_error().position, 0u);
    Bytes buffer(4);
    EXPECT_EQ(calc->read_file("\0"sv, buffer, {}).error().kind(), Kind::NulError);
    EXPECT_EQ(calc->write_file("\0"sv, buffer, {}).error().kind(), Kind::NulError);
    EXPECT_EQ(calc->list_dir("/\0"sv).error().kind(), Kind::NulError);
    EXPECT_EQ(calc->attr("/\0"sv).error().kind(), Kind::NulError);
    EXPECT_EQ(calc->create_dir("/\0"sv).error().kind(), Kind::NulError);
    EXPECT_EQ(calc->delete_dir("/\0"sv).error().kind(), Kind::NulError);
    EXPECT_EQ(calculator().received_packets().size(), before);
    EXPECT_TRUE(calc->list_dir("/").has_value());  // the connection is untouched
}

TEST_P(CalcHandleOps, EveryServiceUseHasAFreshHostServiceId) {
    ASSERT_TRUE(calc->create_dir("/one").has_value());
    ASSERT_TRUE(calc->create_dir("/two").has_value());
    std::vector<std::uint16_t> requesters;
    // Keeps the requests to the file service and leaves out acknowledgements and packets sent from
    // the closing id. One request per folder remains, each with the next id, from 0x8000 upwards.
    for (const auto& packet : calculator().received_packets()) {
        const auto& header = packet.header;
        if (header.dst_sid == calcsim::nspire::kFileService && header.src_sid != calcsim::nspire::kCloseSender &&
            header.ack_byte == 0)
            requesters.push_back(header.src_sid);
    }
    EXPECT_EQ(requesters, (std::vector<std::uint16_t>{0x8000, 0x8001}));
}

TEST_P(CalcHandleOps, ProgressCallableThatThrowsDoesNotStopTheTransfer) {
    const Bytes content = pattern(3 * chunk());
    int calls = 0;
    // A throw at the first chunk must neither end the transfer nor silence later reports: three
    // chunks still make three calls.
    const auto written = calc->write_file("/t.tns", content, [&](std::uint64_t) {
        ++calls;
        throw std::runtime_error("not here");
    });
    ASSERT_TRUE(written.has_value()) << written.error().debug();
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(calculator().file("/t.tns")->content, content);
}

TEST_P(CalcHandleOps, MovedHandleKeepsTheConnection) {
    vorpa::CalcHandle moved = std::move(*calc);
    // Destroys the moved-from handle, which must not close the connection that `moved` now owns.
    calc.reset();
    EXPECT_TRUE(moved.create_dir("/m").has_value());
}

// The last argument names the test variants Cx and Cx2; googletest would otherwise number them.
INSTANTIATE_TEST_SUITE_P(Transports, CalcHandleOps, ::testing::Values(Transport::Plain, Transport::Cx2),
                         [](const auto& info) { return info.param == Transport::Cx2 ? "Cx2" : "Cx"; });

TEST(CalcHandlePlain, SequenceNumbersSkipZeroWhenTheyWrap) {
    calcsim::Testbed testbed;
    auto plugged = tessarel::testing::plug_nspire(testbed, calcsim::nspire::cx_config());
    auto calc = tessarel::testing::open_nspire(plugged);
    ASSERT_TRUE(calc.has_value()) << calc.error().debug();
    // 260 chunks and their request: more than one round of sequence numbers.
    const Bytes content = pattern(260 * 253);
    ASSERT_TRUE(calc->write_file("/big.tns", content, {}).has_value());

    std::vector<std::uint8_t> seqs;
    for (const auto& packet : plugged.calculator.received_packets())
        if (packet.header.ack_byte == 0) seqs.push_back(packet.header.seq);
    // The address packet and the first request both carry 1; then one more per acknowledged send.
    ASSERT_GE(seqs.size(), 262u);
    EXPECT_EQ(seqs[0], 1);
    EXPECT_EQ(seqs[1], 1);
    // Starts at 2 because the first two packets share a number. After 255 comes 1, not 0.
    for (std::size_t i = 2; i < seqs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seqs[i], seqs[i - 1] == 255 ? 1 : seqs[i - 1] + 1);
    }
}

TEST(CalcHandleOpen, DeviceWithoutAnOutEndpointIsNoDevice) {
    calcsim::Testbed testbed;
    auto config = calcsim::nspire::cx_config();
    // The high bit of 0x81 marks an IN endpoint, so the host has nowhere to write.
    config.usb.endpoints = {{0x81}};
    auto plugged = tessarel::testing::plug_nspire(testbed, config);
    auto usb = tessarel::testing::open_usb_device(config.usb.bus, config.usb.address);
    ASSERT_TRUE(usb.has_value());
    // The C core leaves the handle open on failure...
    vorpa_handle* state = nullptr;
    EXPECT_EQ(vorpa_init(&state, usb->get(), false), VORPA_ERR_NO_DEVICE);
    EXPECT_EQ(state, nullptr);
    std::uint8_t descriptor[18];
    // A positive length means the handle still answers, so vorpa_init did not close it.
    EXPECT_GT(libusb_get_descriptor(usb->get(), LIBUSB_DT_DEVICE, 0, descriptor, sizeof descriptor), 0);
    // ...and the wrapper closes it.
    const auto calc = vorpa::CalcHandle::create(std::move(*usb));
    EXPECT_EQ(calc.error().kind(), Kind::NoDevice);
}

}  // namespace
