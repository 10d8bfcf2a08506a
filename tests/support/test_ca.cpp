// Test certificates generated with OpenSSL's own API, so no openssl program
// and no fixed key material is needed.

#include "support/test_ca.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "core/utf8_path.hpp"
#include "support/test_os.hpp"

namespace kestrova_test {
namespace {

namespace fs = std::filesystem;

// One deleter type serves all the smart pointers here, and unique_ptr picks the overload by
// pointer type. Another OpenSSL type held this way needs its own overload.
struct OpenSslFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* cert) const { X509_free(cert); }
  void operator()(X509_EXTENSION* ext) const { X509_EXTENSION_free(ext); }
  void operator()(BIO* bio) const { BIO_free(bio); }
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using CertPtr = std::unique_ptr<X509, OpenSslFree>;

// Reports the oldest error in OpenSSL's per-thread queue and empties the rest, so a later failure
// cannot show a stale cause. Functions that return a Result take the text with .error() and wrap
// it again.
core::Status openssl_failure(const std::string& what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  // This text stays when OpenSSL queued no error, that is when code is 0.
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return core::fail("test certificates: " + what + ": " + text);
}

core::Result<KeyPtr> new_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return core::fail(openssl_failure("EC key").error());
  return key;
}

// Builds one extension from OpenSSL's configuration syntax, where a leading "critical," sets the
// critical flag. X509_add_ext stores a copy, so `ext` is still freed here; -1 appends it after
// those already there.
core::Status add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // `ctx` starts uninitialised and X509V3_set_ctx does not fill in its configuration database, so
  // that has to be cleared separately.
  X509V3_set_ctx_nodb(&ctx);
  // "hash" is computed from the public key of `cert`, and "keyid:always" copies the subject key
  // identifier of `issuer`. Both must therefore be in place before the extension that reads them.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, OpenSslFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return openssl_failure(std::string("extension ") + value);
  return {};
}

// `value` is only borrowed: the string must live until new_certificate returns.
struct Extension {
  int nid;
  const char* value;
};

// From when to when a certificate is valid, in seconds from now.
struct Validity {
  // Negative numbers lie in the past: kEnded runs from -172800 to -86400, so from two days ago to
  // one day ago.
  long from;
  long until;
};
// From an hour ago for two days.
constexpr Validity kCurrent{-3600, 2 * 24 * 3600};
// Ended yesterday, after a day.
constexpr Validity kEnded{-2 * 24 * 3600, -24 * 3600};

// A certificate for `key` named `common_name`, signed by `issuer` with
// `issuer_key`; nullptr for both makes it self-signed.
core::Result<CertPtr> new_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                                      std::initializer_list<Extension> extensions, Validity validity = kCurrent) {
  CertPtr cert(X509_new());
  if (!cert) return core::fail(openssl_failure("certificate").error());
  // BN_to_ASN1_INTEGER writes the number into the certificate's own serial field, so this BIGNUM
  // is needed only for the conversion.
  std::unique_ptr<BIGNUM, OpenSslFree> serial(BN_new());
  // Random serial numbers keep certificates of different runs apart.
  if (!serial || BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return core::fail(openssl_failure("serial number").error());
  }
  // This points into the certificate and is not ours to free; entries added through it change the
  // subject directly.
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The order counts: a self-signed certificate copies `name` as its issuer, so both name entries
  // must be added before X509_set_issuer_name. Version 3 is needed because earlier versions have
  // no extensions.
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), validity.from) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity.until) == nullptr ||
      X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Kestrova tests"),
                                 -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) != 1 ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return core::fail(openssl_failure("certificate fields").error());
  }
  // A self-signed certificate is its own issuer here as well, so its authority key identifier is
  // taken from its own subject key identifier.
  X509* signer = issuer ? issuer : cert.get();
  // Extensions are added in list order. For a self-signed CA the subject key identifier must come
  // before the authority key identifier, which reads it back from the same certificate.
  for (const Extension& ext : extensions) RETURN_IF_ERROR(add_extension(cert.get(), signer, ext.nid, ext.value));
  // Signing comes last because the signature covers all the fields and extensions; a later change
  // would invalidate it. X509_sign returns the signature's length, so 0 is the failure value and
  // success is not 1.
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) {
    return core::fail(openssl_failure("signature").error());
  }
  return cert;
}

