// POSIX: no system proxy settings; the HTTP library reads its proxy
// environment variables itself.
#include "platform/proxy.hpp"

namespace platform {

SystemProxy system_proxy_for_url(std::string_view) { return {}; }

}  // namespace platform
