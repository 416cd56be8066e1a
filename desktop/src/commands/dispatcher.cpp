/*
 * Routes each page call by name to the body its Registry holds for that row. match_command finds
 * the row through a compile-time index of names grouped by length. dispatch_command moves the call
 * into a shared pointer and runs the row's binding at once or in a posted task. The Registry is
 * built once from a Binder: the layer's own rows first, then the bind function. Every row still
 * unbound gets a body that rejects with the not-available sentence. The problems found are kept
 * and optionally logged.
 */
#include "desktop/src/commands/dispatcher.hpp"

#include <cstring>

#include "common/log.hpp"
#include "common/runtime.hpp"

namespace zarvel::commands {

namespace {

// Names outside kMinName..kMaxName are no command; make_index refuses them, so match_command can
// reject such a call by its length alone.
inline constexpr std::size_t kMinName = 14;
inline constexpr std::size_t kMaxName = 40;
// At most this many names of one length; rows are stored as one byte each.
inline constexpr std::size_t kMaxPerLength = 16;

// The rows by name length: the names of one length are the only ones a call's name is compared with.
struct LengthIndex {
    std::array<std::array<std::uint8_t, kMaxPerLength>, kMaxName + 1> rows{};
    std::array<std::uint8_t, kMaxName + 1> count{};
};

// Evaluated at compile time: a throw during the constant evaluation fails the build, so a table
// with a 13- or 41-character name, or a 17th name of one length, never compiles.
constexpr LengthIndex make_index() {
    LengthIndex index;
    for (std::size_t i = 0; i < kCommands.size(); ++i) {
        const std::size_t n = kCommands[i].name.size();
        if (n < kMinName || n > kMaxName || index.count[n] == kMaxPerLength)
            throw "command table out of bounds";
        // Rows of one length keep table order, e.g. rows 3 and 9 of length 20 give rows[20] = {3,
        // 9} and count[20] = 2.
        index.rows[n][index.count[n]++] = static_cast<std::uint8_t>(i);
    }
    return index;
}

constexpr LengthIndex kIndex = make_index();

// Only window, app and tray_state arguments come from outside the payload; any other kind,
// raw_body included, returns true, and a row with no arguments returns false.
bool takes_payload(const CommandRow& row) {
    for (std::size_t i = 0; i < row.argc; ++i)
        if (row.args[i].kind != Arg::window && row.args[i].kind != Arg::app &&
            row.args[i].kind != Arg::tray_state)
            return true;
    return false;
}

// The lambda captures the view, so the text must outlive the binding; the Registry passes names
// from kCommands.
Binding not_available(std::string_view command) {
    Binding b;
    b.run = [command](std::shared_ptr<shell::InvokeCall> call) {
        call->responder.reject(not_available_sentence(command));
    };
    return b;
}

}  // namespace

std::size_t match_command(std::string_view name) {
    const std::size_t n = name.size();
    // Only names of equal length are compared, so memcmp reads exactly n bytes of each.
    if (n < kMinName || n > kMaxName) return kNoCommand;
    for (std::size_t k = 0; k < kIndex.count[n]; ++k) {
        const std::size_t row = kIndex.rows[n][k];
        if (std::memcmp(kCommands[row].name.data(), name.data(), n) == 0) return row;
    }
    return kNoCommand;
}

// enter_area with an empty area switches the area check off before bind runs, so only the layer's
// own rows are checked against "commands" here.
Registry::Registry(const BindFunction& bind, bool report) {
    Binder binder;
    binder.enter_area("commands");
    bind_layer_commands(binder);
    binder.enter_area({});
    if (bind) bind(binder);
    for (auto d : binder.duplicates()) problems_.push_back(std::string(d) + " is bound twice");
    for (const auto& [row, area] : binder.misplaced())
        problems_.push_back(std::string(kCommands[row].name) + " is bound in " + std::string(area) +
                            ", but its row names the area " + std::string(kCommands[row].area));

    // Marks the rows named in the not-available list, so an unbound row that is also unlisted can
    // be reported.
    std::array<bool, kCommandCount> listed{};
    for (auto name : not_available_commands()) {
        const std::size_t row = find_command(name);
        if (row == kNoCommand) {
            problems_.push_back(std::string(name) + " is listed as not available but is no command");
            continue;
        }
        listed[row] = true;
        if (binder.bound(row))
            problems_.push_back(std::string(name) + " is bound and listed as not available");
    }
    for (std::size_t i = 0; i < kCommandCount; ++i) {
        if (binder.bound(i)) {
            bound_[i] = true;
            // The binder is local and discarded after this loop, so its bodies are moved out
            // rather than copied.
            bindings_[i] = std::move(binder.bindings_[i]);
        } else {
            if (!listed[i])
                problems_.push_back(std::string(kCommands[i].name) +
                                    " is neither bound nor listed as not available");
            bindings_[i] = not_available(kCommands[i].name);
        }
    }
    if (report)
        for (const auto& p : problems_) diag("commands", p);
}

bool dispatch_command(const Registry& registry, shell::InvokeCall& call) {
    const std::size_t row = match_command(call.command);
    if (row == kNoCommand) return false;

    const CommandRow& spec = kCommands[row];
    const Binding& binding = registry.bindings_[row];
    // From here the caller's call is moved-from; every answer goes through owned, which the
    // binding may keep alive past this function.
    auto owned = std::make_shared<shell::InvokeCall>(std::move(call));
    if (spec.mode == Mode::main_thread) {
        binding.run(std::move(owned));
        return true;
    }
    // A task without arguments from the payload gets only the responder: the payload goes now.
    if (!takes_payload(spec)) owned->payload = json::Json::object();
    // The task copies run and shares owned, so it does not read the registry again once posted.
    runtime::post_task([run = binding.run, owned]() mutable { run(std::move(owned)); });
    return true;
}

shell::InvokeHandler make_invoke_handler(std::shared_ptr<const Registry> registry) {
    // The shared pointer keeps the registry alive for as long as any copy of the handler exists.
    return [registry](shell::InvokeCall& call) { return dispatch_command(*registry, call); };
}

}  // namespace zarvel::commands