// Sets no path length, which leaves room for the intermediate CA below it.
core::Result<CertPtr> new_ca(EVP_PKEY* key, const char* common_name) {
  return new_certificate(key, common_name, nullptr, nullptr,
                         {{NID_basic_constraints, "critical,CA:TRUE"},
                          {NID_key_usage, "critical,keyCertSign,cRLSign"},
                          {NID_subject_key_identifier, "hash"},
                          {NID_authority_key_identifier, "keyid:always"}});
}

// A CA below `ca` that may sign servers only.
core::Result<CertPtr> new_intermediate(EVP_PKEY* key, X509* ca, EVP_PKEY* ca_key) {
  // With pathlen:0 the chain root, intermediate, server verifies, while another CA under the
  // intermediate would not. The subject key identifier is required too: the server certificate
  // below asks for "keyid:always", which fails if its issuer has none.
  return new_certificate(key, "Kestrova test intermediate CA", ca, ca_key,
                         {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                          {NID_key_usage, "critical,keyCertSign,cRLSign"},
                          {NID_subject_key_identifier, "hash"},
                          {NID_authority_key_identifier, "keyid:always"}});
}

core::Result<CertPtr> new_server_certificate(EVP_PKEY* key, const char* alt_names, X509* ca, EVP_PKEY* ca_key,
                                             Validity validity = kCurrent) {
  return new_certificate(key, "Kestrova test server", ca, ca_key,
                         {{NID_basic_constraints, "critical,CA:FALSE"},
                          {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                          {NID_ext_key_usage, "serverAuth"},
                          {NID_subject_alt_name, alt_names},
                          {NID_subject_key_identifier, "hash"},
                          {NID_authority_key_identifier, "keyid:always"}},
                         validity);
}

// Writes `cert` (followed by `then`, when given: the chain a server sends)
// or else `key`.
core::Status write_pem(const fs::path& path, X509* cert, EVP_PKEY* key, X509* then = nullptr) {
  // OpenSSL takes the name as UTF-8 on every system.
  std::unique_ptr<BIO, OpenSslFree> out(BIO_new_file(core::utf8_from_path(path).c_str(), "wb"));
  if (!out) return openssl_failure("cannot create " + core::utf8_from_path(path));
  // The order in the file is the certificate first and then its issuer, as TLS servers expect a
  // chain. The key is written unencrypted, since no cipher or password is given; `key` must be set
  // when `cert` is null.
  const bool written = cert ? PEM_write_bio_X509(out.get(), cert) == 1 && (!then || PEM_write_bio_X509(out.get(), then) == 1)
                            : PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Flushing here brings out write errors still hidden in the buffer, such as a full disk, which
  // freeing the BIO could not report.
  if (!written || BIO_flush(out.get()) != 1) return openssl_failure("cannot write " + core::utf8_from_path(path));
  return {};
}

// Removes the shared certificates' folder when the process ends.
class SharedFolder {
 public:
  // The path is empty when no folder was made. The error_code overload keeps a failed removal from
  // throwing while the process exits.
  ~SharedFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  fs::path path;
};

}  // namespace

