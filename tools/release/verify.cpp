// `verify`: the launcher's verdict on an envelope file.
#include <iostream>

#include "commands.hpp"
#include "core/encoding.hpp"
#include "core/envelope.hpp"
#include "core/json.hpp"
#include "core/utf8_path.hpp"
#include "platform/executable.hpp"
#include "platform/files.hpp"
#include "release_record.hpp"
#include "updater/manifest.hpp"
#include "updater/release_fetch.hpp"

namespace release_tool {
namespace {

// Checks a signed envelope file and reports what it holds. run_verify reads the file, lets
// peek_document guess the kind of payload from the unverified bytes, and picks the envelope rules
// by that guess. Only the payload returned by verify_envelope goes on to the check for its kind,
// which parses it, validates it and prints a summary. A payload that fails there ends with
// kExitRulesBroken, which sets it apart from an unreadable file or a failed signature.
enum class Document { client_manifest, launcher_release, other };

// Which document the payload claims to be, read before the signature is
// checked: it only chooses the limits and texts of that document's channel.
// After verification the same bytes are trusted, and so is the answer.
Document classify(const core::Json& payload) {
  if (!payload.is_object()) return Document::other;
  // One key of a pair is enough, so an incomplete document still reaches its own check and gets
  // that check's error. The client keys are tested first: a payload with both "files" and "arch"
  // counts as a client manifest.
  if (payload.contains("gameExecutable") || payload.contains("files")) return Document::client_manifest;
  if (payload.contains("application") || payload.contains("arch")) return Document::launcher_release;
  return Document::other;
}

// Each failure here yields Document::other rather than an error, because the verdict on a
// malformed envelope belongs to verify_envelope.
Document peek_document(std::string_view body) {
  auto envelope = core::parse_json(body);
  if (!envelope || !envelope->is_object()) return Document::other;
  auto text = envelope->find("payload");
  // The type test must come before get_ref, which throws when the value is not a string.
  if (text == envelope->end() || !text->is_string()) return Document::other;
  auto payload = core::base64_decode(text->get_ref<const std::string&>());
  if (!payload) return Document::other;
  auto json = core::parse_json({reinterpret_cast<const char*>(payload->data()), payload->size()});
  return json ? classify(*json) : Document::other;
}

int check_client_manifest(std::string_view payload) {
  auto manifest = updater::parse_manifest(payload);
  if (!manifest) return report_error(manifest.error(), kExitRulesBroken);
  if (auto valid = updater::validate_manifest(*manifest); !valid) return report_error(valid.error(), kExitRulesBroken);
  std::uint64_t bytes = 0;
  for (const auto& entry : manifest->files) bytes += entry.size;
  std::cout << "valid client manifest, version \"" << manifest->version << "\": " << manifest->files.size()
            << " files, " << bytes << " bytes\n";
  return kExitOk;
}

int check_launcher_release(std::string_view payload) {
  auto release = parse_release(payload);
  if (!release) return report_error(release.error(), kExitRulesBroken);
  // Judged as this platform's launchers judge it (a release for the other
  // system breaks their rules).
  if (auto valid = validate_release(*release, platform::launcher_arch()); !valid) return report_error(valid.error(), kExitRulesBroken);
  std::cout << "valid launcher release " << release->version << ", sequence " << release->sequence << ", "
            << release->arch << ", " << release->size << " bytes, sha256 " << core::ascii_lower(release->sha256)
            << "\n";
  return kExitOk;
}

}  // namespace

int run_verify(const Arguments& args) {
  const std::string& path = args.positional()[0];
  // The kind is unknown until the body is read, so the manifest limit applies to every file; the
  // launcher limit follows once the kind is known.
  auto body = platform::read_file(core::path_from_utf8(path), updater::kMaxManifestBodyBytes);
  if (!body) return report_error("cannot read " + path + ": " + body.error());

  const Document document = peek_document(*body);
  // These rules stay in force for client manifests and for unrecognised payloads.
  core::EnvelopeRules rules{std::nullopt, "", "A kiadási manifest aláírása érvénytelen."};
  if (document == Document::launcher_release) {
    // A body of exactly kLauncherEnvelopeLimit bytes is already refused.
    if (body->size() >= kLauncherEnvelopeLimit) return report_error(kLauncherEnvelopeTooLarge);
    rules = kLauncherEnvelopeRules;
  }
  auto payload = core::verify_envelope(*body, args.get("public-key"), rules);
  if (!payload) return report_error(payload.error());
  // The view points into payload, which must outlive the checks below.
  const std::string_view bytes(reinterpret_cast<const char*>(payload->data()), payload->size());

  switch (document) {
    case Document::client_manifest:
      return check_client_manifest(bytes);
    case Document::launcher_release:
      return check_launcher_release(bytes);
    // An unrecognised payload with a valid signature still ends with kExitOk; the message tells
    // the caller that no document rules were applied.
    case Document::other:
      break;
  }
  std::cout << "signature valid; the payload (" << bytes.size()
            << " bytes) is neither a client manifest nor a launcher release\n";
  return kExitOk;
}

}  // namespace release_tool
