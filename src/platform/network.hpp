#pragma once
// Reachability of a TCP service.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/result.hpp"

namespace platform {

// Opens a TCP connection to `ipv4:port` within `timeout` and closes it at
// once without sending anything. Gives the time the connection took, or a
// text when it failed or timed out. Blocks for at most `timeout`.
core::Result<std::chrono::milliseconds> tcp_connect_time(std::string_view ipv4, std::uint16_t port,
                                                         std::chrono::milliseconds timeout);

}  // namespace platform
