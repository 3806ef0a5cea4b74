/*
 * Runs the downloader against HTTPS servers on the loopback address and checks what reaches the
 * file, the window and the caller. The fixture's routes produce good bodies, error statuses and
 * redirects, and its helpers pass a URL, a CA file and a callback that creates the output file to
 * download_os_file. Tests then compare the returned error text, the bytes on disk and the
 * osDownload events. A small hand-written TLS server adds the one failure the library server
 * cannot give, a reset in mid-body. The last two tests check the header parsing on its own,
 * without a network.
 */
#include "osupdate/download.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "osupdate/response_head.hpp"
#include "support/file_contents.hpp"
#include "support/loopback_https.hpp"
#include "support/recording_window.hpp"
#include "support/temp_folder.hpp"

namespace {

using tessarel::osupdate::DownloadSource;
using tessarel::osupdate::download_os_file;
using tessarel::platform::PrivateFolder;
using tessarel::testing::LoopbackHttpsServer;
using tessarel::testing::RecordingWindow;
using tessarel::testing::pattern;
using tessarel::testing::serve_test_file;

constexpr std::size_t MiB = 1048576;
constexpr std::string_view unreachable = "Could not reach TI's download site. Check the internet connection.";
constexpr std::string_view stopped = "The download stopped. Check the internet connection and try again.";

// Each test gets its own temporary folder, server and window. Handlers run on the server's
// threads, so the headers they record are shared under mutex_.
class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<LoopbackHttpsServer>(dir_ / "ca.pem");
        auto& routes = server_->server();
        routes.Get("/file", [this](const httplib::Request& request, httplib::Response& response) {
            {
                std::lock_guard lock(mutex_);
                last_headers_ = request.headers;
            }
            serve_test_file(request, response);
        });
        routes.Get("/missing", [](const httplib::Request&, httplib::Response& response) {
            response.status = 404;
            response.set_content("no such image", "application/octet-stream");
        });
        // 599 has no registered reason phrase, which exercises the fallback text. The 2 MiB body
        // is large enough to pass the size check, so the refusal can come from the status alone.
        routes.Get("/odd-status", [](const httplib::Request&, httplib::Response& response) {
            response.status = 599;
            response.set_content(pattern(2 * MiB), "application/octet-stream");
        });
        // Counts down one redirect per request: /hop/2 leads to /hop/1, /hop/0 and then /file, so
        // /hop/N costs N + 1 redirects.
        routes.Get(R"(/hop/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
            int left = std::stoi(request.matches[1]);
            response.set_redirect(left == 0 ? "/file" : "/hop/" + std::to_string(left - 1), 302);
        });
        // Keeps the host and port and changes the scheme, so the step down from https is what the
        // client has to refuse.
        routes.Get("/to-http", [this](const httplib::Request&, httplib::Response& response) {
            response.set_redirect("http://127.0.0.1:" + std::to_string(server_->port()) + "/file", 301);
        });
        server_->start();
    }

    // Members are destroyed in reverse order, so mutex_ and last_headers_ would go before server_.
    // Dropping the server here ends it while what its handlers use is still alive.
    void TearDown() override { server_.reset(); }

    // Downloads into dir_/out, created only when the download asks for it.
    std::expected<void, std::string> download(const std::string& path, std::string ca_file = {}) {
        if (ca_file.empty()) ca_file = server_->ca_file();
        return download_url(server_->url(path), ca_file);
    }

    std::expected<void, std::string> download_url(const std::string& url, const std::string& ca_file) {
        return download_url(url, ca_file, window_);
    }

    std::expected<void, std::string> download_url(const std::string& url, const std::string& ca_file,
                                                  RecordingWindow& window) {
        // The folder is opened before the download, but the file inside it is created by the
        // callback below. That lets destination_created() tell whether the downloader got as far
        // as asking for a file.
        auto folder = PrivateFolder::open(dir_ / "downloads");
        EXPECT_TRUE(folder) << folder.error();
        return download_os_file(
            DownloadSource{.address = url, .ca_file = ca_file},
            [&]() -> std::expected<tessarel::platform::OutputFile, std::string> {
                auto file = folder->create_new_file("out");
                if (!file) return std::unexpected(file.error().message());
                return std::move(*file);
            },
            window);
    }

    bool destination_created() const { return std::filesystem::exists(dir_ / "downloads" / "out"); }

    std::string downloaded() const { return tessarel::testing::read_file(dir_ / "downloads" / "out"); }

    // Reduces the window's osDownload events to (done, total) pairs in the order they were
    // recorded.
    static std::vector<std::pair<std::uint64_t, std::uint64_t>> progress(const RecordingWindow& window) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
        for (const auto& event : window.events_named("osDownload"))
            seen.emplace_back(event.payload.at("done").get<std::uint64_t>(), event.payload.at("total").get<std::uint64_t>());
        return seen;
    }

    tessarel::testing::TempFolder temp_;
    // Refers into temp_, so it has to stay declared after it.
    const std::filesystem::path& dir_ = temp_.path();
    std::unique_ptr<LoopbackHttpsServer> server_;
    RecordingWindow window_;
    std::mutex mutex_;
    httplib::Headers last_headers_;
};

