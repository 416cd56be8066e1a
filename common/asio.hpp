#pragma once
// The one place that includes Boost.Asio: boost/asio/awaitable.hpp uses std::exchange without
// including <utility> on Boost 1.74.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zarvel {
namespace asio = boost::asio;
}
