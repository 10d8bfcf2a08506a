// POSIX: no chain engine of the system; the TLS library verifies with the
// system's CA files.
#include "platform/server_trust.hpp"

namespace platform {

bool system_verifies_server_chains() { return false; }

core::Status verify_server_chain(std::span<const std::string>, std::string_view, std::span<const std::string>) {
  return core::fail(std::string("the system has no certificate chain engine"));
}

}  // namespace platform
