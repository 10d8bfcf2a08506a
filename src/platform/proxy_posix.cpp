// POSIX: no system proxy settings; the proxy environment variables decide
// (net/proxy_rules).
#include "platform/proxy.hpp"

namespace platform {

SystemProxy system_proxy_for_url(std::string_view) { return {}; }

}  // namespace platform
