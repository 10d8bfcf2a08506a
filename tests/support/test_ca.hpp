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

struct TestCertificates {
  // The test CA's certificate: give it to a client as its extra trusted CA.
  std::filesystem::path ca_cert;
  // Signed by the test CA for the IP address 127.0.0.1 and the name
  // "localhost": what a server should normally present.
  CertificateFiles server;
  // Signed by the test CA, but only for "wrong-name.invalid": a client that
  // checks host names refuses it on 127.0.0.1.
  CertificateFiles wrong_name;
  // Signed by the test CA for 127.0.0.1 and "localhost", but its validity
  // ended yesterday.
  CertificateFiles expired;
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
