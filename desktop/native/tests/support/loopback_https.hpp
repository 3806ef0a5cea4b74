#pragma once
// An HTTPS server on the loopback interface for download tests, with a
// self-signed certificate made on the spot, which a client trusts through the
// CA file this writes.

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace tessarel::testing {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// A self-signed certificate for 127.0.0.1 and localhost.
class TestCertificate {
public:
    TestCertificate() : key_(EVP_EC_gen("P-256")), certificate_(X509_new()) {
        if (!key_ || !certificate_) throw std::runtime_error("cannot make a test certificate");
        X509* x = certificate_.get();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
        X509_set_pubkey(x, key_.get());
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                                   -1, 0);
        X509_set_issuer_name(x, name);
        add_extension(NID_basic_constraints, "critical,CA:TRUE");
        add_extension(NID_key_usage, "critical,digitalSignature,keyCertSign");
        add_extension(NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        if (X509_sign(x, key_.get(), EVP_sha256()) == 0) throw std::runtime_error("cannot sign the test certificate");
    }

    X509* certificate() const { return certificate_.get(); }
    EVP_PKEY* key() const { return key_.get(); }

    void write_pem(const std::filesystem::path& path) const {
        std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "w"), &std::fclose);
        if (!file || PEM_write_X509(file.get(), certificate_.get()) == 0)
            throw std::runtime_error("cannot write the test certificate");
    }

private:
    void add_extension(int nid, const char* value) {
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, certificate_.get(), certificate_.get(), nullptr, nullptr, 0);
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        if (extension == nullptr) throw std::runtime_error("cannot make a certificate extension");
        X509_add_ext(certificate_.get(), extension, -1);
        X509_EXTENSION_free(extension);
    }

    std::unique_ptr<EVP_PKEY, KeyFree> key_;
    std::unique_ptr<X509, X509Free> certificate_;
};

// Deterministic bytes of a test image.
inline std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + 7) & 0xff);
    return bytes;
}

inline std::size_t param(const httplib::Request& request, const char* name, std::size_t fallback) {
    return request.has_param(name) ? std::stoull(request.get_param_value(name)) : fallback;
}

// ?size=N[&send=M][&type=T][&length=chunked|none]: N pattern bytes, of which only
// the first M are sent before the connection closes.
inline void serve_test_file(const httplib::Request& request, httplib::Response& response) {
    std::size_t size = param(request, "size", 2 * 1048576);
    std::size_t send = param(request, "send", size);
    std::string type = request.has_param("type") ? request.get_param_value("type") : "application/octet-stream";
    std::string length = request.has_param("length") ? request.get_param_value("length") : "";
    auto body = std::make_shared<std::string>(pattern(size));
    // With a length the server knows the end; without one the provider says so.
    auto provide = [body, send, with_length = length.empty()](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= send) return false;
        std::size_t n = std::min<std::size_t>(65536, send - offset);
        sink.write(body->data() + offset, n);
        if (!with_length && offset + n == body->size()) sink.done();
        return true;
    };
    if (length == "chunked")
        response.set_chunked_content_provider(type, provide);
    else if (length == "none")
        response.set_content_provider(type, provide);
    else
        response.set_content_provider(size, type, [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            return provide(offset, sink);
        });
}

// Register routes on server() before start(); the server stops when this goes.
class LoopbackHttpsServer {
public:
    // The certificate names 127.0.0.1 and localhost: served from another
    // loopback address it fails the client's host check.
    explicit LoopbackHttpsServer(const std::filesystem::path& ca_file, std::string host = "127.0.0.1")
        : ca_file_(ca_file), host_(std::move(host)), server_(certificate_.certificate(), certificate_.key()) {
        certificate_.write_pem(ca_file_);
    }
    ~LoopbackHttpsServer() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }

    httplib::SSLServer& server() { return server_; }

    void start() {
        port_ = server_.bind_to_any_port(host_);
        if (port_ <= 0) throw std::runtime_error("cannot bind the loopback server");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() before the accept loop runs would leave the loop running for ever.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    int port() const { return port_; }
    std::string url(const std::string& path) const { return "https://" + host_ + ":" + std::to_string(port_) + path; }
    const std::filesystem::path& ca_file() const { return ca_file_; }

private:
    TestCertificate certificate_;
    std::filesystem::path ca_file_;
    std::string host_;
    httplib::SSLServer server_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace tessarel::testing
