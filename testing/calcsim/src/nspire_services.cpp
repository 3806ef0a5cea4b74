/*
 * Answers requests to the device information, file and OS install services. Each request is
 * dispatched by service and then by its leading bytes, and yields the reply payloads in sending
 * order; an empty list means there is nothing to send. Listings, reads, writes and installs span
 * several requests, so their progress is kept between calls until they finish, fail or the service
 * is closed. Configured faults can replace a file operation's result before the file system is
 * touched.
 */
#include "nspire_services.hpp"

#include <algorithm>
#include <chrono>

#include "nspire_fields.hpp"
#include "nspire_packet.hpp"

namespace calcsim::nspire {
namespace {

// Request and reply bytes of the services.
constexpr std::uint8_t kInfoGeneral = 0x01;
constexpr std::uint8_t kInfoName = 0x02;
constexpr std::uint8_t kInfoExtensions = 0x03;

// Two-byte codes hold the operation in the high byte. One-byte operations are matched first, so a
// new two-byte code must not begin with one of those.
constexpr std::uint16_t kAttributes = 0x2001;
constexpr std::uint8_t kAttributesFound = 0x20;
constexpr std::uint8_t kListOpen = 0x0D;
constexpr std::uint8_t kListNext = 0x0E;
constexpr std::uint8_t kListClose = 0x0F;
constexpr std::uint8_t kListedEntry = 0x10;
constexpr std::uint16_t kCreateFolder = 0x0A03;
constexpr std::uint16_t kDeleteFolder = 0x0B03;
constexpr std::uint16_t kDeleteFile = 0x0901;
constexpr std::uint16_t kCopy = 0x0C01;
constexpr std::uint16_t kMove = 0x2101;
constexpr std::uint16_t kRead = 0x0701;
// The same number as kWrite, but this one is a reply and that one a request.
constexpr std::uint16_t kReadAccepted = 0x0301;
constexpr std::uint8_t kReadGo = 0x04;
constexpr std::uint16_t kWrite = 0x0301;
constexpr std::uint8_t kWriteAccepted = 0x04;
constexpr std::uint8_t kDataLead = 0x05;
constexpr std::uint8_t kOsRequest = 0x03;
constexpr std::uint8_t kOsAccepted = 0x04;
constexpr std::uint16_t kFirstChunkAccepted = 0x0400;
constexpr std::uint8_t kFailureLead = 0xFF;

// One byte of each packet goes to kDataLead, which leaves 253 bytes of data here and 1439 on a CX
// II.
constexpr std::size_t kPlainChunk = kMaxSmallPayload - 1;
constexpr std::size_t kCx2Chunk = kMaxBigPayload - 1;
constexpr std::size_t kInfoIdWidth = 27;

Bytes code(std::uint16_t c) { return {static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c)}; }
Bytes code(ReplyCode c) { return code(static_cast<std::uint16_t>(c)); }

std::uint32_t now_date() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

void put_version(FieldWriter& w, const Version& v) {
    // Minor and patch share one byte: 5.3.1 is sent as 5, then 31. The patch has to stay below 10
    // for the two to remain distinct.
    w.u8(v.major).u8(static_cast<std::uint8_t>(v.minor * 10 + v.patch)).u16(v.build);
}

// A text cut so that a payload of `used` bytes plus it and its zero fits a packet.
std::string_view fitting(std::string_view text, std::size_t used) {
    // With 1 byte used, 254 - 1 - 1 = 252 characters are kept.
    return text.substr(0, std::min(text.size(), kMaxSmallPayload - used - 1));
}

}  // namespace

bool Services::known(std::uint16_t service) {
    return service == kDeviceInfoService || service == kFileService || service == kOsInstallService;
}

std::size_t Services::chunk_size() const { return transport_ == Transport::Cx2 ? kCx2Chunk : kPlainChunk; }

std::vector<Bytes> Services::answer(std::uint16_t service, std::span<const std::uint8_t> request) {
    // The handlers read the first byte without a check of their own and depend on this one.
    if (request.empty()) return {code(ReplyCode::BadRequest)};
    switch (service) {
    case kDeviceInfoService:
        return device_info(request);
    case kFileService:
        return files(request);
    case kOsInstallService:
        return os_install(request);
    default:
        return {};
    }
}

