/*
 * Creates certificates in memory with OpenSSL, terminates TLS in front of a plain loopback port
 * and switches the process's trust variables. The authority signs itself on construction and then
 * signs a fresh key for each identity it issues; TlsFront loads that identity before it starts
 * accepting. Each accepted client becomes a Passage, which finishes the handshake, connects to the
 * backend and then copies both directions independently. Handlers run on one I/O thread, so the
 * passages need no locks. TrustSetting works apart from the front, through environment variables
 * alone.
 */
#include "tls_front.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace tolva::test {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Named, not anonymous: the authority's Impl keeps them.
namespace certificates {
// OpenSSL objects have their own free functions. Holding them in unique_ptr with these deleters
// releases them when a later check throws.
struct KeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509 *cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
} // namespace certificates
using certificates::Cert;
using certificates::Key;

namespace {

// Turns OpenSSL's return codes into exceptions. Callers compare first, since success is 1 for some
// functions and a positive length for X509_sign.
void check(bool ok, const char *what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key new_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EVP_EC_gen");
    return key;
}

// Builds an extension from OpenSSL's text form. The context supplies both certificates because
// values such as "hash" and "keyid:always" are computed from the subject's or issuer's key data,
// not from the text.
void add_extension(X509 *cert, X509 *issuer, int nid, const std::string &value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(extension != nullptr, value.c_str());
    // X509_add_ext stores a copy, so the extension is freed here in either case, before the check
    // that may throw.
    const bool added = X509_add_ext(cert, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    check(added, "X509_add_ext");
}

// A certificate of `key` named `common_name`, valid from an hour ago for a day, not yet issued or
// signed.
Cert new_certificate(EVP_PKEY *key, const std::string &common_name, long serial) {
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    check(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey");
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(common_name.c_str()), -1, -1, 0);
    return cert;
}

// What `write` puts into a memory BIO, as text.
template <class Write> std::string pem_from(Write write) {
    BIO *bio = BIO_new(BIO_s_mem());
    check(bio != nullptr, "BIO_new");
    std::string pem;
    const bool written = write(bio) == 1;
    if (written) {
        char *data = nullptr;
        // The data pointer refers to the BIO's own memory, so the text is copied out before
        // BIO_free. The failure check waits until after the free, so that throwing does not leak
        // the BIO.
        long size = BIO_get_mem_data(bio, &data);
        pem.assign(data, static_cast<std::size_t>(size));
    }
    BIO_free(bio);
    check(written, "PEM_write_bio");
    return pem;
}

std::string pem_of(X509 *cert) {
    return pem_from([cert](BIO *bio) { return PEM_write_bio_X509(bio, cert); });
}

std::string pem_of(EVP_PKEY *key) {
    return pem_from([key](BIO *bio) { return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

} // namespace

struct TestAuthority::Impl {
    Key key = new_key();
    Cert cert;
    // Mutable so that the const issue() can advance it. The authority's own certificate takes 1,
    // the first issued one 2, and so on, which keeps serials distinct under one issuer.
    mutable long serial = 1;
};

TestAuthority::TestAuthority(const std::string &name) : impl_(std::make_unique<Impl>()) {
    Cert cert = new_certificate(impl_->key.get(), name, impl_->serial++);
    X509 *self = cert.get();
    // Issuer and subject are the same name, and the signature below uses the certificate's own
    // key: this makes it a self-signed root.
    check(X509_set_issuer_name(self, X509_get_subject_name(self)) == 1, "X509_set_issuer_name");
    add_extension(self, self, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(self, self, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Must come before the authority key identifier, which copies this value from the issuer, here
    // the certificate itself; "always" makes a missing one an error.
    add_extension(self, self, NID_subject_key_identifier, "hash");
    add_extension(self, self, NID_authority_key_identifier, "keyid:always");
    // Signing comes last because the signature covers the names, key and extensions; a later
    // change would invalidate it.
    check(X509_sign(self, impl_->key.get(), EVP_sha256()) > 0, "X509_sign");
    impl_->cert = std::move(cert);
}

TestAuthority::~TestAuthority() = default;

TlsIdentity TestAuthority::issue(const std::vector<std::string> &names) const {
    Key key = new_key();
    Cert cert = new_certificate(key.get(), "tolva test server", impl_->serial++);
    X509 *issuer = impl_->cert.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) == 1, "X509_set_issuer_name");
    std::string alternatives;
    for (const auto &name : names) alternatives += (alternatives.empty() ? "" : ",") + name;
    add_extension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), issuer, NID_subject_alt_name, alternatives);
    add_extension(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
    // Signed with the authority's key, while the certificate carries the new key made above.
    check(X509_sign(cert.get(), impl_->key.get(), EVP_sha256()) > 0, "X509_sign");
    // The server sends its own certificate only, as servers under a root of their own do.
    return TlsIdentity{pem_of(cert.get()), pem_of(key.get())};
}

std::string TestAuthority::certificate() const { return pem_of(impl_->cert.get()); }

void TestAuthority::write_certificate(const std::filesystem::path &file) const {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete on return.
    std::ofstream(file, std::ios::binary) << certificate();
}

void TestAuthority::write_hashed(const std::filesystem::path &folder) const {
    std::filesystem::create_directories(folder);
    char name[16];
    // OpenSSL finds certificates in a folder by file name: the subject hash as eight hex digits,
    // then a counter, 0 for the first with that hash. With the terminator that is 11 characters.
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(impl_->cert.get()));
    write_certificate(folder / name);
}

// ---- the front ----

namespace {

// One client connection and its connection to the backend; lives as long as a handler holds it.
// Everything runs on the front's one I/O thread.
class Passage : public std::enable_shared_from_this<Passage> {
public:
    // The backend socket takes its executor from client_, not from the moved-from parameter, which
    // relies on client_ being declared first.
    Passage(tcp::socket client, ssl::context &tls, std::uint16_t backend)
        : client_(std::move(client), tls), backend_(client_.get_executor()), backend_port_(backend) {}

    // Needs an object already owned by a shared_ptr, or shared_from_this throws. Each handler
    // captures self, which keeps the passage alive between steps.
    void start() {
        client_.async_handshake(ssl::stream_base::server, [self = shared_from_this()](boost::system::error_code ec) {
            if (ec) return self->close();
            tcp::endpoint to(asio::ip::make_address("127.0.0.1"), self->backend_port_);
            self->backend_.async_connect(to, [self](boost::system::error_code ec) {
                if (ec) return self->close();
                self->from_client();
                self->from_backend();
            });
        });
    }

private:
    void from_client() {
        client_.async_read_some(asio::buffer(up_), [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
            if (ec) return self->close();
            // The next read starts only when this write has finished, so up_ is not overwritten
            // while still being sent, and a slow backend holds the client back.
            asio::async_write(self->backend_, asio::buffer(self->up_.data(), n),
                              [self](boost::system::error_code ec, std::size_t) {
                                  if (ec) return self->close();
                                  self->from_client();
                              });
        });
    }

    void from_backend() {
        backend_.async_read_some(asio::buffer(down_), [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
            if (ec) {
                // The backend said all it has: end the TLS session properly, so the client reads an end and
                // not a cut.
                self->client_.async_shutdown([self](boost::system::error_code) { self->close(); });
                return;
            }
            asio::async_write(self->client_, asio::buffer(self->down_.data(), n),
                              [self](boost::system::error_code ec, std::size_t) {
                                  if (ec) return self->close();
                                  self->from_backend();
                              });
        });
    }

    // Can run more than once: closing the sockets cancels the other direction's pending operation,
    // whose handler ends here too. The ignored error code makes the repeat harmless.
    void close() {
        boost::system::error_code ignored;
        client_.lowest_layer().close(ignored);
        backend_.close(ignored);
    }

    ssl::stream<tcp::socket> client_;
    tcp::socket backend_;
    std::uint16_t backend_port_;
    std::array<char, 16384> up_{};
    std::array<char, 16384> down_{};
};

} // namespace

struct TlsFront::Impl {
    // Port 0 lets the system pick a free port, which TlsFront::port() reads back from the
    // acceptor.
    Impl(const TlsIdentity &identity, std::uint16_t backend)
        : tls(ssl::context::tls_server), acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          backend(backend) {
        tls.use_certificate_chain(asio::buffer(identity.certificate));
        tls.use_private_key(asio::buffer(identity.key), ssl::context::pem);
        // Queued before the thread starts, because run() returns at once when there is no work.
        accept();
        thread = std::thread([this] { io.run(); });
    }
    ~Impl() {
        // stop() makes run() return without waiting for open connections. The join has to finish
        // before the members that the thread uses are destroyed.
        io.stop();
        thread.join();
    }

    void accept() {
        acceptor.async_accept([this](boost::system::error_code ec, tcp::socket client) {
            if (ec) return;
            std::make_shared<Passage>(std::move(client), tls, backend)->start();
            // Waits for the next client while the passage just started goes on by itself. An
            // accept error returns above and ends the chain.
            accept();
        });
    }

    // Order matters: acceptor is built from io and so must follow it.
    ssl::context tls;
    asio::io_context io;
    tcp::acceptor acceptor;
    std::uint16_t backend;
    std::thread thread;
};

TlsFront::TlsFront(const TlsIdentity &identity, std::uint16_t backend)
    : impl_(std::make_unique<Impl>(identity, backend)) {}

TlsFront::~TlsFront() = default;

std::uint16_t TlsFront::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string TlsFront::origin(const std::string &host) const {
    return "https://" + host + ":" + std::to_string(port());
}

// ---- trust ----

namespace {

std::optional<std::string> read_env(const char *name) {
    const char *value = std::getenv(name);
    // Copies the text, since getenv's pointer may not survive a later setenv. An unset variable
    // gives nullopt.
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void put_env(const char *name, const std::optional<std::string> &value) {
    // An empty value is handled like a missing one: the variable is removed, not set to an empty
    // string.
    if (value && !value->empty())
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

} // namespace

// The old values are read in the initializer list, before the body overwrites them. The variables
// belong to the whole process, so nested settings must end in reverse order to restore properly.
TrustSetting::TrustSetting(const std::filesystem::path &file, const std::filesystem::path &dir)
    : file_(read_env("SSL_CERT_FILE")), dir_(read_env("SSL_CERT_DIR")) {
    put_env("SSL_CERT_FILE", file.string());
    put_env("SSL_CERT_DIR", dir.string());
}

TrustSetting::~TrustSetting() {
    put_env("SSL_CERT_FILE", file_);
    put_env("SSL_CERT_DIR", dir_);
}

} // namespace tolva::test
