// Windows: the CryptoAPI chain engine (CertGetCertificateChain) and its SSL
// chain policy (CertVerifyCertificateChainPolicy) decide about a server.
#include "platform/server_trust.hpp"

// The chain parameters' retrieval time-out is one of the fields behind this.
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/wide_win.hpp"

namespace platform {
namespace {

struct CertFree {
  void operator()(PCCERT_CONTEXT cert) const { ::CertFreeCertificateContext(cert); }
};
struct StoreClose {
  void operator()(HCERTSTORE store) const { ::CertCloseStore(store, 0); }
};
struct ChainFree {
  void operator()(PCCERT_CHAIN_CONTEXT chain) const { ::CertFreeCertificateChain(chain); }
};
using CertPtr = std::unique_ptr<const CERT_CONTEXT, CertFree>;
using StorePtr = std::unique_ptr<void, StoreClose>;
using ChainPtr = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree>;

// The SSL policy's "errors to ignore" (SSL_EXTRA_CERT_CHAIN_POLICY_PARA's
// fdwChecks), which the SDK declares only in the HTTP stacks' headers.
constexpr DWORD kIgnoreRevocation = 0x00000080;
constexpr DWORD kIgnoreUnknownCa = 0x00000100;
constexpr DWORD kIgnoreNameMismatch = 0x00001000;

// The engine's fetches of revocation data for one chain, all together, may
// take this long; a missing issuer fetched through AIA keeps the system's
// own time-out per URL.
constexpr DWORD kRevocationRetrievalMs = 15000;

// The system's text for an error code (a Win32 code or an HRESULT), with the
// code in the form Microsoft's pages list it.
std::string system_text(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                       reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length > 0 && buffer != nullptr ? std::wstring(buffer, length) : std::wstring();
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.')) {
    text.pop_back();
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
  return text.empty() ? std::string(hex) : win::utf8_from_wide(text) + ", " + hex;
}

core::Status refused(const std::string& what, DWORD code) {
  return core::fail("the server certificate " + what + " (" + system_text(code) + ")");
}

tl::unexpected<std::string> system_call_failed(const char* call) {
  return core::fail("the server certificate could not be checked: " + std::string(call) + " failed (" +
                    system_text(::GetLastError()) + ")");
}

// The address bytes of an IP literal, or empty for a DNS name.
std::string ip_address_bytes(std::string_view host) {
  const std::wstring wide = win::wide_from_utf8(host);
  in_addr v4{};
  if (::InetPtonW(AF_INET, wide.c_str(), &v4) == 1) return std::string(reinterpret_cast<const char*>(&v4), sizeof v4);
  in6_addr v6{};
  if (::InetPtonW(AF_INET6, wide.c_str(), &v6) == 1) return std::string(reinterpret_cast<const char*>(&v6), sizeof v6);
  return {};
}

// True when the leaf's subject alternative names hold the IP address
// `address` (bytes in network order). The SSL policy matches DNS names
// only (Wine's also refuses an IP literal it finds in the certificate), so
// an IP literal is matched here, as RFC 6125 asks: against iPAddress
// entries, never against the common name.
bool names_ip_address(PCCERT_CONTEXT leaf, const std::string& address) {
  const CERT_INFO* info = leaf->pCertInfo;
  const CERT_EXTENSION* ext = ::CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  if (ext == nullptr) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData, ext->Value.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size)) {
    return false;
  }
  bool found = false;
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
    found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && entry.IPAddress.cbData == address.size() &&
            std::memcmp(entry.IPAddress.pbData, address.data(), address.size()) == 0;
  }
  ::LocalFree(names);
  return found;
}

// True when the chain's root is, byte for byte, one of the extra roots.
bool ends_in_extra_root(PCCERT_CHAIN_CONTEXT chain, std::span<const std::string> extra_roots) {
  if (chain->cChain == 0) return false;
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[chain->cChain - 1];
  if (simple->cElement == 0) return false;
  const CERT_CHAIN_ELEMENT* top = simple->rgpElement[simple->cElement - 1];
  // A root signs itself; a chain that stopped at an intermediate it could not
  // complete is partial, whatever its top certificate is.
  if ((top->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED) == 0 ||
      (chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_PARTIAL_CHAIN) != 0) {
    return false;
  }
  const CERT_CONTEXT* root = top->pCertContext;
  return std::any_of(extra_roots.begin(), extra_roots.end(), [&](const std::string& der) {
    return der.size() == root->cbCertEncoded && std::memcmp(der.data(), root->pbCertEncoded, der.size()) == 0;
  });
}

// What the policy let pass although the chain engine found it: Windows'
// SSL policy refuses each of these itself, Wine's accepts a chain that
// reaches no root at all. Revocation that could not be learned is no fault
// (see below), nor an unknown root that is one of the extra roots.
core::Status chain_errors_left(DWORD errors, bool root_is_extra) {
  if ((errors & CERT_TRUST_IS_NOT_TIME_VALID) != 0) {
    return refused("has expired or is not yet valid", static_cast<DWORD>(CERT_E_EXPIRED));
  }
  if ((errors & CERT_TRUST_IS_REVOKED) != 0) return refused("has been revoked", static_cast<DWORD>(CRYPT_E_REVOKED));
  if ((errors & (CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_CYCLIC)) != 0) {
    return refused("is not trusted: it leads to no trusted root certificate", static_cast<DWORD>(CERT_E_CHAINING));
  }
  if ((errors & CERT_TRUST_IS_UNTRUSTED_ROOT) != 0 && !root_is_extra) {
    return refused("is not trusted: it leads to no trusted root certificate", static_cast<DWORD>(CERT_E_UNTRUSTEDROOT));
  }
  if ((errors & CERT_TRUST_IS_EXPLICIT_DISTRUST) != 0) {
    return refused("is not trusted", static_cast<DWORD>(TRUST_E_EXPLICIT_DISTRUST));
  }
  if ((errors & (CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_INVALID_BASIC_CONSTRAINTS)) != 0) {
    return refused("is not trusted: its chain is invalid", static_cast<DWORD>(TRUST_E_CERT_SIGNATURE));
  }
  if ((errors & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) != 0) {
    return refused("is not trusted: it is not meant for a server", static_cast<DWORD>(CERT_E_WRONG_USAGE));
  }
  return {};
}

