/*
 * Builds the shared material through the openssl and minisign command-line tools, which must be on
 * PATH. Static pointers hold the suite-wide state: the temporary root, the server and the fake
 * installer's bytes. They are created in SetUpTestSuite and freed in TearDownTestSuite. Each test
 * then gets its own directory, its own download directory and fresh settings pointing at the
 * server's /latest.json. Helpers sign bytes with a named key and build release records in the
 * updater's JSON format.
 */
#pragma once
// The updater tests' fixture: signing keys made by minisign, a certificate for 127.0.0.1 and a
// loopback HTTPS server that answers release records and packages, made once per suite.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "common/base64.hpp"
#include "desktop/src/lib/updater/updater.hpp"
#include "tests/updater/https_server.hpp"

namespace zarvel::updater {

using Json = ::zarvel::json::Json;
using testing::HttpsServer;

// Reads a whole file as bytes; a file that cannot be opened yields an empty string.
inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void run(const std::string& command) {
    // stdin and output are redirected so the tools run silently and cannot stop to prompt.
    // std::system returns a wait status, which the macros unpack.
    const int rc = std::system((command + " >/dev/null 2>&1 </dev/null").c_str());
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << command;
}

// Wraps the path in single quotes for the shell; the paths passed here come from mkdtemp, fixed
// names and test names.
inline std::string sh_quote(const fs::path& p) {
    return "'" + p.string() + "'";
}

// Test keys, a certificate for 127.0.0.1 and the server, made once for the suite.
class UpdaterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/zarvel-updater-test-XXXXXX";
        // mkdtemp replaces the XXXXXX in tmpl in place, so tmpl then names the created directory.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = new fs::path(tmpl);
        const fs::path& r = *root_;
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
            "/CN=127.0.0.1"
            " -addext subjectAltName=IP:127.0.0.1 -keyout " +
            sh_quote(r / "tls.key") + " -out " + sh_quote(r / "tls.pem"));
        // The good key is the one the settings trust; the other key produces correctly formed
        // signatures that must be refused. -W creates the keys without a password.
        for (const char* name : {"good", "other"})
            run("minisign -G -W -f -p " + sh_quote(r / (std::string(name) + ".pub")) + " -s " +
                sh_quote(r / (std::string(name) + ".key")));
        // Started only after the certificate and key files exist, because the constructor loads
        // them.
        server_ = new HttpsServer(r / "tls.pem", r / "tls.key");
        package_ = new std::string(slurp(ZARVEL_FAKE_INSTALLER));
        // The package is the fake installer program itself, so a started update leaves a file
        // behind that shows its arguments.
        ASSERT_FALSE(package_->empty());
    }
    static void TearDownTestSuite() {
        // The server goes first, which joins its thread, before the files it was loaded from are
        // removed.
        delete server_;
        delete package_;
        fs::remove_all(*root_);
        delete root_;
    }

    void SetUp() override {
        // A per-test directory under the shared root keeps each test's signed files and downloads
        // apart.
        dir_ = *root_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(dir_);
        // Release 1.6.0 is newer than this version, while 1.5.69 and 1.5.68 are not.
        env_.current_version = "1.5.69";
        env_.fetch.ca_file = *root_ / "tls.pem";
        env_.fetch.timeout_seconds = 60;
        env_.download_dir = dir_ / "updates";
        settings_.pubkey = pubkey_setting("good");
        settings_.endpoints = {server_->url("/latest.json")};
    }

    // The setting is the base64 of the whole .pub file text, comment line included.
    static std::string pubkey_setting(const std::string& name) {
        return base64_encode(slurp(*root_ / (name + ".pub")));
    }

    // The .minisig text for these bytes, signed with the named key.
    std::string sign(const std::string& bytes, const std::string& key, bool legacy = false) {
        // A fresh numbered file per call, so one signature never overwrites another within a test.
        const fs::path f = dir_ / ("signed-" + std::to_string(++signed_));
        std::ofstream(f, std::ios::binary) << bytes;
        // -l produces the legacy, non-prehashed form. -t sets the trusted comment that the
        // minisign test reads back.
        run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + sh_quote(*root_ / (key + ".key")) +
            " -m " + sh_quote(f) + " -x " + sh_quote(f.string() + ".minisig") + " -t 'zarvel test'");
        return slurp(f.string() + ".minisig");
    }

    // Includes a second platform entry with dummy values, so the parser has to select the entry
    // for platform_key(). The signature travels as the base64 of the .minisig text.
    static Json release(const std::string& version, const std::string& url, const std::string& minisig) {
        return Json{{"version", version},
                    {"notes", "Fixes"},
                    {"pub_date", "2025-01-02T03:04:05Z"},
                    {"platforms",
                     {{"windows-x86_64", {{"url", "https://127.0.0.1/other.exe"}, {"signature", "AAAA"}}},
                      {std::string(platform_key()), {{"url", url}, {"signature", base64_encode(minisig)}}}}}};
    }

    void serve_release(const std::string& path, const Json& record) {
        server_->set(path, {200, {{"Content-Type", "application/json"}}, record.dump()});
    }

    // The error_code overload gives an empty list when the download directory was never created,
    // instead of throwing.
    std::vector<fs::path> downloaded() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(env_.download_dir, ec)) out.push_back(e.path());
        return out;
    }

    inline static fs::path* root_ = nullptr;
    inline static HttpsServer* server_ = nullptr;
    inline static std::string* package_ = nullptr;
    fs::path dir_;
    int signed_ = 0;
    UpdaterSettings settings_;
    UpdaterEnvironment env_;
};

}  // namespace zarvel::updater
