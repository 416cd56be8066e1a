#pragma once
// The runtime's executors, for the units that run Asio work on them (see common/runtime.hpp).
#include "common/asio.hpp"
#include "common/runtime.hpp"

namespace zarvel::runtime {

asio::io_context& io();
asio::thread_pool& blocking_pool();

}  // namespace zarvel::runtime
