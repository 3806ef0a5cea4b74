#pragma once
// A simulated TI-Nspire as a calcsim DeviceModel: the calculator's side of the
// service packet protocol (plain USB for the CX, the framed transport of the
// CX II), over an in-memory file system, with fault injection and a record of
// everything the host sent.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "calcsim/testbed.hpp"

namespace calcsim::nspire {

inline constexpr std::uint16_t kProductCx = 0xE012;
inline constexpr std::uint16_t kProductCx2 = 0xE022;

inline constexpr std::uint16_t kHostAddress = 0x6400;
inline constexpr std::uint16_t kCalculatorAddress = 0x6401;

// Service ids.
inline constexpr std::uint16_t kAddressService = 0x4003;
inline constexpr std::uint16_t kDeviceInfoService = 0x4020;
inline constexpr std::uint16_t kFileService = 0x4060;
inline constexpr std::uint16_t kOsInstallService = 0x4080;
inline constexpr std::uint16_t kCloseSender = 0x40DE;  // src_sid of the host's service close
inline constexpr std::uint16_t kAckSender = 0xFF;
inline constexpr std::uint16_t kAckSenderSeqZero = 0xFE;
inline constexpr std::uint16_t kNackSender = 0xD3;

// The calculator's 16-bit reply codes.
enum class ReplyCode : std::uint16_t {
    Done = 0xFF00,
    NotFound = 0xFF0A,    // no such file or folder, or its folder is missing
    Exists = 0xFF0B,      // the target is already there
    NotEmpty = 0xFF0C,    // a folder to delete still holds entries
    BadRequest = 0xFF0D,  // a request the calculator doesn't understand here
    IsAFolder = 0xFF0E,   // a file operation named a folder
    NotAFolder = 0xFF0F,  // a folder operation named a file
};

inline constexpr std::uint32_t kDefaultDate = 1'700'000'000;  // seconds since 1970

enum class Transport { Plain, Cx2 };

// A version as the calculator reports it: the minor byte on the wire is
// minor * 10 + patch.
struct Version {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint8_t patch = 0;
    std::uint16_t build = 0;
};

struct Lcd {
    std::uint16_t width = 320;
    std::uint16_t height = 240;
    std::uint8_t bpp = 16;
    std::uint8_t sample_mode = 0;
};

// What the device-information service answers.
struct DeviceInfo {
    std::uint64_t free_storage = 0;
    std::uint64_t total_storage = 0;
    std::uint64_t free_ram = 0;
    std::uint64_t total_ram = 0;
    Version os{};
    Version boot1{};
    Version boot2{};
    std::uint8_t hw_type = 0x1F;
    std::uint8_t battery = 0x7F;
    bool charging = false;
    std::uint8_t clock_speed = 0;
    Lcd lcd{};
    std::uint16_t run_level = 2;
    std::string name{};
    std::string id{};  // at most 27 bytes go out
    std::string file_extension = ".tns";
    std::string os_extension = ".tco";
};

// The OS-install service.
struct OsInstall {
    // Sent one after the other once the whole image has arrived; the host
    // stops at the first whose second byte is 100 or more. An install counts
    // as successful when the last one is such a reply and doesn't start with FF.
    std::vector<Bytes> install_replies{{0x00, 10}, {0x00, 40}, {0x00, 70}, {0x00, 100}};
    std::optional<std::uint16_t> refuse_request{};  // in place of 04 to the size request
    // In place of FF 00 after the first chunk; anything but FF 00 or 04 00 refuses the image.
    std::optional<std::uint16_t> first_chunk_reply{};
    // Extra payloads sent after the answer to chunk k (1-based). One that
    // starts with FF but isn't FF 00 refuses the image: nothing more is
    // answered until the last chunk, which gets that payload again.
    std::map<std::size_t, Bytes> messages{};
};

// File-service requests that can be refused with a chosen reply code.
enum class FileOp { Attributes, List, CreateFolder, DeleteFolder, DeleteFile, Copy, Move, Read, Write };

// Fault actions, taken when the host's n-th service packet arrives.
struct Nack {};     // refuse it with a NACK instead of acting on it
struct Silence {};  // answer neither it nor anything after it (packet 0: no greeting at all)
struct CorruptAnswer {  // its ACK, or its first reply, goes out with a wrong sum
    enum class Target { Ack, Reply };
    enum class Field { HeaderSum, DataSum };
    Target target = Target::Reply;
    Field field = Field::DataSum;
};
struct ForeignPacket {  // before the answer, a packet from the service to another service id
    std::uint16_t dst_sid = 0x1234;
};
// CX II only.
struct LoseFrameAcks {  // the first `count` arrivals of its frame get no acknowledgement
    unsigned count = 1;
    unsigned bad_frames = 0;  // after each unacknowledged arrival, frames with a wrong checksum
};
struct ForeignFrames {  // after the frame acknowledgement, frames for receiver 0x05 first
    unsigned count = 1;
};
struct ExtraPayloads {  // before the frame acknowledgement, these payloads from the service
    std::vector<Bytes> payloads{};
};
using FaultAction =
    std::variant<Nack, Silence, CorruptAnswer, ForeignPacket, LoseFrameAcks, ForeignFrames, ExtraPayloads>;

struct Fault {
    // 1-based count of the host's service packets since the device was last
    // reset (the address packet is 1; ACKs, NACKs, CX II resends and packets
    // that fail their checks don't count); with `service` set, only packets
    // to that service id are counted. Packet 0 is the connection start (the
    // greeting packet or the CX II service-1 frame): Silence applies there,
    // and on plain USB CorruptAnswer too. The first fault that matches a
    // packet is the one taken.
    std::size_t packet = 1;
    std::optional<std::uint16_t> service{};
    FaultAction action{};
};

struct Faults {
    std::vector<Fault> on_packet{};
    std::map<FileOp, std::uint16_t> refusals{};  // every such request gets this code as its first reply
    // Bulk bytes both ways since plugging: the transfer that reaches the
    // count is not carried (not acted on, or not sent) and the device unplugs.
    std::optional<std::uint64_t> unplug_after_bytes{};
    std::chrono::milliseconds answer_delay{0};          // before each answer
    std::optional<std::size_t> split_frames_at{};       // CX II: longer frames go out in two transfers
};

struct Config {
    Transport transport = Transport::Plain;
    DeviceConfig usb{};
    DeviceInfo info{};
    OsInstall os{};
    Faults faults{};
    bool restart_after_install = true;  // unplugs shortly after the host closes a successful install
};

// Defaults of the two models: product ids, strings, information.
Config cx_config();
Config cx2_config();

struct PacketHeader {
    std::uint16_t magic = 0;
    std::uint16_t src_addr = 0;
    std::uint16_t src_sid = 0;
    std::uint16_t dst_addr = 0;
    std::uint16_t dst_sid = 0;
    std::uint16_t data_sum = 0;
    std::uint8_t data_size = 0;
    std::uint8_t ack_byte = 0;
    std::uint8_t seq = 0;
    std::uint8_t header_sum = 0;
};

// A packet as it arrived (on a CX II: the content of a service-4 frame).
struct ReceivedPacket {
    PacketHeader header{};
    Bytes payload{};  // from offset 16, or 20 for a big packet
    Bytes raw{};
    bool intact = false;  // passed every check
};

struct FrameHeader {
    std::uint8_t byte0 = 0;
    std::uint8_t service = 0;  // bit 7: acknowledgement
    std::uint8_t src = 0;
    std::uint8_t dst = 0;
    std::uint8_t byte4 = 0;
    std::uint8_t flags = 0;  // bit 0: the sender wants an acknowledgement
    std::uint16_t length = 0;
    std::uint16_t seq = 0;
    std::uint16_t checksum = 0;
};

struct ReceivedFrame {
    FrameHeader header{};
    Bytes data{};
    Bytes raw{};
    bool intact = false;
};

struct File {
    Bytes content{};
    std::uint32_t date = kDefaultDate;
};

struct State;

// The calculator's inspectable side. Copies share one calculator; every
// member is thread-safe (the model's thread changes it while a test reads it).
class Calculator {
public:
    explicit Calculator(std::shared_ptr<State> state);

    // Seeding: missing parent folders are created. False when a file stands
    // where a folder is needed, or the other way round.
    bool add_folder(std::string_view path, std::uint32_t date = kDefaultDate);
    bool add_file(std::string_view path, Bytes content, std::uint32_t date = kDefaultDate);

    std::optional<File> file(std::string_view path) const;
    bool has_folder(std::string_view path) const;
    std::vector<std::string> entry_names(std::string_view folder) const;  // in listing order

    std::vector<ReceivedPacket> received_packets() const;
    std::vector<ReceivedFrame> received_frames() const;  // CX II
    std::optional<Bytes> installed_os() const;           // the last image installed successfully

    void set_faults(Faults faults);

private:
    std::shared_ptr<State> state_;
};

struct Device {
    DeviceConfig usb;
    std::unique_ptr<DeviceModel> model;
    Calculator calculator;
};

Device make_device(Config config);

// The documents a person trying the program finds: /documents/Welcome.tns and
// two documents in /documents/Examples.
void add_sample_documents(Calculator& calculator);

}  // namespace calcsim::nspire