// The chain the current user's engine builds from `leaf` through what the
// server sent besides it and the extra roots. Trust still comes only from
// the system's root stores, or from the extra-root check of the caller.
core::Result<ChainPtr> build_chain(PCCERT_CONTEXT leaf, std::span<const std::string> chain,
                                   std::span<const std::string> extra_roots) {
  StorePtr others(::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!others) return system_call_failed("CertOpenStore");
  const auto add = [&](const std::string& der) {
    // A certificate the store cannot decode is simply no candidate.
    ::CertAddEncodedCertificateToStore(others.get(), X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                       static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING, nullptr);
  };
  std::for_each(chain.begin() + 1, chain.end(), add);
  std::for_each(extra_roots.begin(), extra_roots.end(), add);

  LPSTR server_auth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = server_auth;
  para.dwUrlRetrievalTimeout = kRevocationRetrievalMs;
  // The current user's engine: the machine's and the user's roots, roots
  // deployed by policy, and missing roots fetched through Windows Update.
  // Revocation is asked of every certificate but the root (a root is
  // trusted as it stands), online, within the bound above.
  const DWORD flags = CERT_CHAIN_CACHE_END_CERT | CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT |
                      CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT;
  PCCERT_CHAIN_CONTEXT built = nullptr;
  if (!::CertGetCertificateChain(nullptr, leaf, nullptr, others.get(), &para, flags, nullptr, &built)) {
    return system_call_failed("CertGetCertificateChain");
  }
  return ChainPtr(built);
}

// The SSL policy's error code for `built` and `host` (0: passed), with
// revocation left to the caller, an unknown root let pass when
// `root_is_extra`, and the name match left out when the caller matched an
// IP literal itself.
core::Result<DWORD> ssl_policy_code(PCCERT_CHAIN_CONTEXT built, std::string_view host, bool root_is_extra,
                                    bool ip_matched) {
  std::wstring server_name = win::wide_from_utf8(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = kIgnoreRevocation;
  if (root_is_extra) ssl.fdwChecks |= kIgnoreUnknownCa;
  if (ip_matched) ssl.fdwChecks |= kIgnoreNameMismatch;
  ssl.pwszServerName = server_name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, built, &policy, &status)) {
    return system_call_failed("CertVerifyCertificateChainPolicy");
  }
  return static_cast<DWORD>(status.dwError);
}

// The verdict on the policy's error code, in our words.
core::Status policy_verdict(DWORD code, std::string_view host) {
  switch (code) {
    case static_cast<DWORD>(CERT_E_EXPIRED):
    case static_cast<DWORD>(CERT_E_VALIDITYPERIODNESTING):
      return refused("has expired or is not yet valid", code);
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
      return refused("does not name the host name " + std::string(host), code);
    case static_cast<DWORD>(CRYPT_E_REVOKED):
      return refused("has been revoked", code);
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
    case static_cast<DWORD>(CERT_E_CHAINING):
      return refused("is not trusted: it leads to no trusted root certificate", code);
    case static_cast<DWORD>(CERT_E_WRONG_USAGE):
      return refused("is not trusted: it is not meant for a server", code);
    default:
      return refused("is not trusted", code);
  }
}

}  // namespace

bool system_verifies_server_chains() { return true; }

core::Status verify_server_chain(std::span<const std::string> chain, std::string_view host,
                                 std::span<const std::string> extra_roots) {
  if (chain.empty()) return core::fail(std::string("the server sent no certificate"));
  const auto& leaf_der = chain.front();
  CertPtr leaf(::CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(leaf_der.data()),
                                              static_cast<DWORD>(leaf_der.size())));
  if (!leaf) return system_call_failed("CertCreateCertificateContext");
  ASSIGN_OR_RETURN(ChainPtr built, build_chain(leaf.get(), chain, extra_roots));

  // A revocation that is known is final. One that cannot be learned (no
  // revocation server reachable, none named) is no refusal: a player behind
  // a firewall that lets only the release server through would otherwise
  // never update; the releases are signed on their own.
  const DWORD errors = built->TrustStatus.dwErrorStatus;
  if ((errors & CERT_TRUST_IS_REVOKED) != 0) return refused("has been revoked", static_cast<DWORD>(CRYPT_E_REVOKED));

  // The SSL policy matches DNS names only: an IP literal is matched here.
  const std::string address = ip_address_bytes(host);
  if (!address.empty() && !names_ip_address(leaf.get(), address)) {
    return refused("does not name the host name " + std::string(host), static_cast<DWORD>(CERT_E_CN_NO_MATCH));
  }
  // The extra roots are trusted only as the end of this chain.
  const bool root_is_extra = !extra_roots.empty() && ends_in_extra_root(built.get(), extra_roots);
  ASSIGN_OR_RETURN(DWORD code, ssl_policy_code(built.get(), host, root_is_extra, !address.empty()));
  if (code != 0) return policy_verdict(code, host);
  return chain_errors_left(errors, root_is_extra);
}

}  // namespace platform
