#pragma once
// Calls the shell's operations the way a page does (App::invoke) and takes the answer at once.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/app.hpp"

namespace zarvel::shell::test_facilities {

using Json = json::Json;

// The answer of one call: the JSON value, the bytes, or the error sentence.
struct Answer {
    std::optional<Json> value;
    std::optional<Bytes> bytes;
    std::optional<std::string> error;
};

inline Answer call(App& app, const std::string& window, const std::string& key, InvokePayload payload) {
    std::optional<InvokeReply> got;
    app.invoke(window, key, std::move(payload), [&](InvokeReply r) { got = std::move(r); });
    Answer out;
    if (!got) {
        out.error = "(no answer yet)";
        return out;
    }
    if (auto* v = std::get_if<Json>(&*got)) out.value = *v;
    if (auto* b = std::get_if<Bytes>(&*got)) out.bytes = *b;
    if (auto* e = std::get_if<InvokeError>(&*got)) out.error = e->message;
    return out;
}

inline Answer call(App& app, const std::string& key, Json args = Json::object()) {
    return call(app, "main", key, InvokePayload{std::move(args)});
}

// The value of a call that must succeed (null on failure, with the failure reported).
inline Json value_of(App& app, const std::string& key, Json args = Json::object()) {
    Answer a = call(app, key, std::move(args));
    EXPECT_FALSE(a.error) << key << ": " << a.error.value_or("");
    return a.value.value_or(Json());
}

}  // namespace zarvel::shell::test_facilities
