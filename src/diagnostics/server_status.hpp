#pragma once
// Whether the game's login and game servers answer, and the account page.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace diagnostics {

inline constexpr std::uint16_t kLoginPort = 2106;
inline constexpr std::uint16_t kGamePort = 7777;
inline constexpr std::chrono::milliseconds kProbeTimeout{1800};

// {"latencyMs": whole ms or null, "port": ..., "reachable": ...} for one TCP
// connection attempt. Blocks for at most `timeout`.
core::Json probe_server(std::string_view host, std::uint16_t port,
                        std::chrono::milliseconds timeout = kProbeTimeout);

// get_server_status: both ports probed at the same time (about 1.8 s at
// most), then {"checkedAt", "game", "host", "kind", "login", "projectId"}.
core::Json server_status(const core::Config& config, std::chrono::milliseconds timeout = kProbeTimeout);

// The account page of the web site: <website>/#/account.
std::string account_page_url(const core::Config& config);

// open_master_account: hands the account page to the default browser and
// answers {"mode": "system-browser", "opened": true, "url": ...}, or "Nem
// nyitható meg az alapértelmezett böngésző.".
core::Result<core::Json> open_master_account(const core::Config& config);

}  // namespace diagnostics