TEST_F(DownloadTest, StreamsTheBodyIntoTheFileAndSaysWhoAsks) {
    auto result = download("/file?size=1500000");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(downloaded(), pattern(1500000));

    // The handler wrote the headers on a server thread, so they are read under the same lock.
    std::lock_guard lock(mutex_);
    auto header = [&](const char* name) {
        auto found = last_headers_.find(name);
        return found == last_headers_.end() ? std::string("(none)") : found->second;
    };
    EXPECT_EQ(header("User-Agent"), "Tessarel/1.0.5");
    // Identity: the announced length must be the count of bytes written.
    EXPECT_EQ(header("Accept-Encoding"), "identity");
    EXPECT_EQ(header("Connection"), "close");
    EXPECT_EQ(header("Accept"), "*/*");
}

// The totals show the rule for unknown lengths: a body sent chunked or without a length reports 0
// as its total, while done still ends at the real size. With full 64 KiB pieces, 614400 bytes
// would give events at 0, 262144, 524288 and 614400.
TEST_F(DownloadTest, ProgressComesAtTheStartEveryQuarterMebibyteAndAtTheEnd) {
    struct Case {
        const char* path;
        std::uint64_t size;
        std::uint64_t total;
    };
    for (const Case& c : {Case{"/file?size=614400", 614400, 614400}, Case{"/file?size=3000000", 3000000, 3000000},
                          Case{"/file?size=1200000&length=chunked", 1200000, 0},
                          Case{"/file?size=1200000&length=none", 1200000, 0}}) {
        SCOPED_TRACE(c.path);
        // A fresh window for each case, so that the first and last events belong to this download.
        RecordingWindow window;
        (void)download_url(server_->url(c.path), server_->ca_file(), window);
        auto seen = progress(window);
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(seen.front().first, 0u);
        EXPECT_EQ(seen.back().first, c.size);
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].second, c.total);
            // The first event has no predecessor, and the last comes when the body ends, so it may
            // follow after less than 256 KiB. Its upper bound is checked after the loop.
            if (i == 0 || i + 1 == seen.size()) continue;
            // One event per 256 KiB, from pieces of at most 64 KiB.
            std::uint64_t step = seen[i].first - seen[i - 1].first;
            EXPECT_GE(step, 262144u);
            EXPECT_LT(step, 262144u + 65536u);
        }
        // The size check above guarantees two events, so the index cannot wrap below zero.
        EXPECT_LT(seen.back().first - seen[seen.size() - 2].first, 262144u + 65536u);
        std::filesystem::remove(dir_ / "downloads" / "out");
    }
}

TEST_F(DownloadTest, AnswersThatAreNotTheImageAreRefusedBeforeAnyFileExists) {
    struct Case {
        const char* path;
        std::string_view failure;
    };
    // The third path is percent-encoded and makes the server send "text/html; charset=utf-8", so
    // the parameter after the semicolon must not hide the web page.
    for (const Case& c : {
             Case{"/missing", "TI's download site answered 404 Not Found"},
             Case{"/odd-status", "TI's download site answered 599 <unknown status code>"},
             Case{"/file?type=text/html%3B%20charset%3Dutf-8", "TI's download site sent a web page instead of the OS file"},
         }) {
        SCOPED_TRACE(c.path);
        auto result = download(c.path);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.failure);
        EXPECT_FALSE(destination_created());
        // window_ is shared by all three cases, so one progress event from an earlier case would
        // also fail here.
        EXPECT_TRUE(window_.events_named("osDownload").empty());
    }
}