// Drops whatever the service had in progress. True only when an install had succeeded, which has
// to be read before its state is cleared.
bool Services::close(std::uint16_t service) {
    switch (service) {
    case kFileService:
        listing_.reset();
        reading_.reset();
        writing_.reset();
        return false;
    case kOsInstallService: {
        const bool installed = installing_ && installing_->installed;
        installing_.reset();
        return installed;
    }
    default:
        return false;
    }
}

// Ends all transfers in progress, but leaves the files and the installed image in the shared state
// alone.
void Services::reset() {
    close(kFileService);
    close(kOsInstallService);
}

std::vector<Bytes> Services::device_info(std::span<const std::uint8_t> request) const {
    const auto& info = state_.config.info;
    Bytes reply;
    FieldWriter w(reply);
    switch (request[0]) {
    case kInfoGeneral:
        // The fields carry no tags, so changing the width of one shifts all that follow.
        w.u8(kInfoGeneral).u64(info.free_storage).u64(info.total_storage).u64(info.free_ram).u64(info.total_ram);
        w.u8(info.battery).u8(0).u8(info.charging ? 1 : 0).u8(info.clock_speed);
        put_version(w, info.os);
        put_version(w, info.boot1);
        put_version(w, info.boot2);
        w.zeros(4).u16(info.run_level).zeros(4);
        w.u16(info.lcd.width).u16(info.lcd.height).u8(info.lcd.bpp).u8(info.lcd.sample_mode);
        w.u8(info.hw_type).zeros(17).fixed_text(info.id, kInfoIdWidth);
        return {reply};
    case kInfoName:
        w.u8(kInfoName).text(fitting(info.name, 1));
        return {reply};
    case kInfoExtensions:
        w.u8(kInfoExtensions).text(fitting(info.file_extension, 1));
        w.text(fitting(info.os_extension, reply.size()));
        return {reply};
    default:
        return {code(ReplyCode::BadRequest)};
    }
}

// The configured failure code for an operation, or nothing when it should run normally.
std::optional<std::uint16_t> Services::refusal(FileOp op) const {
    const auto& refusals = state_.config.faults.refusals;
    const auto it = refusals.find(op);
    if (it == refusals.end()) return std::nullopt;
    return it->second;
}

