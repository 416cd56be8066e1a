#pragma once
// Binding command rows to their bodies.
//
// Each area binds its own rows in desktop/src/<area>/<area>_commands.cpp:
//
//     #include "desktop/src/commands/registry.hpp"
//
//     namespace zarvel::commands {
//     void bind_clips_commands(Binder& b) {
//         b.bind<"zarvel_clips_delete">([](std::string name) { return clips::delete_clip(name); });
//         b.bind<"zarvel_clips_status">(&clips::status);
//     }
//     }  // namespace zarvel::commands
//
// and announces the function in its CMakeLists.txt with one line,
//
//     set_property(GLOBAL APPEND PROPERTY ZARVEL_COMMAND_AREAS clips)
//
// (the area's library `zarvel_clips` then defines `bind_clips_commands`), and deletes its names from
// not_available.cpp. The program and the command harness call every announced bind function.
//
// The handler takes the row's arguments in the table's order (command_table.hpp), already decoded;
// a mismatch with the row is a compile error. Types per argument kind:
//
//     window      Window (or const Window&)          app         shell::App&
//     tray_state  std::shared_ptr<T>, T the state the set-up hook gave to App::manage
//     string      std::string                        boolean     bool
//     opt_bool    std::optional<bool>                opt_string  std::optional<std::string>
//     u64         std::uint64_t                      u32         std::uint32_t
//     i32         std::int32_t                       opt_f32     std::optional<float>
//     opt_json    std::optional<Json>
//     record      Json (the value unchanged), or a type T with a reader found by argument-dependent
//                 look-up:   zarvel::Result<T> read_record(const Json& value, std::type_identity<T>);
//                 which takes the object and the array form (common/record.hpp reads both).
//     list        std::vector<E>, E std::string, Json or a record type as above
//     raw_body    const RawBody&
//
// Before the row's arguments the handler may take `const Call&` (the calling window, the
// application, the headers), whatever the row says.
//
// What the handler returns becomes the reply: void or Status (null), bool, integers, std::string,
// Json, std::optional<X> (null when empty), std::vector<X>, any X with nlohmann's to_json, or RawReply
// (raw bytes, no JSON around them); wrapped in Result<X> when it can fail, the error being the one
// sentence the page gets. A body that answers later takes Reply<X> as its first parameter, returns
// void and completes the reply exactly once, from any thread.
//
// The layer decodes the arguments, applies the row's window guard (after the arguments, before the
// body) and runs the row as the table says: at once, as a task, or as a task on the blocking pool.
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json.hpp"

#include "common/result.hpp"
#include "desktop/src/commands/command_table.hpp"
#include "shell/app.hpp"
#include "shell/invoke.hpp"

namespace zarvel::commands {

using Json = json::Json;

// The calling window.
struct Window {
    std::string label;
    shell::App* app = nullptr;
};

// What every handler may see of its call.
struct Call {
    std::string_view command;
    std::string_view window;
    shell::App* app = nullptr;
    const std::vector<std::pair<std::string, std::string>>* headers = nullptr;
};

// The payload of a raw-body command.
struct RawBody {
    bool json = false;                    // the page sent JSON arguments instead of bytes
    std::span<const std::uint8_t> bytes;  // the body (empty when json)
    const std::vector<std::pair<std::string, std::string>>* headers = nullptr;
};

// A reply of raw bytes.
struct RawReply {
    std::vector<std::uint8_t> bytes;
};

// --- reply encoding ---------------------------------------------------------------------------------

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<std::expected<T, std::string>> : std::true_type {};

template <class T>
Json encode(const T& value) {
    if constexpr (std::is_same_v<T, Json>) {
        return value;
    } else if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, std::nullptr_t>) {
        return Json(nullptr);
    } else if constexpr (is_optional<T>::value) {
        return value ? encode(*value) : Json(nullptr);
    } else if constexpr (is_vector<T>::value && !std::is_same_v<T, std::vector<std::uint8_t>>) {
        Json out = Json::array();
        for (const auto& v : value) out.push_back(encode(v));
        return out;
    } else {
        return Json(value);
    }
}

}  // namespace detail

// Encodes a handler's value into the reply the page gets.
template <class T>
shell::InvokeReply encode_reply(T&& value) {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<V, RawReply>) {
        return shell::Bytes(std::move(value.bytes));
    } else {
        return detail::encode(value);
    }
}

// Completes a deferred command: exactly one of ok / fail / operator(), from any thread.
template <class T>
class Reply {
public:
    Reply() = default;
    explicit Reply(shell::InvokeResponder responder) : responder_(std::move(responder)) {}

