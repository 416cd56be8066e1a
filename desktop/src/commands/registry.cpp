/*
 * Holds the out-of-line parts of the binding layer: the sentences for missing, mistyped or
 * unreadable arguments, and the scalar readers the templated decoders call. It also holds the
 * exception answer, the task posting and Binder::add, which stores each row's body. The readers
 * turn the json helpers' optional results into Result values whose error names the command and the
 * key. Binder::add records duplicate bindings and rows bound from another area, for the Registry
 * to report. The last two functions give the page side the command names in table order.
 */
#include "desktop/src/commands/registry.hpp"

#include <cmath>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"

namespace zarvel::commands {

std::string missing_argument(std::string_view command, std::string_view key) {
    return std::string(command) + " needs the argument \"" + std::string(key) + "\"";
}

std::string invalid_argument(std::string_view command, std::string_view key, std::string_view expected) {
    return std::string(command) + " got an invalid argument \"" + std::string(key) + "\": expected " +
           std::string(expected);
}

std::string unreadable_argument(std::string_view command, std::string_view key, std::string_view error) {
    return std::string(command) + " got an invalid argument \"" + std::string(key) +
           "\": " + std::string(error);
}

std::string byte_payload_argument(std::string_view command, std::string_view key) {
    return std::string(command) + " needs the argument \"" + std::string(key) +
           "\", but the call carried raw bytes instead of JSON arguments";
}

std::string not_a_window(std::string_view command) {
    return std::string(command) + " must be called from a window's only web view";
}

std::string missing_tray_state(std::string_view command) {
    return std::string(command) + " needs the tray state, which is not set up yet";
}

std::string missing_app(std::string_view command) {
    return std::string(command) + " needs the application, which this call does not carry";
}

// A null args() means the call carried raw bytes, and the failure names the key the row wanted.
// Otherwise json::member's result is passed on; decode_arg turns a missing key into
// missing_argument, or into an empty optional for the optional kinds.
Result<const Json*> payload_member(const shell::InvokeCall& call, std::string_view key) {
    const Json* args = call.args();
    if (!args) return fail(byte_payload_argument(call.command, key));
    return json::member(*args, key);
}

Result<std::string> decode_string(const Json& v) {
    if (!v.is_string()) return fail("expected a string");
    return v.get<std::string>();
}

Result<bool> decode_bool(const Json& v) {
    if (!v.is_boolean()) return fail("expected true or false");
    return v.get<bool>();
}

namespace detail {

// Which numbers fit is left to json::as_u64 and its siblings. For a u32 key "n" of command X, any
// value as_u32 refuses gives "X got an invalid argument "n": expected a whole number from 0 to
// 4294967295".
Result<std::uint64_t> read_u64(std::string_view cmd, std::string_view key, const Json& v) {
    if (auto n = json::as_u64(v)) return *n;
    return fail(invalid_argument(cmd, key, "a whole number from 0 to 18446744073709551615"));
}

Result<std::uint32_t> read_u32(std::string_view cmd, std::string_view key, const Json& v) {
    if (auto n = json::as_u32(v)) return *n;
    return fail(invalid_argument(cmd, key, "a whole number from 0 to 4294967295"));
}

Result<std::int32_t> read_i32(std::string_view cmd, std::string_view key, const Json& v) {
    if (auto n = json::as_i32(v)) return *n;
    return fail(invalid_argument(cmd, key, "a whole number from -2147483648 to 2147483647"));
}

// Reached only for a present, non-null value, since decode_arg answers null or absence with an
// empty optional; the number is narrowed with static_cast<float>.
Result<std::optional<float>> read_opt_f32(std::string_view cmd, std::string_view key, const Json& v) {
    if (auto n = json::as_number(v)) return std::optional<float>(static_cast<float>(*n));
    return fail(invalid_argument(cmd, key, "a number or null"));
}

Result<std::string> read_string(std::string_view cmd, std::string_view key, const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    return fail(invalid_argument(cmd, key, "a string"));
}

// optional changes only the wording, because decode_arg never passes null here for opt_bool rows.
Result<bool> read_bool(std::string_view cmd, std::string_view key, const Json& v, bool optional) {
    if (v.is_boolean()) return v.get<bool>();
    return fail(invalid_argument(cmd, key, optional ? "true, false or null" : "true or false"));
}

// The log keeps the exception's text, while the page gets only the generic sentence; a null what
// adds no suffix.
void answer_exception(const shell::InvokeResponder& responder, std::string_view command, const char* what) {
    diag("commands",
         std::string(command) + " ended with an exception" + (what ? std::string(": ") + what : ""));
    responder.reject(std::string(command) + " failed unexpectedly");
}

// These wrappers let the header's templates post work without including common/runtime.hpp.
void post_task(std::function<void()> work) {
    runtime::post_task(std::move(work));
}
void post_blocking(std::function<void()> work) {
    runtime::post_blocking(std::move(work));
}

}  // namespace detail

void Binder::add(std::size_t row, Binding binding) {
    // Checked before the duplicate test, so a misplaced second binding is reported both as
    // misplaced and as a duplicate; an empty area_ skips the check.
    if (!area_.empty() && kCommands[row].area != area_) misplaced_.emplace_back(row, area_);
    // The first binding of a row wins; a later one is only recorded in duplicates_ and dropped.
    if (bindings_[row].run) {
        duplicates_.push_back(kCommands[row].name);
        return;
    }
    bindings_[row] = std::move(binding);
}

std::string not_available_sentence(std::string_view command) {
    return std::string(command) + " is not available in this build";
}

std::vector<std::string_view> command_names() {
    std::vector<std::string_view> names;
    names.reserve(kCommandCount);
    for (const auto& row : kCommands) names.push_back(row.name);
    return names;
}

// For names "a" and "b" this gives `const COMMANDS = new Set(["a", "b"]);` with a newline, and an
// empty table gives `new Set([])`.
std::string isolation_command_set_script() {
    std::string out = "const COMMANDS = new Set([";
    bool first = true;
    for (const auto& row : kCommands) {
        if (!first) out += ", ";
        first = false;
        out += '"';
        out += row.name;
        out += '"';
    }
    out += "]);\n";
    return out;
}

}  // namespace zarvel::commands
