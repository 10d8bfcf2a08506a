/*
 * Probes two TCP ports of the configured game server, reports them as JSON, and opens the account
 * page in the browser. The login probe runs on a second thread while the calling thread probes the
 * game port, so the two waits overlap. A failed connection is part of the reply, not an error.
 */
#include "diagnostics/server_status.hpp"

#include <future>
#include <thread>

#include "platform/browser.hpp"
#include "platform/network.hpp"

namespace diagnostics {

core::Json probe_server(std::string_view host, std::uint16_t port, std::chrono::milliseconds timeout) {
  auto connected = platform::tcp_connect_time(host, port, timeout);
  return core::Json{{"latencyMs", connected ? core::Json(connected->count()) : core::Json(nullptr)},
                    {"port", port},
                    {"reachable", connected.has_value()}};
}

core::Json server_status(const core::Config& config, std::chrono::milliseconds timeout) {
  const std::string host = config.game_server;
  std::future<core::Json> login;
  try {
    // Capturing locals by reference holds because a future from std::async waits for its thread
    // when destroyed, and `login` is destroyed before `host`.
    login = std::async(std::launch::async, [&] { return probe_server(host, kLoginPort, timeout); });
  } catch (...) {
    // No second thread: the login server then counts as unreachable.
  }
  core::Json game = probe_server(host, kGamePort, timeout);
  core::Json login_result{{"port", kLoginPort}, {"reachable", false}};
  // Not valid when std::async threw; the preset unreachable result, which has no latencyMs, then
  // stays.
  if (login.valid()) {
    try {
      login_result = login.get();
    } catch (...) {
    }
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before 1970 gives a negative count, reported as 0.
  const auto checked_at = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  return core::Json{{"checkedAt", checked_at},   {"game", std::move(game)},       {"host", host},
                    {"kind", "tcp-reachability"}, {"login", std::move(login_result)}, {"projectId", "h5"}};
}

std::string account_page_url(const core::Config& config) { return config.website_url + "/#/account"; }

core::Result<core::Json> open_master_account(const core::Config& config) {
  const std::string url = account_page_url(config);
  if (!platform::open_in_browser(url)) return core::fail("Nem nyitható meg az alapértelmezett böngésző.");
  return core::Json{{"mode", "system-browser"}, {"opened", true}, {"url", url}};
}

}  // namespace diagnostics