    void ok(T value) const { responder_.reply(encode_reply(std::move(value))); }
    void fail(std::string sentence) const { responder_.reject(std::move(sentence)); }
    void operator()(Result<T> result) const {
        if (result)
            ok(std::move(*result));
        else
            fail(std::move(result.error()));
    }

private:
    shell::InvokeResponder responder_;
};

template <>
class Reply<void> {
public:
    Reply() = default;
    explicit Reply(shell::InvokeResponder responder) : responder_(std::move(responder)) {}
    void ok() const { responder_.resolve(Json(nullptr)); }
    void fail(std::string sentence) const { responder_.reject(std::move(sentence)); }
    void operator()(Status status) const {
        if (status)
            ok();
        else
            fail(std::move(status.error()));
    }

private:
    shell::InvokeResponder responder_;
};

// --- argument decoding ------------------------------------------------------------------------------

// The shell's sentences for argument failures; they name the command and the key.
std::string missing_argument(std::string_view command, std::string_view key);
std::string invalid_argument(std::string_view command, std::string_view key, std::string_view expected);
std::string unreadable_argument(std::string_view command, std::string_view key, std::string_view error);
std::string byte_payload_argument(std::string_view command, std::string_view key);
std::string not_a_window(std::string_view command);
std::string missing_tray_state(std::string_view command);
std::string missing_app(std::string_view command);

// The value of key in the payload, or nothing (missing key). Fails for a byte payload.
Result<const Json*> payload_member(const shell::InvokeCall& call, std::string_view key);

Result<std::string> decode_string(const Json& v);
Result<bool> decode_bool(const Json& v);

template <class T>
concept HasRecordReader = requires(const Json& j) {
    { read_record(j, std::type_identity<T>{}) } -> std::same_as<Result<T>>;
};

// One element of a record or list argument.
template <class T>
Result<T> decode_element(const Json& v) {
    if constexpr (std::is_same_v<T, Json>) {
        return v;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return decode_string(v);
    } else {
        static_assert(HasRecordReader<T>,
                      "a record type needs read_record(const Json&, std::type_identity<T>)");
        return read_record(v, std::type_identity<T>{});
    }
}

namespace detail {
Result<std::uint64_t> read_u64(std::string_view cmd, std::string_view key, const Json& v);
Result<std::uint32_t> read_u32(std::string_view cmd, std::string_view key, const Json& v);
Result<std::int32_t> read_i32(std::string_view cmd, std::string_view key, const Json& v);
Result<std::optional<float>> read_opt_f32(std::string_view cmd, std::string_view key, const Json& v);
Result<std::string> read_string(std::string_view cmd, std::string_view key, const Json& v);
Result<bool> read_bool(std::string_view cmd, std::string_view key, const Json& v, bool optional);

template <Arg K, class V>
Result<V> decode_value(std::string_view cmd, std::string_view key, const Json& v) {
    if constexpr (K == Arg::string)
        return read_string(cmd, key, v);
    else if constexpr (K == Arg::opt_string) {
        auto s = read_string(cmd, key, v);
        if (!s) return fail(s.error());
        return V(std::move(*s));
    } else if constexpr (K == Arg::boolean)
        return read_bool(cmd, key, v, false);
    else if constexpr (K == Arg::opt_bool) {
        auto b = read_bool(cmd, key, v, true);
        if (!b) return fail(b.error());
        return V(*b);
    } else if constexpr (K == Arg::u64)
        return read_u64(cmd, key, v);
    else if constexpr (K == Arg::u32)
        return read_u32(cmd, key, v);
    else if constexpr (K == Arg::i32)
        return read_i32(cmd, key, v);
    else if constexpr (K == Arg::opt_f32)
        return read_opt_f32(cmd, key, v);
    else if constexpr (K == Arg::opt_json)
        return V(v);
    else if constexpr (K == Arg::record) {
        auto r = decode_element<V>(v);
        if (!r) return fail(unreadable_argument(cmd, key, r.error()));
        return r;
    } else if constexpr (K == Arg::list) {
        if (!v.is_array()) return fail(invalid_argument(cmd, key, "a list"));
        V out;
        out.reserve(v.size());
        for (const auto& e : v) {
            auto r = decode_element<typename V::value_type>(e);
            if (!r) return fail(unreadable_argument(cmd, key, r.error()));
            out.push_back(std::move(*r));
        }
        return out;
    } else {
        static_assert(K == Arg::string, "unsupported argument kind");
    }
}

}  // namespace detail

