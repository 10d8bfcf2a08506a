#pragma once
// Whether a TLS server's certificate chain is trusted, decided by the
// system's own chain engine where the system has one the HTTPS client
// should use instead of its TLS library's.

#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace platform {

// True where verify_server_chain is the trust decision (Windows: the
// system's chain engine, which fetches missing roots and honours enterprise
// roots and policies). False where the TLS library's own verification with
// the system's CA files stays (Linux).
bool system_verifies_server_chains();

// Verifies the chain a TLS server presented for `host` (a DNS name or an IP
// literal without brackets): a path to a trusted root for server
// authentication, every certificate valid now, none revoked, the leaf
// naming `host`. `chain` holds the DER certificates as the server sent
// them, its own first; `extra_roots` DER certificates trusted as roots
// besides the system's (the build's extra CA file).
// Fails with a text that says what is wrong: "the server certificate is not
// trusted: ...", "... has expired or is not yet valid", "... does not name
// the host name HOST", "... has been revoked", each with the system's own
// reason. Blocks while the system fetches missing issuers or revocation data
// (bounded by the system's retrieval time-outs); any thread.
core::Status verify_server_chain(std::span<const std::string> chain, std::string_view host,
                                 std::span<const std::string> extra_roots);

}  // namespace platform