TEST_F(DownloadTest, SizeRules) {
    struct Case {
        std::string path;
        std::optional<std::string_view> failure;
    };
    for (const Case& c : {
             // The smallest accepted image is exactly 1 MiB: 1048576 bytes pass and 1048575 do
             // not. The chunked cases give the same answers, so the limit must work on the bytes
             // received and not just on an announced length. The last case passes since the web
             // page check compares in lower case.
             Case{"/file?size=1048576", std::nullopt},
             Case{"/file?size=1048575", "The downloaded OS file is too small to be an OS"},
             Case{"/file?size=0", "The downloaded OS file is too small to be an OS"},
             Case{"/file?size=1048576&length=none", std::nullopt},
             Case{"/file?size=1048576&length=chunked", std::nullopt},
             Case{"/file?size=1048575&length=chunked", "The downloaded OS file is too small to be an OS"},
             Case{"/file?size=2000000&send=1500000", "The download stopped after 1500000 of 2000000 bytes"},
             // Without a length the end of a chunked body is still known: cut short is no success.
             Case{"/file?size=2000000&send=1500000&length=chunked", stopped},
             Case{"/file?type=Text/HTML", std::nullopt},
         }) {
        SCOPED_TRACE(c.path);
        auto result = download(c.path);
        if (c.failure) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.failure);
        } else {
            EXPECT_TRUE(result) << result.error();
        }
        // Both outcomes may leave the file behind, because removing a part file is not done by
        // download_os_file. Clearing it gives the next case an empty folder, and removing a file
        // that does not exist is no error.
        std::filesystem::remove(dir_ / "downloads" / "out");
    }
}

TEST_F(DownloadTest, FollowsFiveRedirects) {
    // /hop/4 goes through 3, 2, 1 and 0 before /file, which makes five redirects, the most that
    // are followed.
    auto five = download("/hop/4");
    EXPECT_TRUE(five) << five.error();
    EXPECT_EQ(downloaded(), pattern(2 * MiB));
}

// Each case breaks one condition and leaves the others intact, so a failure points to a single
// check. All share one message for the user, and the details go to stderr.
TEST_F(DownloadTest, WhatCannotBeSentSafelyCannotBeReached) {
    // A certificate unrelated to the server's; trusting it alone must not make the server
    // acceptable.
    tessarel::testing::TestCertificate stranger;
    stranger.write_pem(dir_ / "stranger.pem");
    // The client is given this server's own CA file, so the chain verifies and the mismatch of the
    // host name is the one reason left to refuse.
    LoopbackHttpsServer misnamed(dir_ / "misnamed-ca.pem", "127.0.0.2");
    misnamed.server().Get("/file", serve_test_file);
    misnamed.start();
    std::string trusted = server_->ca_file().string();
    // The strings are owned, since the URLs are built as temporaries and pointers into them would
    // dangle.
    struct Case {
        const char* what;
        std::string url;
        std::string ca_file;
    };
    for (const Case& c : {
             // /hop/5 needs six redirects, one above the limit that the five-redirect test
             // reaches.
             Case{"six redirects in a row", server_->url("/hop/5"), trusted},
             Case{"an untrusted certificate", server_->url("/file"), (dir_ / "stranger.pem").string()},
             Case{"a certificate for another host", misnamed.url("/file"), misnamed.ca_file().string()},
             Case{"a redirect to http", server_->url("/to-http"), trusted},
             Case{"plain http", "http://127.0.0.1:" + std::to_string(server_->port()) + "/file", trusted},
         }) {
        SCOPED_TRACE(c.what);
        ::testing::internal::CaptureStderr();
        auto result = download_url(c.url, c.ca_file);
        std::string errors = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), unreachable);
        EXPECT_TRUE(errors.starts_with("OS download: ")) << errors;
        EXPECT_FALSE(destination_created());
    }
}

TEST_F(DownloadTest, NobodyListeningCannotBeReached) {
    // The port must be read before the server goes. Once it is closed, a connection to that port
    // has no listener, and the CA path is built from dir_ because server_ is null by then.
    int port = server_->port();
    server_.reset();
    ::testing::internal::CaptureStderr();
    auto result = download_url("https://127.0.0.1:" + std::to_string(port) + "/file", (dir_ / "ca.pem").string());
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), unreachable);
}

// Answers one request with `reply`, then resets the connection: no TLS close,
// no FIN, which a library server cannot be made to do.
class ResettingServer {
public:
    // Port 0 from the zeroed address lets the kernel choose a free port, and getsockname reads it
    // back for url(). The socket already listens when the constructor returns, so a client can
    // connect before the thread reaches accept.
    ResettingServer(const tessarel::testing::TestCertificate& certificate, std::string reply) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("cannot listen");
        port_ = ntohs(address.sin_port);
        context_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(context_, certificate.certificate());
        SSL_CTX_use_PrivateKey(context_, certificate.key());
        // Started last, because serve_once uses listener_ and context_. The reply is moved into
        // the closure so that it outlives the constructor.
        thread_ = std::thread([this, reply = std::move(reply)] { serve_once(reply); });
    }
    // The join comes first since the thread still uses the context and the listener. The wait for
    // a client is limited to ten seconds, so a test that never connects does not hang here.
    ~ResettingServer() {
        thread_.join();
        SSL_CTX_free(context_);
        ::close(listener_);
    }

    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/file"; }