namespace detail {

template <class T>
struct shared_ptr_element {};
template <class T>
struct shared_ptr_element<std::shared_ptr<T>> {
    using type = T;
};

template <class T>
concept SharedPtr = requires {
    typename shared_ptr_element<T>::type;
};

// Whether parameter type P can receive an argument of kind K.
template <Arg K, class P>
constexpr bool accepts() {
    using V = std::remove_cvref_t<P>;
    if constexpr (K == Arg::window)
        return std::is_same_v<V, Window>;
    else if constexpr (K == Arg::app)
        return std::is_same_v<P, shell::App&>;
    else if constexpr (K == Arg::tray_state)
        return SharedPtr<V>;
    else if constexpr (K == Arg::string)
        return std::is_same_v<V, std::string>;
    else if constexpr (K == Arg::boolean)
        return std::is_same_v<V, bool>;
    else if constexpr (K == Arg::opt_bool)
        return std::is_same_v<V, std::optional<bool>>;
    else if constexpr (K == Arg::opt_string)
        return std::is_same_v<V, std::optional<std::string>>;
    else if constexpr (K == Arg::u64)
        return std::is_same_v<V, std::uint64_t>;
    else if constexpr (K == Arg::u32)
        return std::is_same_v<V, std::uint32_t>;
    else if constexpr (K == Arg::i32)
        return std::is_same_v<V, std::int32_t>;
    else if constexpr (K == Arg::opt_f32)
        return std::is_same_v<V, std::optional<float>>;
    else if constexpr (K == Arg::opt_json)
        return std::is_same_v<V, std::optional<Json>>;
    else if constexpr (K == Arg::record)
        return std::is_same_v<V, Json> || HasRecordReader<V>;
    else if constexpr (K == Arg::list) {
        if constexpr (is_vector<V>::value) {
            using E = typename V::value_type;
            return std::is_same_v<E, Json> || std::is_same_v<E, std::string> || HasRecordReader<E>;
        } else {
            return false;
        }
    } else if constexpr (K == Arg::raw_body)
        return std::is_same_v<V, RawBody>;
    else
        return false;
}

template <class T>
struct stored {
    using type = std::remove_cvref_t<T>;
};
template <>
struct stored<shell::App&> {
    using type = std::reference_wrapper<shell::App>;
};

// The decoded value of one argument, as the handler's parameter type P wants it.
template <Arg K, class P>
Result<typename stored<P>::type> decode_arg(shell::InvokeCall& call, std::string_view key) {
    using V = std::remove_cvref_t<P>;
    const std::string_view cmd = call.command;
    if constexpr (K == Arg::window) {
        if (call.window.empty()) return fail(not_a_window(cmd));
        return Window{call.window, call.app};
    } else if constexpr (K == Arg::app) {
        if (!call.app) return fail(missing_app(cmd));
        return std::ref(*call.app);
    } else if constexpr (K == Arg::tray_state) {
        if (!call.app) return fail(missing_tray_state(cmd));
        auto state = call.app->template state<typename shared_ptr_element<V>::type>();
        if (!state) return fail(missing_tray_state(cmd));
        return state;
    } else if constexpr (K == Arg::raw_body) {
        RawBody body;
        body.headers = &call.headers;
        if (const auto* bytes = call.body())
            body.bytes = *bytes;
        else
            body.json = true;
        return body;
    } else {
        auto member = payload_member(call, key);
        if (!member) return fail(member.error());
        const Json* v = *member;
        const bool absent = v == nullptr || v->is_null();
        if constexpr (K == Arg::opt_bool || K == Arg::opt_string || K == Arg::opt_f32 || K == Arg::opt_json) {
            if (absent) return V{};
        } else {
            if (v == nullptr) return fail(missing_argument(cmd, key));
        }
        return decode_value<K, V>(cmd, key, *v);
    }
}

}  // namespace detail

// --- rows and their bodies --------------------------------------------------------------------------

