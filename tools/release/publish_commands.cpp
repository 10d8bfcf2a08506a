// `keygen`, `publish-client` and `publish-launcher`.
#include <iostream>

#include "commands.hpp"
#include "keys.hpp"
#include "publish.hpp"

namespace release_tool {

int run_keygen(const Arguments& args) {
  auto key = SecretKey::generate();
  if (!key) return report_error(key.error());
  if (auto written = key->write_key_files(args.path("out")); !written) return report_error(written.error());
  // The public key only; the secret one stays in its file.
  std::cout << key->public_key_hex() << "\n";
  return kExitOk;
}

int run_publish_client(const Arguments& args) {
  auto key = SecretKey::load(args.path("key"));
  if (!key) return report_error(key.error());
  ClientPublishOptions options;
  options.chunk_indexes = !args.has_flag("no-chunk-index");
  auto published = publish_client(*key, args.get("version"), args.path("source"), args.path("out"), options);
  if (!published) return report_error(published.error());
  if (published->swept_copies != 0) {
    std::cout << "removed " << published->swept_copies
              << " temporary copies left by an earlier publication that was stopped\n";
  }
  std::cout << "published client " << args.get("version") << ": " << published->files << " files, " << published->bytes
            << " bytes, " << published->chunk_indexes << " chunk indexes, manifest sha256 " << published->payload_sha256
            << "\n";
  return kExitOk;
}

int run_publish_launcher(const Arguments& args) {
  std::optional<std::uint64_t> sequence;
  if (auto text = args.find("sequence")) {
    auto value = parse_decimal(*text, "--sequence");
    if (!value) return report_error(value.error(), kExitUsage);
    sequence = *value;
  }
  std::optional<SigningOptions> signing;
  const bool signs = args.find("sign-cert") || args.find("sign-key");
  if (signs) {
    if (!args.find("sign-cert") || !args.find("sign-key")) {
      return report_error("--sign-cert and --sign-key are given together: the certificate and its private key",
                          kExitUsage);
    }
    signing = SigningOptions{args.path("sign-cert"), args.path("sign-key"), std::nullopt, args.find("timestamp-url")};
    if (args.find("sign-pass-file")) signing->password_file = args.path("sign-pass-file");
  } else if (args.find("sign-pass-file") || args.find("timestamp-url")) {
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
