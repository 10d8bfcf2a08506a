#pragma once
// Certificates made fresh for a test run: a CA, server certificates it signs,
// and a second CA that nobody trusts. Everything is written as PEM files.

#include <filesystem>

#include "core/result.hpp"

namespace kestrova_test {

// A certificate and its private key, both PEM files.
struct CertificateFiles {
  std::filesystem::path cert;
  std::filesystem::path key;
};

// A host name that resolves nowhere (the reserved .test domain): only a
// proxy that connects every tunnel to 127.0.0.1 (TestConnectProxy) reaches a
// server by it. The test server's certificate names it.
inline constexpr const char* kNameOnlyAProxyReaches = "release.kestrova.test";

struct TestCertificates {
  // The test CA's certificate: give it to a client as its extra trusted CA.
  std::filesystem::path ca_cert;
  // Signed by the test CA for the IP address 127.0.0.1 and the names
  // "localhost" and kNameOnlyAProxyReaches: what a server should normally
  // present.
  CertificateFiles server;
  // Signed by the test CA, but only for "wrong-name.invalid": a client that
  // checks host names refuses it on 127.0.0.1.
  CertificateFiles wrong_name;
  // Signed by the test CA for 127.0.0.1 and "localhost", but its validity
  // ended yesterday.
  CertificateFiles expired;
  // For 127.0.0.1 and "localhost", signed by an intermediate CA that the
  // test CA signed; the certificate file holds both, so a server presents
  // the whole chain but its root.
  CertificateFiles via_intermediate;
  // A second, unrelated CA (it signed none of the above): a client trusting
  // only this one must refuse `server`.
  std::filesystem::path other_ca_cert;
};

// Generates the keys (EC P-256) and certificates (valid from an hour ago for
// two days, but for `expired`) and writes them into `folder`, which must
// exist.
core::Result<TestCertificates> make_test_certificates(const std::filesystem::path& folder);

// The certificates of this test process: made on first use in a temporary
// folder that is removed when the process ends. Thread-safe.
const core::Result<TestCertificates>& shared_test_certificates();

}  // namespace kestrova_test