// A compile-time command name: b.bind<"zarvel_clips_save">(…).
template <std::size_t N>
struct CommandName {
    char text[N]{};
    constexpr CommandName(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// The erased body of one row: takes the call (on the thread the row's mode says), decodes its
// arguments, applies the guard and answers.
struct Binding {
    std::function<void(std::shared_ptr<shell::InvokeCall>)> run;
};

namespace detail {

template <class F>
struct fn_traits : fn_traits<decltype(&std::remove_cvref_t<F>::operator())> {};
template <class R, class... A>
struct fn_traits<R (*)(A...)> {
    using ret = R;
    using args = std::tuple<A...>;
};
template <class R, class... A>
struct fn_traits<R(A...)> : fn_traits<R (*)(A...)> {};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...) const> : fn_traits<R (*)(A...)> {};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...)> : fn_traits<R (*)(A...)> {};

template <class T>
struct is_reply : std::false_type {};
template <class T>
struct is_reply<Reply<T>> : std::true_type {};

template <class Tuple, std::size_t Skip, class Seq>
struct tail_tuple;
template <class Tuple, std::size_t Skip, std::size_t... I>
struct tail_tuple<Tuple, Skip, std::index_sequence<I...>> {
    using type = std::tuple<std::tuple_element_t<I + Skip, Tuple>...>;
};

template <class Args>
constexpr std::size_t leading_count() {
    constexpr std::size_t n = std::tuple_size_v<Args>;
    std::size_t skip = 0;
    if constexpr (n > 0) {
        if constexpr (is_reply<std::remove_cvref_t<std::tuple_element_t<0, Args>>>::value) {
            skip = 1;
            if constexpr (n > 1) {
                if constexpr (std::is_same_v<std::remove_cvref_t<std::tuple_element_t<1, Args>>, Call>)
                    skip = 2;
            }
        } else if constexpr (std::is_same_v<std::remove_cvref_t<std::tuple_element_t<0, Args>>, Call>) {
            skip = 1;
        }
    }
    return skip;
}

template <class F>
struct handler_shape {
    using traits = fn_traits<F>;
    using all_args = typename traits::args;
    static constexpr std::size_t all = std::tuple_size_v<all_args>;
    static constexpr bool deferred = [] {
        if constexpr (all > 0)
            return is_reply<std::remove_cvref_t<std::tuple_element_t<0, all_args>>>::value;
        else
            return false;
    }();
    static constexpr std::size_t skip = leading_count<all_args>();
    static constexpr bool takes_call = skip == (deferred ? 2u : 1u);
    using row_args = typename tail_tuple<all_args, skip, std::make_index_sequence<all - skip>>::type;
};

template <std::size_t Row, class RowArgs, std::size_t... I>
constexpr bool row_accepts(std::index_sequence<I...>) {
    return (accepts<kCommands[Row].args[I].kind, std::tuple_element_t<I, RowArgs>>() && ...);
}

template <class Tuple>
struct stored_tuple;
template <class... A>
struct stored_tuple<std::tuple<A...>> {
    using type = std::tuple<std::optional<typename stored<A>::type>...>;
};

// Decodes every argument in order; the first failure stops and is answered.
template <std::size_t Row, class RowArgs, class Stored, std::size_t... I>
bool decode_stored(shell::InvokeCall& call, Stored& out, std::index_sequence<I...>) {
    bool ok = true;
    [[maybe_unused]] auto one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
        if (!ok) return;
        constexpr ArgSpec spec = kCommands[Row].args[J];
        auto r = decode_arg<spec.kind, std::tuple_element_t<J, RowArgs>>(call, spec.key);
        if (!r) {
            call.responder.reject(std::move(r.error()));
            ok = false;
            return;
        }
        std::get<J>(out).emplace(std::move(*r));
    };
    (one(std::integral_constant<std::size_t, I>{}), ...);
    return ok;
}

template <class T>
decltype(auto) unwrap(std::optional<T>& v) {
    return std::move(*v);
}
inline shell::App& unwrap(std::optional<std::reference_wrapper<shell::App>>& v) {
    return v->get();
}

void answer_exception(const shell::InvokeResponder& responder, std::string_view command, const char* what);
void post_task(std::function<void()> work);
void post_blocking(std::function<void()> work);

// Calls the synchronous body and answers with what it returns.
template <class F, class... A>
void answer_sync(F& f, const shell::InvokeResponder& responder, A&&... args) {
    using R = std::invoke_result_t<F&, A...>;
    if constexpr (std::is_void_v<R>) {
        std::invoke(f, std::forward<A>(args)...);
        responder.resolve(Json(nullptr));
    } else if constexpr (std::is_same_v<R, Status>) {
        Status s = std::invoke(f, std::forward<A>(args)...);
        if (s)
            responder.resolve(Json(nullptr));
        else
            responder.reject(std::move(s.error()));
    } else if constexpr (is_result<R>::value) {
        R r = std::invoke(f, std::forward<A>(args)...);
        if (r)
            responder.reply(encode_reply(std::move(*r)));
        else
            responder.reject(std::move(r.error()));
    } else {
        responder.reply(encode_reply(std::invoke(f, std::forward<A>(args)...)));
    }
}