std::vector<Bytes> Services::files(std::span<const std::uint8_t> request) {
    auto& fs = state_.files;
    // The action runs only when no refusal is configured, so a refused operation leaves the files
    // as they were.
    const auto reply_code = [this](FileOp op, auto&& act) -> std::vector<Bytes> {
        if (auto refused = refusal(op)) return {code(*refused)};
        return {code(act())};
    };
    FieldReader r(request);
    const auto op = r.u8();
    switch (*op) {
    case kListOpen: {
        const auto path = r.padded_text();
        if (!path) break;
        // A malformed path breaks out earlier, so it gets BadRequest even when a refusal is
        // configured.
        if (auto refused = refusal(FileOp::List)) return {code(*refused)};
        auto entries = fs.list(*path);
        if (!entries) return {code(entries.error())};
        // The listing is a snapshot: later changes to the folder don't show in it. Opening another
        // starts from the beginning, while a failed open leaves the earlier one in place.
        listing_ = Listing{.entries = std::move(*entries), .next = 0};
        return {code(ReplyCode::Done)};
    }
    case kListNext: {
        // The end of the listing and no open listing at all get the same answer.
        if (!listing_ || listing_->next == listing_->entries.size()) return {code(ReplyCode::Done)};
        const auto& e = listing_->entries[listing_->next++];
        Bytes reply;
        FieldWriter w(reply);
        // These parts take 14 bytes, so a name is cut to 254 - 14 = 240 characters.
        constexpr std::size_t kEntryFixed = 3 + 1 + 4 + 4 + 1 + 1;
        w.u8(kListedEntry).u8(0).u8(0).padded_text(e.name.substr(0, kMaxSmallPayload - kEntryFixed));
        w.u32(e.size).u32(e.date).u8(e.folder ? 1 : 0).u8(0);
        return {reply};
    }
    case kListClose:
        listing_.reset();
        return {code(ReplyCode::Done)};
    case kReadGo:
        return read_chunks();
    case kDataLead:
        return file_chunk(request.subspan(1));
    case kFailureLead:  // FF 00: the host has read all it wanted
        reading_.reset();
        return {};
    default:
        break;
    }

    // A request of one byte gets 0 as its second byte. No code below ends in 00, so it falls
    // through to BadRequest.
    const auto request_code = static_cast<std::uint16_t>(*op << 8 | r.u8().value_or(0));
    switch (request_code) {
    case kAttributes: {
        const auto path = r.padded_text();
        if (!path) break;
        if (auto refused = refusal(FileOp::Attributes)) return {code(*refused)};
        const auto entry = fs.find(*path);
        if (!entry) return {code(ReplyCode::NotFound)};
        Bytes reply;
        FieldWriter(reply)
            .u8(kAttributesFound)
            .u32(static_cast<std::uint32_t>(entry->content.size()))
            .u32(entry->date)
            .u8(entry->folder ? 1 : 0)
            .u8(0);
        return {reply};
    }
    case kCreateFolder:
        if (const auto path = r.padded_text())
            return reply_code(FileOp::CreateFolder, [&] { return fs.make_folder(*path, now_date()); });
        break;
    case kDeleteFolder:
        if (const auto path = r.padded_text())
            return reply_code(FileOp::DeleteFolder, [&] { return fs.remove_folder(*path); });
        break;
    case kDeleteFile:
        if (const auto path = r.padded_text())
            return reply_code(FileOp::DeleteFile, [&] { return fs.remove_file(*path); });
        break;
    case kCopy:
    case kMove: {
        // Both paths are read before either is checked, in the order they have in the request.
        const auto from = r.padded_text();
        const auto to = r.padded_text();
        if (!from || !to) break;
        if (request_code == kCopy)
            return reply_code(FileOp::Copy, [&] { return fs.copy_file(*from, *to, now_date()); });
        return reply_code(FileOp::Move, [&] { return fs.move(*from, *to); });
    }
    case kRead: {
        const auto path = r.padded_text();
        if (!path) break;
        // A refusal keeps the reply's full length, so that its code is what the host looks at.
        const auto answer = [](std::uint16_t c, std::uint32_t size) {
            Bytes reply;
            FieldWriter(reply).u16(c).zeros(9).u32(size);
            return std::vector<Bytes>{reply};
        };
        if (auto refused = refusal(FileOp::Read)) return answer(*refused, 0);
        const auto entry = fs.find(*path);
        if (!entry) return answer(static_cast<std::uint16_t>(ReplyCode::NotFound), 0);
        if (entry->folder) return answer(static_cast<std::uint16_t>(ReplyCode::IsAFolder), 0);
        // Holds a copy until the host sends kReadGo, so the file may change or vanish in between.
        // An empty file is also held; its kReadGo yields no chunks.
        reading_ = entry->content;
        return answer(kReadAccepted, static_cast<std::uint32_t>(entry->content.size()));
    }
    case kWrite: {
        const auto path = r.padded_text();
        const auto size = r.u32();
        if (!path || !size) break;
        if (auto refused = refusal(FileOp::Write)) return {code(*refused)};
        // The old content is gone from here on, which is why the refusal is checked first. A write
        // that stops halfway leaves a partial file.
        if (const auto c = fs.start_file(*path, now_date()); c != ReplyCode::Done) return {code(c)};
        writing_ = Writing{.path = *path, .size = *size, .received = 0};
        // No chunk will follow for an empty file, so the final Done goes out together with the
        // acceptance.
        if (*size == 0) {
            writing_.reset();
            return {{kWriteAccepted}, code(ReplyCode::Done)};
        }
        return {{kWriteAccepted}};
    }
    default:
        break;
    }
    return {code(ReplyCode::BadRequest)};
}

// Hands out the whole file at once. Over plain USB, 600 bytes become chunks of 253, 253 and 94
// data bytes, each behind its lead byte.
std::vector<Bytes> Services::read_chunks() {
    if (!reading_) return {code(ReplyCode::BadRequest)};
    std::vector<Bytes> chunks;
    const auto& data = *reading_;
    for (std::size_t at = 0; at < data.size(); at += chunk_size()) {
        const auto n = std::min(chunk_size(), data.size() - at);
        Bytes chunk{kDataLead};
        chunk.insert(chunk.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                     data.begin() + static_cast<std::ptrdiff_t>(at + n));
        chunks.push_back(std::move(chunk));
    }
    // Only after the loop, since data refers into it. A second kReadGo then gets BadRequest.
    reading_.reset();
    return chunks;
}

