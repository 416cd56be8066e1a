#pragma once
// The one reader of a shell operation's JSON arguments: the keys are checked against those the
// operation takes, a key given as null counts as not given, and every sentence names the operation
// and the key. Two families of operations word their sentences their own way (the pages already
// match them), so the reader is told which it speaks.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

#include "common/result.hpp"
#include "shell/invoke.hpp"
#include "shell/resources.hpp"

namespace zarvel::shell::facilities {

enum class Wording : std::uint8_t {
    // app, event, image, path, resources, webview, window: "The operation window|title takes no
    // argument "x"", "The operation … needs the argument …"; no arguments at all read as none given.
    core,
    // menu and tray: "menu|create does not take "x"", "menu|create needs the argument …"; the
    // arguments must be an object.
    menu,
};

// A whole number from 0 (JSON from pages gives these as unsigned, JSON built in code as signed).
std::optional<std::uint64_t> whole_number(const json::Json& v);
// The resource number a value gives, if it is one.
std::optional<ResourceTable::Id> resource_number(const json::Json& v);

class Args {
public:
    // Fails when the call carries a raw body, its arguments are not an object, or it has a key not
    // among `keys`.
    static Result<Args> read(Wording wording, const InvokeCall& call, const std::vector<std::string>& keys);
    // The same for an object inside the arguments (an item described in place).
    static Result<Args> of(Wording wording, std::string operation, const json::Json& args,
                           const std::vector<std::string>& keys);

    const std::string& operation() const { return operation_; }
    bool has(std::string_view key) const { return get(key) != nullptr; }
    // The value, or nullptr when it is missing or null.
    const json::Json* get(std::string_view key) const;

    Result<std::string> text(std::string_view key) const;
    Result<std::optional<std::string>> optional_text(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<std::optional<bool>> optional_bool(std::string_view key) const;
    Result<std::uint32_t> u32(std::string_view key) const;
    Result<std::int32_t> i32(std::string_view key) const;
    Result<std::vector<std::string>> texts(std::string_view key) const;
    // A list of byte values (0 to 255) or the bytes in standard base64.
    Result<std::vector<std::uint8_t>> bytes(std::string_view key) const;
    // A resource number.
    Result<ResourceTable::Id> rid(std::string_view key = "rid") const;

    // "The argument "<key>" of <operation> must be <what>".
    std::string wrong(std::string_view key, std::string_view what) const;
    // "[The operation ]<operation> needs the argument "<key>"".
    std::string missing(std::string_view key) const;
    // "The operation <operation> takes no argument "<key>"" or "<operation> does not take "<key>"".
    std::string not_taken(std::string_view key) const;

private:
    Args(Wording wording, std::string operation) : wording_(wording), operation_(std::move(operation)) {}
    static Result<Args> check(Args args, const json::Json* given, const std::vector<std::string>& keys);

    Wording wording_;
    std::string operation_;
    const json::Json* args_ = nullptr;  // the call's; the call outlives the reading
};

}  // namespace zarvel::shell::facilities
