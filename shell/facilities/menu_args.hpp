#pragma once
// Reading the camelCase arguments of a menu or tray operation: unknown and ill-typed keys are refused
// with a sentence that names the operation and the key. A key given as null counts as not given.
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

#include "common/result.hpp"
#include "shell/app.hpp"
#include "shell/invoke.hpp"
#include "shell/resources.hpp"

namespace zarvel::shell::facilities {

// A whole number from 0 (JSON from pages gives these as unsigned, JSON built in code as signed).
inline std::optional<std::uint64_t> whole_number(const json::Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

// The resource number a value gives, if it is one.
inline std::optional<ResourceTable::Id> resource_number(const json::Json& v) {
    auto n = whole_number(v);
    if (!n || *n > std::numeric_limits<ResourceTable::Id>::max()) return std::nullopt;
    return static_cast<ResourceTable::Id>(*n);
}

class OperationArgs {
public:
    // Fails for a raw body, or for a key not among `allowed`.
    static Result<OperationArgs> open(const InvokeCall& call, const std::vector<std::string>& allowed) {
        const json::Json* args = call.args();
        if (!args) return fail(call.command + " takes JSON arguments");
        return of(call.command, *args, allowed);
    }
    // The same for an object inside the arguments (an item described in place).
    static Result<OperationArgs> of(const std::string& operation, const json::Json& args,
                                    const std::vector<std::string>& allowed) {
        if (!args.is_object()) return fail(operation + " takes JSON arguments");
        for (const auto& [key, value] : args.items()) {
            bool known = false;
            for (const auto& a : allowed) known = known || key == a;
            if (!known) return fail(operation + " does not take \"" + key + "\"");
        }
        return OperationArgs(operation, args);
    }

    const std::string& operation() const { return operation_; }
    bool has(std::string_view key) const { return find(key) != nullptr; }
    // The value, or nullptr when it is missing or null.
    const json::Json* find(std::string_view key) const {
        auto it = args_.find(key);
        if (it == args_.end() || it->is_null()) return nullptr;
        return &*it;
    }
    // "The argument \"key\" of op must be <what>".
    std::string wrong(std::string_view key, std::string_view what) const {
        return "The argument \"" + std::string(key) + "\" of " + operation_ + " must be " + std::string(what);
    }
    std::string missing(std::string_view key) const {
        return operation_ + " needs the argument \"" + std::string(key) + "\"";
    }

    Result<ResourceTable::Id> rid(std::string_view key = "rid") const {
        const json::Json* v = find(key);
        if (!v) return fail(missing(key));
        auto n = resource_number(*v);
        if (!n) return fail(wrong(key, "a resource number"));
        return *n;
    }
    Result<std::optional<std::string>> optional_text(std::string_view key) const {
        const json::Json* v = find(key);
        if (!v) return std::optional<std::string>{};
        if (!v->is_string()) return fail(wrong(key, "a text"));
        return std::optional<std::string>(v->get<std::string>());
    }
    Result<std::string> text(std::string_view key) const {
        auto v = optional_text(key);
        if (!v) return fail(v.error());
        if (!*v) return fail(missing(key));
        return **v;
    }
    Result<std::optional<bool>> optional_bool(std::string_view key) const {
        const json::Json* v = find(key);
        if (!v) return std::optional<bool>{};
        if (!v->is_boolean()) return fail(wrong(key, "true or false"));
        return std::optional<bool>(v->get<bool>());
    }
    Result<bool> boolean(std::string_view key) const {
        auto v = optional_bool(key);
        if (!v) return fail(v.error());
        if (!*v) return fail(missing(key));
        return **v;
    }

private:
    OperationArgs(std::string operation, const json::Json& args)
        : operation_(std::move(operation)), args_(args) {}
    std::string operation_;
    const json::Json& args_;
};

// The work of one operation: its JSON reply or an error sentence.
using OperationBody = std::function<Result<json::Json>(InvokeCall& call, const OperationArgs& args)>;

// Registers `key`, taking the arguments named in `allowed`.
inline Status add_operation(App& app, const std::string& key, std::vector<std::string> allowed,
                            OperationBody body) {
    return app.register_operation(key,
                                  [allowed = std::move(allowed), body = std::move(body)](InvokeCall& call) {
                                      auto args = OperationArgs::open(call, allowed);
                                      if (!args) return call.responder.reject(args.error());
                                      auto reply = body(call, *args);
                                      if (!reply) return call.responder.reject(reply.error());
                                      call.responder.resolve(std::move(*reply));
                                  });
}

}  // namespace zarvel::shell::facilities
