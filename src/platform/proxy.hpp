#pragma once
// The user's proxy settings of the system, as they stand for one URL.

#include <string>
#include <string_view>

namespace platform {

// What the system says about the proxy for one request, in the system's own
// words (the Windows Internet-settings form; net/proxy_rules reads them).
struct SystemProxy {
  // False where the system keeps no proxy settings for programs to read
  // (POSIX): the proxy environment variables decide. True on Windows,
  // whatever the settings are.
  bool decides = false;
  // The proxies to use, "host:port", "http=host:port;https=host:port",
  // "socks=host:port", or what an auto-config script gave ("host:port;
  // host2:port"). Empty: connect directly.
  std::string proxies;
  // The user's bypass list ("*.corp.example;<local>"); empty for none. The
  // result of an auto-config script has already applied its own rules.
  std::string bypass;
};

// The proxy settings that apply to `url` (absolute), read anew for every
// call: the current user's settings, and when they ask for it, automatic
// detection (WPAD) and the auto-config script they name, run by the system
// for this URL. A detection or script that fails falls back to the fixed
// proxy of the settings, or to a direct connection, as the system's own
// programs do. Blocks while a script is found, fetched or run (the system
// caches them); any thread.
SystemProxy system_proxy_for_url(std::string_view url);

}  // namespace platform
