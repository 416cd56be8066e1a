#pragma once
// A command call's reply as one string a test compares: the JSON value's text, the error sentence
// prefixed with "error: ", or "bytes".
#include <future>
#include <memory>
#include <string>
#include <variant>

#include "common/json.hpp"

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

}  // namespace zarvel::test