template <std::size_t Row, class F>
Binding make_binding(F handler) {
    using Shape = handler_shape<F>;
    using RowArgs = typename Shape::row_args;
    constexpr CommandRow row = kCommands[Row];
    static_assert(std::tuple_size_v<RowArgs> == row.argc,
                  "the handler takes a different number of arguments than the command's row");
    static_assert(row_accepts<Row, RowArgs>(std::make_index_sequence<std::tuple_size_v<RowArgs>>{}),
                  "a handler parameter does not match the kind of the row's argument");
    static_assert(row.reply != ReplyKind::raw || Shape::deferred ||
                      std::is_same_v<typename fn_traits<F>::ret, RawReply> ||
                      std::is_same_v<typename fn_traits<F>::ret, Result<RawReply>>,
                  "a raw-bytes row answers RawReply");

    auto body = std::make_shared<F>(std::move(handler));
    Binding b;
    b.run = [body](std::shared_ptr<shell::InvokeCall> call) {
        using Stored = typename stored_tuple<RowArgs>::type;
        auto args = std::make_shared<Stored>();
        if (!decode_stored<Row, RowArgs>(*call, *args,
                                         std::make_index_sequence<std::tuple_size_v<RowArgs>>{}))
            return;
        constexpr Guard guard = kCommands[Row].guard;
        if (!guard_admits(guard, call->window)) {
            call->responder.reject(std::string(guard_sentence(guard)));
            return;
        }
        auto invoke_body = [body, call, args]() {
            try {
                Call ctx{call->command, call->window, call->app, &call->headers};
                std::apply(
                    [&](auto&... a) {
                        if constexpr (Shape::deferred) {
                            using RT = std::remove_cvref_t<std::tuple_element_t<0, typename Shape::all_args>>;
                            if constexpr (Shape::takes_call)
                                std::invoke(*body, RT(call->responder), ctx, unwrap(a)...);
                            else
                                std::invoke(*body, RT(call->responder), unwrap(a)...);
                        } else {
                            if constexpr (Shape::takes_call)
                                answer_sync(*body, call->responder, ctx, unwrap(a)...);
                            else
                                answer_sync(*body, call->responder, unwrap(a)...);
                        }
                    },
                    *args);
            } catch (const std::exception& e) {
                answer_exception(call->responder, call->command, e.what());
            } catch (...) {
                answer_exception(call->responder, call->command, nullptr);
            }
        };
        if constexpr (kCommands[Row].mode == Mode::task_blocking)
            post_blocking(std::move(invoke_body));
        else
            invoke_body();
    };
    return b;
}

}  // namespace detail

// Collects the bodies of the rows. Handed to every area's bind function.
class Binder {
public:
    template <CommandName Name, class F>
    void bind(F handler) {
        constexpr std::size_t row = find_command(Name.view());
        static_assert(row != kNoCommand, "no command of this name in the command table");
        add(row, detail::make_binding<row>(std::move(handler)));
    }

    // The area whose bind function runs next (its folder under desktop/src); rows bound from then on
    // must name it in the table. Empty: not checked (tests that bind rows of their own).
    void enter_area(std::string_view area) { area_ = area; }

    // Rows bound twice (a fault of the areas' bind functions), for the start-up check and the tests.
    const std::vector<std::string_view>& duplicates() const { return duplicates_; }
    // Rows bound by another area than the one their row names: (row, the area that bound it).
    const std::vector<std::pair<std::size_t, std::string_view>>& misplaced() const { return misplaced_; }
    bool bound(std::size_t row) const { return static_cast<bool>(bindings_[row].run); }

private:
    friend class Registry;
    void add(std::size_t row, Binding binding);
    std::array<Binding, kCommandCount> bindings_{};
    std::vector<std::string_view> duplicates_;
    std::vector<std::pair<std::size_t, std::string_view>> misplaced_;
    std::string_view area_;
};

// The rows whose area is not built (not_available.cpp).
std::span<const std::string_view> not_available_commands();
// "<command> is not available in this build"
std::string not_available_sentence(std::string_view command);

// The command names, in table order: the isolation page's command list is made from these.
std::vector<std::string_view> command_names();
// The isolation filter's command set as a script line: `const COMMANDS = new Set([...]);`
std::string isolation_command_set_script();

}  // namespace zarvel::commands
