#pragma once
// A small HTTPS server on 127.0.0.1 for the updater's tests: fixed answers by path, one connection at
// a time, on a thread of its own.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zarvel::testing {

class HttpsServer {
public:
    struct Answer {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
    };

    HttpsServer(const std::filesystem::path& cert_pem, const std::filesystem::path& key_pem);
    ~HttpsServer();

    void set(const std::string& path, Answer answer);
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;
    int hits(const std::string& path) const;

private:
    struct Impl;
    void serve_one(void* socket);
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    std::map<std::string, int> hits_;
    std::thread thread_;
};

}  // namespace zarvel::testing
