#pragma once
// A test certificate authority made at test start (openssl), and a TLS front on 127.0.0.1 that hands
// every connection's bytes on to a plain loopback port, so that wss runs against the stand-in.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zarvel::test {

class TestCa {
public:
    // Makes the authority in folder.
    explicit TestCa(std::filesystem::path folder);
    const std::filesystem::path& ca_file() const { return ca_; }
    // A server certificate (and key) for these subject alternative names ("IP:127.0.0.1", "DNS:x").
    struct Issued {
        std::filesystem::path cert, key;
    };
    Issued issue(const std::string& name, const std::vector<std::string>& alt_names) const;

private:
    std::filesystem::path folder_, ca_, ca_key_;
};

class TlsForwarder {
public:
    TlsForwarder(const TestCa::Issued& identity, std::uint16_t target_port);
    ~TlsForwarder();
    std::uint16_t port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zarvel::test
