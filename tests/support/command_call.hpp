#pragma once
// A command call through the dispatcher, its reply as one string a test compares: the JSON value's
// text, the error sentence prefixed with "error: ", or "bytes".
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <variant>

#include "common/json.hpp"

#include "desktop/src/commands/dispatcher.hpp"
#include "shell/invoke.hpp"

namespace zarvel::test {

// A responder that sets done to the reply's text.
inline shell::InvokeResponder reply_text(std::shared_ptr<std::promise<std::string>> done) {
    return shell::InvokeResponder([done = std::move(done)](shell::InvokeReply reply) {
        if (auto* e = std::get_if<shell::InvokeError>(&reply))
            done->set_value("error: " + e->message);
        else if (auto* j = std::get_if<json::Json>(&reply))
            done->set_value(j->dump());
        else
            done->set_value("bytes");
    });
}

// Calls command from window with args through the registry and waits for the reply's text.
inline std::string call_text(const commands::Registry& registry, const std::string& window, const std::string& command,
                             json::Json args) {
    auto done = std::make_shared<std::promise<std::string>>();
    auto result = done->get_future();
    shell::InvokeCall c;
    c.window = window;
    c.command = command;
    c.payload = std::move(args);
    c.responder = reply_text(done);
    EXPECT_TRUE(commands::dispatch_command(registry, c)) << command;
    return result.get();
}

}  // namespace zarvel::test
