// TLS for tests, made at test time: a private certificate authority that issues server certificates,
// and a TLS front that serves a plain server of the test (the stand-in service, its relay) as HTTPS and
// WSS on 127.0.0.1. Nothing of it is kept on disk beyond the files a test writes into its own folder.
//
//   TestAuthority authority("Tolva Test Authority");
//   TlsFront front(authority.issue({"IP:127.0.0.1"}), service.port());
//   authority.write_certificate(dir / "ca.pem");      // for SSL_CERT_FILE
//   ... call front.origin() ...
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolva::test {

// A server's certificate and private key, both PEM.
struct TlsIdentity {
    std::string certificate;
    std::string key;
};

// A certificate authority of its own (an EC P-256 key, valid from an hour ago for a day).
class TestAuthority {
public:
    explicit TestAuthority(const std::string &name);
    ~TestAuthority();
    TestAuthority(const TestAuthority &) = delete;
    TestAuthority &operator=(const TestAuthority &) = delete;

    // A server certificate for the subject alternative names given in OpenSSL's form ("IP:127.0.0.1",
    // "DNS:localhost"), signed by this authority.
    TlsIdentity issue(const std::vector<std::string> &names) const;

    std::string certificate() const;
    // The authority's certificate as a PEM file (what SSL_CERT_FILE names).
    void write_certificate(const std::filesystem::path &file) const;
    // The certificate under its subject-hash name in `folder` (what SSL_CERT_DIR names).
    void write_hashed(const std::filesystem::path &folder) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Accepts TLS connections on 127.0.0.1 with `identity` and relays every byte of each, both ways, to
// 127.0.0.1:`backend`; a connection whose client refuses the certificate never reaches the backend.
class TlsFront {
public:
    TlsFront(const TlsIdentity &identity, std::uint16_t backend);
    ~TlsFront();
    TlsFront(const TlsFront &) = delete;
    TlsFront &operator=(const TlsFront &) = delete;

    std::uint16_t port() const;
    // "https://<host>:<port>"
    std::string origin(const std::string &host = "127.0.0.1") const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// What OpenSSL's defaults trust for as long as this lives: SSL_CERT_FILE and SSL_CERT_DIR set to the
// paths given, an empty path leaving that variable unset (the system's store then). The values from
// before come back at the end.
class TrustSetting {
public:
    TrustSetting(const std::filesystem::path &file, const std::filesystem::path &dir);
    ~TrustSetting();
    TrustSetting(const TrustSetting &) = delete;
    TrustSetting &operator=(const TrustSetting &) = delete;

private:
    std::optional<std::string> file_, dir_;
};

} // namespace tolva::test
