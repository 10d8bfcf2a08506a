// `keygen`, `publish-client`, `resign-client` and `publish-launcher`.
#include <iostream>

#include "commands.hpp"
#include "keys.hpp"
#include "publish.hpp"

namespace release_tool {

// Each command returns the process exit code and stops at its first failure. The publishing
// commands check their options before they load the secret key, so a usage mistake ends with
// kExitUsage before the key file is read. Only then do they call the publishing function, and the
// summary is printed once that has succeeded. The two client commands share the option parsing and
// the summary line, while key generation prints the public key only after the key files are
// written.
int run_keygen(const Arguments& args) {
  auto key = SecretKey::generate();
  if (!key) return report_error(key.error());
  if (auto written = key->write_key_files(args.path("out")); !written) return report_error(written.error());
  // The public key only; the secret one stays in its file.
  std::cout << key->public_key_hex() << "\n";
  return kExitOk;
}

namespace {

// --sequence and --expires of the client commands.
core::Result<ClientPublishOptions> freshness_options(const Arguments& args) {
  // An option that was not given keeps the default of ClientPublishOptions.
  ClientPublishOptions options;
  if (auto text = args.find("sequence")) {
    ASSIGN_OR_RETURN(options.sequence, parse_decimal(*text, "--sequence"));
  }
  // Passed on as typed: unlike --sequence, its form is not checked here, so a bad value is no
  // usage error at this point.
  if (auto text = args.find("expires")) options.expires = std::string(*text);
  return options;
}

void print_client(std::string_view what, const ClientPublication& release) {
  std::cout << what << ": sequence " << release.sequence << ", expires " << release.expires << ", " << release.files
            << " files, " << release.bytes << " bytes, " << release.chunk_indexes << " chunk indexes, manifest sha256 "
            << release.payload_sha256 << "\n";
}

}  // namespace

int run_publish_client(const Arguments& args) {
  auto options = freshness_options(args);
  if (!options) return report_error(options.error(), kExitUsage);
  // Set after the shared parsing because only this command takes the flag; indexes are made unless
  // it is given.
  options->chunk_indexes = !args.has_flag("no-chunk-index");
  auto key = SecretKey::load(args.path("key"));
  if (!key) return report_error(key.error());
  auto published = publish_client(*key, args.get("version"), args.path("source"), args.path("out"), *options);
  if (!published) return report_error(published.error());
  // Reached only when the publication succeeded; after a failure the removed copies go
  // unmentioned.
  if (published->swept_copies != 0) {
    std::cout << "removed " << published->swept_copies
              << " temporary copies left by an earlier publication that was stopped\n";
  }
  print_client("published client " + std::string(args.get("version")), *published);
  return kExitOk;
}

int run_resign_client(const Arguments& args) {
  auto options = freshness_options(args);
  if (!options) return report_error(options.error(), kExitUsage);
  auto key = SecretKey::load(args.path("key"));
  if (!key) return report_error(key.error());
  auto signed_again = resign_client(*key, args.path("out"), *options);
  if (!signed_again) return report_error(signed_again.error());
  print_client("signed the client again", *signed_again);
  return kExitOk;
}

int run_publish_launcher(const Arguments& args) {
  // Left empty without --sequence, so publish_launcher can tell "not given" from any number.
  std::optional<std::uint64_t> sequence;
  if (auto text = args.find("sequence")) {
    auto value = parse_decimal(*text, "--sequence");
    if (!value) return report_error(value.error(), kExitUsage);
    sequence = *value;
  }
  std::optional<SigningOptions> signing;
  // One of the two is enough to count as a wish to sign, so half a pair ends in the error below
  // and not in an unsigned launcher.
  const bool signs = args.find("sign-cert") || args.find("sign-key");
  if (signs) {
    if (!args.find("sign-cert") || !args.find("sign-key")) {
      return report_error("--sign-cert and --sign-key are given together: the certificate and its private key",
                          kExitUsage);
    }
    signing = SigningOptions{args.path("sign-cert"), args.path("sign-key"), std::nullopt, args.find("timestamp-url")};
    if (args.find("sign-pass-file")) signing->password_file = args.path("sign-pass-file");
  } else if (args.find("sign-pass-file") || args.find("timestamp-url")) {
    // Without a certificate these options would have no effect, and the launcher would go out
    // unsigned although signing was plainly meant.
    return report_error("--sign-pass-file and --timestamp-url belong to signing: give --sign-cert and --sign-key too",
                        kExitUsage);
  }
  auto key = SecretKey::load(args.path("key"));
  if (!key) return report_error(key.error());
  auto release = publish_launcher(*key, args.find("version"), sequence, args.path("exe"), args.path("out"), signing);
  if (!release) return report_error(release.error());
  std::cout << "published launcher " << release->version << ": sequence " << release->sequence << ", " << release->arch
            << ", " << release->size << " bytes, sha256 " << release->sha256 << (signing ? ", signed" : "") << "\n";
  return kExitOk;
}

}  // namespace release_tool
