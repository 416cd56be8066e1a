#pragma once
// The command dispatcher: the one door through which every page call of one of the program's
// commands enters the program's code.
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/src/commands/registry.hpp"
#include "shell/invoke.hpp"

namespace zarvel::commands {

// The bind functions of the areas, called in order. The generated bind_command_areas (areas.hpp)
// calls every announced area's; tests pass their own.
using BindFunction = std::function<void(Binder&)>;

class Registry {
public:
    // Binds the layer's own rows, then runs bind; every row left unbound answers
    // "<command> is not available in this build".
    // `report` logs the problems() (off in tests that bind rows on purpose).
    explicit Registry(const BindFunction& bind = {}, bool report = true);

    // Whether a row has a body (its area is built).
    bool bound(std::size_t row) const { return bound_[row]; }
    // Inconsistencies of the binding: a row bound twice, a row both bound and listed as not
    // available, a listed name that is no command. Logged once at construction.
    const std::vector<std::string>& problems() const { return problems_; }

private:
    friend bool dispatch_command(const Registry& registry, shell::InvokeCall& call);
    std::array<Binding, kCommandCount> bindings_{};
    std::array<bool, kCommandCount> bound_{};
    std::vector<std::string> problems_;
};

// The row of a command name, compared byte for byte, or kNoCommand. Allocates nothing.
std::size_t match_command(std::string_view name);

// Handles one call. True when the name is a command: the call is then answered exactly once, now
// (main-thread rows) or later from a task. False when it is not: the call is left untouched and
// the shell answers with its own refusal.
bool dispatch_command(const Registry& registry, shell::InvokeCall& call);

// The shell's invoke handler over a registry that lives as long as the handler.
shell::InvokeHandler make_invoke_handler(std::shared_ptr<const Registry> registry);

// The layer's own rows (the ones it answers itself).
void bind_layer_commands(Binder& b);

}  // namespace zarvel::commands