// Generates everything in memory before writing, so a failure up to there leaves `folder`
// untouched; a failed write leaves the earlier files behind. The CA keys are not written, so
// nothing more can be signed by these CAs after the return.
core::Result<TestCertificates> make_test_certificates(const fs::path& folder) {
  ASSIGN_OR_RETURN(KeyPtr ca_key, new_key());
  ASSIGN_OR_RETURN(CertPtr ca, new_ca(ca_key.get(), "Kestrova test CA"));
  ASSIGN_OR_RETURN(KeyPtr server_key, new_key());
  ASSIGN_OR_RETURN(CertPtr server,
                   new_server_certificate(server_key.get(),
                                          (std::string("IP:127.0.0.1,DNS:localhost,DNS:") + kNameOnlyAProxyReaches).c_str(),
                                          ca.get(), ca_key.get()));
  ASSIGN_OR_RETURN(KeyPtr wrong_key, new_key());
  ASSIGN_OR_RETURN(CertPtr wrong,
                   new_server_certificate(wrong_key.get(), "DNS:wrong-name.invalid", ca.get(), ca_key.get()));
  ASSIGN_OR_RETURN(KeyPtr expired_key, new_key());
  ASSIGN_OR_RETURN(CertPtr expired, new_server_certificate(expired_key.get(), "IP:127.0.0.1,DNS:localhost", ca.get(),
                                                           ca_key.get(), kEnded));
  ASSIGN_OR_RETURN(KeyPtr intermediate_key, new_key());
  // The intermediate is signed with the test CA's key, and the server certificate below it with
  // the intermediate's key, so a client trusting only the test CA needs the intermediate to link
  // the two.
  ASSIGN_OR_RETURN(CertPtr intermediate, new_intermediate(intermediate_key.get(), ca.get(), ca_key.get()));
  ASSIGN_OR_RETURN(KeyPtr below_key, new_key());
  ASSIGN_OR_RETURN(CertPtr below, new_server_certificate(below_key.get(), "IP:127.0.0.1,DNS:localhost",
                                                         intermediate.get(), intermediate_key.get()));
  ASSIGN_OR_RETURN(KeyPtr other_key, new_key());
  ASSIGN_OR_RETURN(CertPtr other_ca, new_ca(other_key.get(), "Kestrova untrusted CA"));

  TestCertificates files;
  files.ca_cert = folder / "ca.pem";
  files.server = {folder / "server.pem", folder / "server.key"};
  files.wrong_name = {folder / "wrong_name.pem", folder / "wrong_name.key"};
  files.expired = {folder / "expired.pem", folder / "expired.key"};
  files.via_intermediate = {folder / "via_intermediate.pem", folder / "via_intermediate.key"};
  files.other_ca_cert = folder / "other_ca.pem";
  RETURN_IF_ERROR(write_pem(files.ca_cert, ca.get(), nullptr));
  RETURN_IF_ERROR(write_pem(files.server.cert, server.get(), nullptr));
  RETURN_IF_ERROR(write_pem(files.server.key, nullptr, server_key.get()));
  RETURN_IF_ERROR(write_pem(files.wrong_name.cert, wrong.get(), nullptr));
  RETURN_IF_ERROR(write_pem(files.wrong_name.key, nullptr, wrong_key.get()));
  RETURN_IF_ERROR(write_pem(files.expired.cert, expired.get(), nullptr));
  RETURN_IF_ERROR(write_pem(files.expired.key, nullptr, expired_key.get()));
  // The intermediate goes into the same file; without it a client that knows only the root could
  // not build the chain.
  RETURN_IF_ERROR(write_pem(files.via_intermediate.cert, below.get(), nullptr, intermediate.get()));
  RETURN_IF_ERROR(write_pem(files.via_intermediate.key, nullptr, below_key.get()));
  RETURN_IF_ERROR(write_pem(files.other_ca_cert, other_ca.get(), nullptr));
  return files;
}

// Initialisation of function statics lets one thread generate while others wait. A failure is kept
// as well: later calls return the same error and do not try again.
const core::Result<TestCertificates>& shared_test_certificates() {
  static SharedFolder folder;
  static core::Result<TestCertificates> certificates = [] () -> core::Result<TestCertificates> {
    auto made = make_temp_folder("kestrova-test-ca-");
    if (!made) return core::fail("test certificates: cannot create a temporary folder: " + made.error());
    // Recorded before generating, so the folder is removed at exit even if make_test_certificates
    // fails half-way.
    folder.path = *made;
    return make_test_certificates(folder.path);
  }();
  return certificates;
}

}  // namespace kestrova_test
