#pragma once
// Runs a blocking step of a room task on the runtime's blocking pool and awaits it. Nothing comes
// back when the step ended abnormally (an exception), which the callers answer with their own sentence.
#include <optional>
#include <type_traits>
#include <utility>

#include "common/asio.hpp"
#include "common/runtime_asio.hpp"

// g++ 12 at -O2 reports Asio's coroutine frame allocator (its own operator new/delete pair) as a
// mismatched pair; the frames are allocated and freed by the same class. Only the room's coroutine
// sources include this header.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zarvel::media_room {

template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> on_blocking_pool(F fn) {
    using T = std::invoke_result_t<F&>;
    try {
        T value = co_await asio::co_spawn(
            runtime::blocking_pool(),
            [fn = std::move(fn)]() mutable -> asio::awaitable<T> { co_return fn(); }, asio::use_awaitable);
        co_return std::optional<T>(std::move(value));
    } catch (...) {
        co_return std::nullopt;
    }
}

}  // namespace zarvel::media_room
