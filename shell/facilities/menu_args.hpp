#pragma once
// Registering a menu or tray operation: its camelCase arguments are read (shell/facilities/args.hpp,
// in the menu wording) before its body runs.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

#include "common/result.hpp"
#include "shell/app.hpp"
#include "shell/facilities/args.hpp"
#include "shell/invoke.hpp"

namespace zarvel::shell::facilities {

// The work of one operation: its JSON reply or an error sentence.
using OperationBody = std::function<Result<json::Json>(InvokeCall& call, const Args& args)>;

// Registers `key`, taking the arguments named in `allowed`.
inline Status add_operation(App& app, const std::string& key, std::vector<std::string> allowed,
                            OperationBody body) {
    return app.register_operation(key,
                                  [allowed = std::move(allowed), body = std::move(body)](InvokeCall& call) {
                                      auto args = Args::read(Wording::menu, call, allowed);
                                      if (!args) return call.responder.reject(args.error());
                                      auto reply = body(call, *args);
                                      if (!reply) return call.responder.reject(reply.error());
                                      call.responder.resolve(std::move(*reply));
                                  });
}

}  // namespace zarvel::shell::facilities
