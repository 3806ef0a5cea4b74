/*
 * Downloads an OS file over https with libcurl and streams it into a destination opened on demand.
 * libcurl feeds each answer's head and body to a Transfer, which checks the final head, opens the
 * file, writes the bytes and sends `osDownload` events. A check that fails stores its text as the
 * refusal and aborts the transfer, and that text wins over libcurl's own error. Other failures
 * give the page a fixed text while the client's detail goes to standard error. Success needs the
 * announced length, if known, a minimum size and a clean close of the file.
 */
#include "osupdate/download.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include "osupdate/ascii.hpp"
#include "osupdate/http_status.hpp"
#include "osupdate/response_head.hpp"
#include "osupdate/settings.hpp"

namespace tessarel::osupdate {

namespace {

constexpr long buffer_size = 65536;
constexpr std::uint64_t event_step = 262144;
// Compared with the bytes actually written: 1,048,575 is refused, 1,048,576 passes.
constexpr std::uint64_t smallest_os = 1048576;
constexpr int most_redirects = 5;
constexpr long connect_seconds = 20;
// No limit on the whole download: only a connection that stalls this long ends it.
constexpr long stall_seconds = 60;

constexpr std::string_view unreachable_text = "Could not reach TI's download site. Check the internet connection.";
constexpr std::string_view stopped_text = "The download stopped. Check the internet connection and try again.";
constexpr std::string_view web_page_text = "TI's download site sent a web page instead of the OS file";
constexpr std::string_view too_small_text = "The downloaded OS file is too small to be an OS";

std::string status_text(long status) {
    return fmt::format("TI's download site answered {} {}", status, http_reason_phrase(status));
}

std::string stopped_after_text(std::uint64_t done, std::uint64_t total) {
    return fmt::format("The download stopped after {} of {} bytes", done, total);
}

void report_client_error(std::string_view error) {
    std::string line = fmt::format("OS download: {}\n", error);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// The statuses that libcurl follows when a Location is given. Others of the 3xx range, such as
// 304, count as final answers and are refused for their status.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// One download's state, shared with libcurl's callbacks.
class Transfer {
public:
    // Both arguments are kept as references and must outlive the transfer.
    Transfer(const OpenDestination& open_destination, events::Window& window)
        : open_destination_(open_destination), window_(window) {}

    // Returning a count other than the one received makes libcurl abort, so 0 is how a refusal
    // stops the transfer. `self` is the pointer set as CURLOPT_HEADERDATA.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
        return static_cast<Transfer*>(self)->header_line(std::string_view(data, size * count)) ? size * count : 0;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
        return static_cast<Transfer*>(self)->body_bytes(data, size * count) ? size * count : 0;
    }

    bool body_started() const { return file_.has_value(); }
    const std::optional<std::string>& refusal() const { return refusal_; }

    // Checks the final answer's head, creates the file and reports 0 bytes.
    bool start_body() {
        // A status line that could not be parsed leaves 0, which is refused here as well.
        if (status_ < 200 || status_ > 299) return refuse(status_text(status_));
        if (content_type_ && is_web_page(*content_type_)) return refuse(std::string(web_page_text));
        progress_.total = announced_size(content_length_);
        // Opened only after the head has passed, so an error answer or a web page creates no file.
        auto file = open_destination_();
        if (!file) return refuse(file.error());
        file_.emplace(std::move(*file));
        emit_progress();
        return true;
    }

    // The body ended: the last event, then the size checks.
    std::expected<void, std::string> finish() {
        // Sent whatever the checks decide, because the last bytes may not have filled a whole
        // event step.
        emit_progress();
        // A total of 0 means no usable length was announced, and the comparison is skipped. With
        // 5,000,000 announced and 3,000,000 written, the text names both numbers.
        if (progress_.total != 0 && progress_.done != progress_.total)
            return std::unexpected(stopped_after_text(progress_.done, progress_.total));
        // Catches a short file that the length check let through, either with no length announced
        // or with a small one that matched.
        if (progress_.done < smallest_os) return std::unexpected(std::string(too_small_text));
        return file_->close();
    }

    std::uint64_t total() const { return progress_.total; }

private:
    bool header_line(std::string_view line) {
        // libcurl passes the heads of all answers through here, so a redirect chain brings several
        // status lines. Each one starts the record afresh.
        if (line.starts_with("HTTP/")) {
            start_response(line);
            return true;
        }
        if (trim(line).empty()) {
            // The end of a head: interim answers and redirects that libcurl follows have no body for us.
            if (status_ < 200 || (is_redirect(status_) && has_location_)) return true;
            return start_body();
        }
        // A line without a colon is no header field and is skipped without failing the transfer.
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return true;
        std::string_view name = line.substr(0, colon);
        std::string_view value = trim(line.substr(colon + 1));
        // The first value of a repeated field is kept; names match in any ASCII case.
        if (equal_ignoring_ascii_case(name, "content-type") && !content_type_) content_type_ = std::string(value);
        if (equal_ignoring_ascii_case(name, "content-length") && !content_length_)
            content_length_ = std::string(value);
        if (equal_ignoring_ascii_case(name, "location")) has_location_ = true;
        return true;
    }

    void start_response(std::string_view status_line) {
        status_ = 0;
        auto blank = status_line.find(' ');
        if (blank != std::string_view::npos) {
            // In "HTTP/1.1 404 Not Found" the first blank is at index 8, so the code is the "404"
            // at 9 to 11.
            std::string_view code = status_line.substr(blank + 1, 3);
            std::from_chars(code.data(), code.data() + code.size(), status_);
        }
        // Without this reset a redirect's length or type would be kept as the final answer's,
        // since the first value wins.
        content_type_.reset();
        content_length_.reset();
        has_location_ = false;
    }

    bool body_bytes(const char* data, std::size_t size) {
        // The end of the head has normally opened the file already. Otherwise the same checks run
        // now, before a byte is written.
        if (!file_ && !start_body()) return false;
        if (auto written = file_->write_all(std::as_bytes(std::span(data, size))); !written)
            return refuse(written.error());
        // Counted after the write succeeded, so `done` stands for bytes handed to the file.
        progress_.done += size;
        // With pieces of 65,536 bytes an event follows every fourth piece: 262,144, 524,288 and so
        // on.
        if (progress_.done - last_reported_ >= event_step) emit_progress();
        return true;
    }

    void emit_progress() {
        last_reported_ = progress_.done;
        events::emit_event(window_, "osDownload", nlohmann::json(progress_));
    }

    // Returns false so that a caller can store the reason and fail in one statement; the callbacks
    // turn that into 0.
    bool refuse(std::string text) {
        refusal_ = std::move(text);
        return false;
    }

    const OpenDestination& open_destination_;
    events::Window& window_;

    long status_ = 0;
    std::optional<std::string> content_type_;
    std::optional<std::string> content_length_;
    bool has_location_ = false;

    std::optional<platform::OutputFile> file_;
    DownloadProgress progress_;
    std::uint64_t last_reported_ = 0;
    std::optional<std::string> refusal_;
};

// curl_easy_setopt is variadic and converts nothing, so numeric options must arrive as long, hence
// the 1L and the casts at the calls.
template <class Value>
bool set(CURL* easy, CURLoption option, Value value) {
    return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

}  // namespace

// Found by nlohmann::json through argument-dependent lookup when a DownloadProgress is converted
// for an event.
void to_json(nlohmann::json& json, const DownloadProgress& progress) {
    json = {{"done", progress.done}, {"total", progress.total}};
}

std::expected<void, std::string> download_os_file(const DownloadSource& source, const OpenDestination& open_destination,
                                                  events::Window& window) {
    Easy easy(curl_easy_init());
    if (!easy) return std::unexpected(std::string(unreachable_text));
    HeaderList headers;
    for (const char* header : {"Accept: */*", "Accept-Encoding: identity", "Connection: close"}) {
        // On failure the old list is untouched and still owned by `headers`, which frees it.
        curl_slist* longer = curl_slist_append(headers.get(), header);
        if (longer == nullptr) return std::unexpected(std::string(unreachable_text));
        (void)headers.release();  // `longer` is the same list, one header longer
        // Resetting without the release before it would free the list that `longer` points to.
        headers.reset(longer);
    }

    Transfer transfer(open_destination, window);
    char client_error[CURL_ERROR_SIZE] = {};
    const std::string user_agent(settings::user_agent);
    CURL* e = easy.get();
    // Certificates and host names are always verified, and only https is spoken,
    // redirects included. No Accept-Encoding decoding: the announced length is
    // then the count of bytes written.
    bool configured = set(e, CURLOPT_URL, source.address.c_str()) && set(e, CURLOPT_ERRORBUFFER, client_error) &&
                      set(e, CURLOPT_NOSIGNAL, 1L) && set(e, CURLOPT_PROTOCOLS_STR, "https") &&
                      set(e, CURLOPT_REDIR_PROTOCOLS_STR, "https") && set(e, CURLOPT_FOLLOWLOCATION, 1L) &&
                      set(e, CURLOPT_MAXREDIRS, static_cast<long>(most_redirects)) &&
                      set(e, CURLOPT_SSL_VERIFYPEER, 1L) && set(e, CURLOPT_SSL_VERIFYHOST, 2L) &&
                      set(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) &&
                      set(e, CURLOPT_USERAGENT, user_agent.c_str()) && set(e, CURLOPT_HTTPHEADER, headers.get()) &&
                      set(e, CURLOPT_CONNECTTIMEOUT, connect_seconds) && set(e, CURLOPT_LOW_SPEED_LIMIT, 1L) &&
                      set(e, CURLOPT_LOW_SPEED_TIME, stall_seconds) && set(e, CURLOPT_BUFFERSIZE, buffer_size) &&
                      set(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header) &&
                      set(e, CURLOPT_HEADERDATA, &transfer) && set(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body) &&
                      set(e, CURLOPT_WRITEDATA, &transfer);
    // Without a CA file libcurl keeps its default certificate source; verification stays on in
    // both cases.
    if (configured && !source.ca_file.empty()) configured = set(e, CURLOPT_CAINFO, source.ca_file.c_str());
    if (!configured) {
        report_client_error("the HTTP client refused its settings");
        return std::unexpected(std::string(unreachable_text));
    }

    CURLcode result = curl_easy_perform(e);
    // Looked at before the result code: a refusal makes libcurl report a mere write error, which
    // would hide the real reason.
    if (transfer.refusal()) return std::unexpected(*transfer.refusal());

    // libcurl may leave the buffer empty, and the general text for the code then stands in.
    std::string client_text = client_error[0] != '\0' ? client_error : curl_easy_strerror(result);
    if (result == CURLE_OK) {
        // An answer without any body still gets its checks.
        if (!transfer.body_started() && !transfer.start_body()) return std::unexpected(*transfer.refusal());
        return transfer.finish();
    }
    // Covers failures before an accepted answer, such as name lookup, connecting, certificates or
    // too many redirects.
    if (!transfer.body_started()) {
        report_client_error(client_text);
        return std::unexpected(std::string(unreachable_text));
    }
    // libcurl's word for a body that ended before its announced length.
    if (result == CURLE_PARTIAL_FILE && transfer.total() != 0) return transfer.finish();
    // The body had begun, so this is a lost or stalled connection or another client failure, and
    // the page is told that the download stopped.
    report_client_error(client_text);
    return std::unexpected(std::string(stopped_text));
}

}  // namespace tessarel::osupdate
