// zarvel-core-stand-in: a small Core server on 127.0.0.1 for tests and local runs.
//
//   zarvel-core-stand-in [--port N] [--test-control] [--clock-offset SECONDS] [--proof-window SECONDS]
//                        [--token-delivery cookie|body|both] [--data FOLDER]
//
// With --data, the accounts and sessions are kept in FOLDER/accounts.json (the folder is made 0700)
// and outlive a restart; without it they live in memory only.
//
// The port (0 = any free one) is printed on stdout as the first line once the server listens.
#include <sodium.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "core-stand-in/server.hpp"

namespace standin {
int run_server(unsigned short port, State& state);
}

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    long port = 0;
    bool control = false;
    long long offset = 0;
    long long window = 30;
    std::string delivery = "both";
    std::string data;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "[core-stand-in] " << a << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--port")
            port = std::stol(value());
        else if (a == "--test-control")
            control = true;
        else if (a == "--clock-offset")
            offset = std::stoll(value());
        else if (a == "--proof-window")
            window = std::stoll(value());
        else if (a == "--token-delivery")
            delivery = value();
        else if (a == "--data")
            data = value();
        else {
            std::cerr << "[core-stand-in] unknown argument " << a << "\n";
            return 2;
        }
    }
    if (port < 0 || port > 65535 || (delivery != "cookie" && delivery != "body" && delivery != "both")) {
        std::cerr << "[core-stand-in] bad arguments\n";
        return 2;
    }
    standin::State state(control);
    state.set_clock_offset(offset);
    state.set_proof_window(window);
    state.token_delivery = delivery;
    if (!data.empty()) {
        if (::mkdir(data.c_str(), 0700) != 0 && errno != EEXIST) {
            std::cerr << "[core-stand-in] the data folder cannot be made: " << std::strerror(errno) << "\n";
            return 2;
        }
        if (auto failed = state.use_store(data + "/accounts.json")) {
            std::cerr << "[core-stand-in] " << *failed << "\n";
            return 2;
        }
    }
    return standin::run_server(static_cast<unsigned short>(port), state);
}