std::vector<Bytes> Services::file_chunk(std::span<const std::uint8_t> data) {
    if (!writing_) return {code(ReplyCode::BadRequest)};
    // With 506 of 600 bytes received, 94 more complete the file, while 95 end the write with
    // BadRequest. Bytes appended before that stay in the file.
    if (writing_->received + data.size() > writing_->size) {
        writing_.reset();
        return {code(ReplyCode::BadRequest)};
    }
    state_.files.append(writing_->path, data);
    writing_->received += static_cast<std::uint32_t>(data.size());
    // Chunks before the last one get no reply.
    if (writing_->received < writing_->size) return {};
    writing_.reset();
    return {code(ReplyCode::Done)};
}

std::vector<Bytes> Services::os_install(std::span<const std::uint8_t> request) {
    const auto& os = state_.config.os;
    FieldReader r(request);
    const auto op = r.u8();
    if (op == kDataLead) return os_chunk(request.subspan(1));
    const auto size = r.u32();
    if (op != kOsRequest || !size) return {code(ReplyCode::BadRequest)};
    if (os.refuse_request) return {code(*os.refuse_request)};
    // Replaces any earlier install, including its result.
    installing_ = Installing{.size = *size, .image = {}, .chunks = 0, .refusal = std::nullopt, .installed = false};
    std::vector<Bytes> replies{{kOsAccepted}};
    // With size 0 no chunk will arrive to trigger the install, so it happens here.
    if (*size == 0) install(replies);
    return replies;
}

void Services::install(std::vector<Bytes>& replies) {
    const auto& done = state_.config.os.install_replies;
    replies.insert(replies.end(), done.begin(), done.end());
    // The last configured reply decides: it needs two bytes, a first byte other than 0xFF and a
    // second of at least 100. No configured replies means no success.
    const bool succeeds = !done.empty() && done.back().size() >= 2 && done.back()[0] != kFailureLead &&
                          done.back()[1] >= 100;
    // Kept for close(), which reports it when the host closes the service.
    installing_->installed = succeeds;
    if (succeeds) state_.installed_os = installing_->image;
}

std::vector<Bytes> Services::os_chunk(std::span<const std::uint8_t> data) {
    // Once the announced size is reached, further chunks are turned away. The last chunk may run
    // past that size, and all its bytes stay in the image.
    if (!installing_ || installing_->image.size() >= installing_->size) return {code(ReplyCode::BadRequest)};
    const auto& os = state_.config.os;
    auto& in = *installing_;
    in.image.insert(in.image.end(), data.begin(), data.end());
    ++in.chunks;

    std::vector<Bytes> replies;
    // Taken before this chunk can set a refusal, because the end of the function treats an old
    // refusal and a new one differently.
    const bool refused_before = in.refusal.has_value();
    if (!refused_before) {
        if (in.chunks == 1) {
            // Done and kFirstChunkAccepted let the install go on; any other configured reply is a
            // refusal.
            const auto reply = os.first_chunk_reply.value_or(static_cast<std::uint16_t>(ReplyCode::Done));
            replies.push_back(code(reply));
            if (reply != static_cast<std::uint16_t>(ReplyCode::Done) && reply != kFirstChunkAccepted)
                in.refusal = code(reply);
        } else if (transport_ == Transport::Cx2)
            replies.push_back(code(ReplyCode::Done));  // a CX II confirms every chunk
        // Keyed by chunk number, counting from 1, and sent after the chunk's own reply. A message
        // of FF and a nonzero byte refuses the install; FF 00 does not.
        if (const auto m = os.messages.find(in.chunks); m != os.messages.end()) {
            replies.push_back(m->second);
            if (m->second.size() >= 2 && m->second[0] == kFailureLead && m->second[1] != 0) in.refusal = m->second;
        }
    }
    if (in.image.size() < in.size) return replies;
    // A refusal from an earlier chunk is repeated once the image is complete; the chunks in
    // between got no reply. A refusal set by this chunk is already in the replies, so nothing is
    // added. If 60 of 100 bytes were refused, the next 40 bring the same refusal again.
    if (refused_before)
        replies.push_back(*in.refusal);
    else if (!in.refusal)
        install(replies);
    return replies;
}

}  // namespace calcsim::nspire