private:
    void serve_once(const std::string& reply) {
        pollfd waiting{.fd = listener_, .events = POLLIN, .revents = 0};
        if (::poll(&waiting, 1, 10000) != 1) return;
        int connection = ::accept(listener_, nullptr, nullptr);
        SSL* tls = SSL_new(context_);
        SSL_set_fd(tls, connection);
        if (SSL_accept(tls) == 1) {
            std::string request;
            char buffer[4096];
            // A request may arrive in several reads, so bytes are collected until the blank line
            // that ends the headers. An error or a close ends the loop early.
            while (request.find("\r\n\r\n") == std::string::npos) {
                int n = SSL_read(tls, buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            SSL_write(tls, reply.data(), static_cast<int>(reply.size()));
        }
        // Lingering for zero seconds makes close drop the connection with a reset instead of an
        // orderly end. SSL_shutdown is left out for the same reason. SSL_free can follow the close
        // because SSL_set_fd does not hand over ownership of the descriptor.
        linger option{.l_onoff = 1, .l_linger = 0};
        ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &option, sizeof option);
        ::close(connection);
        SSL_free(tls);
    }

    int listener_ = -1;
    int port_ = 0;
    SSL_CTX* context_ = nullptr;
    std::thread thread_;
};

TEST_F(DownloadTest, AConnectionResetInTheBodyStopsTheDownload) {
    tessarel::testing::TestCertificate certificate;
    certificate.write_pem(dir_ / "reset-ca.pem");
    // Announces 2 MiB but carries 300000 bytes, so the reset comes while the client still expects
    // most of the body.
    ResettingServer server(certificate, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                        "Content-Length: 2097152\r\nConnection: close\r\n\r\n" +
                                            pattern(300000));
    ::testing::internal::CaptureStderr();
    auto result = download_url(server.url(), (dir_ / "reset-ca.pem").string());
    std::string errors = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result);
    // A reset gives the general message, unlike a body that ends early without one, which reports
    // "after 1500000 of 2000000 bytes" in the size rules.
    EXPECT_EQ(result.error(), stopped);
    EXPECT_TRUE(errors.starts_with("OS download: ")) << errors;
}

TEST(ResponseHead, WebPagesAreTextContentTypesInLowerCase) {
    struct Case {
        std::string_view type;
        bool web_page;
    };
    // The bare prefix "text/" is enough, but it must stand at the start and in lower case. A DEL
    // or non-ASCII byte anywhere makes the value not count as a web page, whereas a tab is
    // allowed.
    for (const Case& c : {Case{"text/html; charset=utf-8", true}, Case{"text/plain", true}, Case{"text/", true},
                          Case{"Text/HTML", false}, Case{"application/octet-stream", false},
                          Case{"application/text/html", false}, Case{"text/html\x7f", false},
                          Case{"text/h\xc3\xa9", false}, Case{"text/html\t; a=b", true}, Case{"", false}}) {
        EXPECT_EQ(tessarel::osupdate::is_web_page(c.type), c.web_page) << c.type;
    }
}

TEST(ResponseHead, AnnouncedSizeIsADecimalCountThatFits64Bits) {
    struct Case {
        std::optional<std::string_view> header;
        std::uint64_t size;
    };
    // 18446744073709551615 is the largest 64-bit value; one more does not fit and yields 0. One
    // leading plus sign is accepted, but trailing characters spoil the whole number: "5 " gives 0
    // and not 5. A missing header and a real "0" look the same to the caller.
    for (const Case& c : {Case{"2000000", 2000000}, Case{"+2000000", 2000000}, Case{"0", 0}, Case{"007", 7},
                          Case{"18446744073709551615", 18446744073709551615u}, Case{"18446744073709551616", 0},
                          Case{"+", 0}, Case{"-", 0}, Case{"-5", 0}, Case{"++5", 0}, Case{"5 ", 0}, Case{"0x10", 0},
                          Case{"1e6", 0}, Case{"", 0}, Case{std::nullopt, 0}}) {
        EXPECT_EQ(tessarel::osupdate::announced_size(c.header), c.size) << c.header.value_or("(none)");
    }
}

}  // namespace
