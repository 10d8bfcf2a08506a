// The signed launcher release: envelope limits, the record's rules, the
// manifest request, and the check of an executable against a release.

#include <functional>

#include "self_update/release.hpp"
#include "served_launcher.hpp"

namespace self_update_test {
namespace {

using self_update::Release;
using self_update::verify_release;

// One text serves all the record rules, so an error does not tell which rule was broken. The cases
// that expect it therefore change a single field of a valid record.
constexpr const char* kBadRecord = "Hibás launcher kiadási adatok";

// What verify_release should say about one manifest.
struct Expect {
  enum Kind { ok, text, reader } kind = ok;
  // kind text: the exact error; kind reader: a word the reader's error names.
  std::string value;
};
Expect accepted() { return {Expect::ok, ""}; }
Expect refused(std::string text) { return {Expect::text, std::move(text)}; }
Expect reader_error(std::string mentions) { return {Expect::reader, std::move(mentions)}; }

// ASSERT_ returns from this helper only, not from the test that called it, so the caller goes on
// with its next case and has to test the result itself before using it. The caller's SCOPED_TRACE
// names the case in a failure reported here.
void check(const core::Result<Release>& got, const Expect& want) {
  switch (want.kind) {
    case Expect::ok:
      EXPECT_TRUE(got) << got.error();
      break;
    case Expect::text:
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), want.value);
      break;
    case Expect::reader:
      ASSERT_FALSE(got);
      EXPECT_NE(got.error(), kBadRecord) << "the reader's own error was expected";
      EXPECT_NE(got.error().find(want.value), std::string::npos) << got.error();
      break;
  }
}

TEST(VerifyRelease, AppliesTheRecordRulesAfterTheWholeRecordHasParsed) {
  const Publisher publisher;
  // verify_release never sees this file. Only its size and digest enter the record, so the size
  // can be edited freely without the digest becoming wrong.
  const std::string executable = elf_image(2048);
  using Edit = std::function<void(core::OrderedJson&)>;
  auto set = [](const char* key, core::OrderedJson value) -> Edit {
    // Captures key and value by copy, because the edit runs later in the loop, when the arguments
    // of set() are gone.
    return [=](core::OrderedJson& r) { r[key] = value; };
  };
  struct Case {
    const char* name;
    Edit edit;
    Expect want;
  };
  const std::string sha = sha256_of(executable);
  // The limits are tried from both sides: size 1024 to 134217728 (128 * 1024 * 1024), version 1 to
  // 39 bytes, sequence from 1. The schemaVersion 4294967297 is 2^32 + 1; cut down to 32 bits it
  // would read as the valid 1, so the reader has to refuse it by range.
  const Case cases[] = {
      {"the record as published", [](core::OrderedJson&) {}, accepted()},
      {"size 1024, the smallest", set("size", 1024), accepted()},
      {"size 1023", set("size", 1023), refused(kBadRecord)},
      {"size 128 MiB, the largest", set("size", 134217728ULL), accepted()},
      {"size one byte above 128 MiB", set("size", 134217729ULL), refused(kBadRecord)},
      {"sequence 0", set("sequence", 0), refused(kBadRecord)},
      {"sequence 1", set("sequence", 1), accepted()},
      {"sha256 of 63 characters", set("sha256", sha.substr(0, 63)), refused(kBadRecord)},
      {"sha256 of 65 characters", set("sha256", sha + "0"), refused(kBadRecord)},
      {"sha256 with a non-hex letter", set("sha256", "g" + sha.substr(1)), refused(kBadRecord)},
      {"sha256 in upper case", set("sha256", upper(sha)), accepted()},
      {"version with a space", set("version", "0.4 6"), refused(kBadRecord)},
      {"version of 39 bytes", set("version", std::string(39, '7')), accepted()},
      {"version of 40 bytes", set("version", std::string(40, '7')), refused(kBadRecord)},
      {"empty version", set("version", ""), refused(kBadRecord)},
      {"version with an underscore", set("version", "0.4_6"), refused(kBadRecord)},
      {"version with a non-ASCII letter", set("version", "0.4.\xC3\xA9"), refused(kBadRecord)},
      {"schemaVersion 2", set("schemaVersion", 2), refused(kBadRecord)},
      {"application in another letter case", set("application", "com.kestrova.Launcher"), refused(kBadRecord)},
      {"channel beta", set("channel", "beta"), refused(kBadRecord)},
      {"the Windows build's arch", set("arch", "windows-x86_64"), refused(kBadRecord)},
      {"an unknown key", set("notes", "x"), reader_error("notes")},
      {"a missing key", [](core::OrderedJson& r) { r.erase("sha256"); }, reader_error("sha256")},
      {"sequence written as a string", set("sequence", std::to_string(kNewerSequence)), reader_error("sequence")},
      {"schemaVersion above 32 bits", set("schemaVersion", 4294967297ULL), reader_error("schemaVersion")},
      // A broken rule and a reader error together: the reader speaks first.
      {"arch wrong and a key unknown",
       [](core::OrderedJson& r) {
         r["arch"] = "windows-x86_64";
         r["notes"] = "x";
       },
       reader_error("notes")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case, so edits do not add up.
    core::OrderedJson record = release_record(executable);
    c.edit(record);
    // The envelope is signed after the edit. The signature is therefore good in each case, and a
    // refusal can only come from the content of the record.
    auto got = verify_release(publisher.envelope(record.dump()), publisher.public_hex());
    check(got, c.want);
    if (got) {
      // The record comes back as written, the digest spelt as the publisher spelt it.
      EXPECT_EQ(got->version, record["version"].get<std::string>());
      EXPECT_EQ(got->sequence, record["sequence"].get<std::uint64_t>());
      EXPECT_EQ(got->size, record["size"].get<std::uint64_t>());
      EXPECT_EQ(got->sha256, record["sha256"].get<std::string>());
      EXPECT_EQ(got->arch, "linux-x86_64");
    }
  }
}

TEST(VerifyRelease, RefusesADuplicateKey) {
  const Publisher publisher;
  std::string payload = release_record(elf_image(2048)).dump();
  // The key is spliced into the text because a JSON object in memory holds a key once. The
  // insertion goes just before the closing brace, so the text ends in ,"size":4096}. Both 2048 and
  // 4096 are valid sizes, which leaves the repetition as the only thing to refuse.
  payload.insert(payload.size() - 1, R"(,"size":4096)");
  auto got = verify_release(publisher.envelope(payload), publisher.public_hex());
  check(got, reader_error("size"));
}

// Pads a JSON text with trailing spaces to exactly `size` bytes.
std::string padded(std::string json, std::size_t size) {
  // resize would cut off a text that is already too long, leaving broken JSON. JSON allows spaces
  // after the value, so padding changes the size and nothing else.
  EXPECT_LE(json.size(), size);
  json.resize(size, ' ');
  return json;
}

TEST(VerifyRelease, EnvelopeLimitsAndSignature) {
  // Two key pairs generated independently. Verification below uses the publisher's public key, so
  // an envelope from the stranger is well formed but signed with the wrong key.
  const Publisher publisher, stranger;
  const std::string record = release_record(elf_image(2048)).dump();
  const std::string good = publisher.envelope(record);

  core::OrderedJson tampered = parse(good);
  // One more space leaves the payload a valid record, so only a signature over the exact bytes can
  // tell the difference.
  tampered["payload"] = core::base64_encode(core::as_bytes(record + " "));
  core::OrderedJson short_signature = parse(good);
  // An Ed25519 signature has 64 bytes; this one decodes to 63.
  short_signature["signature"] = core::base64_encode(core::as_bytes(std::string(63, 's')));

  struct Case {
    const char* name;
    std::string body;
    Expect want;
  };
  // Both limits exclude the number itself: 65536 bytes of body and 4096 bytes of decoded payload
  // are already too many. The payload cases stay clear of the body limit, since 4096 bytes take
  // only 5464 characters in base64.
  const Case cases[] = {
      {"a body of 65535 bytes", padded(good, 65535), accepted()},
      {"a body of 65536 bytes", padded(good, 65536), refused("Túl nagy launcher manifest")},
      // Refused by its size alone, before any parsing.
      {"65536 bytes that are not JSON", std::string(65536, 'x'), refused("Túl nagy launcher manifest")},
      {"a payload of 4095 bytes", publisher.envelope(padded(record, 4095)), accepted()},
      {"a payload of 4096 bytes", publisher.envelope(padded(record, 4096)), refused("Túl nagy launcher payload")},
      // The payload's size is judged before its signature.
      {"a payload of 4096 bytes signed by a stranger", stranger.envelope(padded(record, 4096)),
       refused("Túl nagy launcher payload")},
      {"signed by another key", stranger.envelope(record), refused("Érvénytelen launcher-aláírás")},
      {"payload changed after signing", tampered.dump(), refused("Érvénytelen launcher-aláírás")},
      {"signed payload that is not a record", publisher.envelope("[1,2]"), reader_error("release")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(verify_release(c.body, publisher.public_hex()), c.want);
  }

  // A signature that is not 64 bytes long is the signature library's matter.
  auto got = verify_release(short_signature.dump(), publisher.public_hex());
  ASSERT_FALSE(got);
  // A signature of the wrong length must not be reported as one that does not match, so the text
  // has to differ from the one expected above.
  EXPECT_NE(got.error(), "Érvénytelen launcher-aláírás");
  EXPECT_FALSE(got.error().empty());
}

TEST(FetchReleaseManifest, ReadsAtMostOneByteOverTheLimitAndAsksWithoutCache) {
  ServedLauncher served;
  const core::OrderedJson record = release_record(elf_image(2048));
  const std::string good = served.publisher().envelope(record.dump());
  struct Case {
    const char* name;
    std::string body;
    Expect want;
  };
  // Expect is used in a narrower sense here: accepted() means that the body comes back unchanged,
  // not that its signature was checked.
  const Case cases[] = {
      {"65535 bytes", padded(good, 65535), accepted()},
      {"65536 bytes", padded(good, 65536), refused("Túl nagy launcher manifest")},
      // Far beyond the limit: cut at 65537 bytes, never an error of the download itself.
      {"a megabyte", padded(good, 1 << 20), refused("Túl nagy launcher manifest")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    served.publish_body(c.body);
    auto got = self_update::fetch_release_manifest(served.config());
    // check() cannot be used, as it takes a Release and this call returns the manifest's bytes.
    if (c.want.kind == Expect::ok) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_TRUE(*got == c.body) << "the manifest bytes differ from the body";
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.want.value);
    }
  }
  // Looks at the request of the last case only; the headers do not depend on the body that is
  // served.
  auto seen = served.server().last_request(kManifestPath);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->header("Cache-Control"), "no-cache");
  EXPECT_EQ(seen->header("User-Agent"), "Kestrova-Launcher-SelfUpdate/1");
}

TEST(FetchReleaseManifest, FollowsNoRedirect) {
  ServedLauncher served;
  served.publish(elf_image(2048));
  // The target answers with a signed envelope, so a client that followed the redirect would get a
  // body and make the first expectation below fail as well.
  served.server().set_reply("/elsewhere", kestrova_test::Reply::text(served.publisher().envelope("{}")));
  // Comes after publish so that the redirect is what the manifest address answers with.
  served.server().set_reply(kManifestPath, kestrova_test::Reply::redirect(302, "/elsewhere"));
  auto got = self_update::fetch_release_manifest(served.config());
  EXPECT_FALSE(got);
  EXPECT_EQ(served.server().request_count("/elsewhere"), 0);
}

// --- verify_launcher_file --------------------------------------------------------

std::string with_bytes(std::string image, std::size_t at, std::initializer_list<unsigned char> bytes) {
  // Overwrites in place from `at` without a bounds check, so the bytes have to fit in the image.
  // The image is a copy, and the caller's string stays as it was.
  for (unsigned char b : bytes) image[at++] = static_cast<char>(b);
  return image;
}

TEST(VerifyLauncherFile, AcceptsOnlyTheReleasesX64LinuxExecutable) {
  TempFolder tmp;
  const std::string elf = elf_image(2048);
  struct Case {
    const char* name;
    std::string bytes;
    std::function<void(Release&)> edit;  // the release as the publisher described the file
    std::optional<std::string> error;
  };
  auto as_published = [](Release&) {};
  std::string pe = elf_image(2048);
  // The explicit length 4 is needed because the literal contains a zero byte. Only the four magic
  // bytes change; the x86-64 fields after them stay, so the refusal rests on the magic alone.
  pe.replace(0, 4, "MZ\x90\0", 4);
  // In an ELF header byte 4 is the class (1 for 32-bit, 2 for 64-bit), byte 5 the byte order (1
  // little, 2 big) and bytes 18 and 19 the machine: 62 is x86-64, 183 AArch64, 3 i386. With big
  // endian spelt {0, 62} the machine does read as x86-64, so byte 5 has to be judged by itself.
  // The 64-bit header is 64 bytes long, which is why 63 bytes are refused despite the right magic.
  const Case cases[] = {
      {"an x86-64 ELF file", elf, as_published, std::nullopt},
      {"a larger one, header read once", elf_image(10000), as_published, std::nullopt},
      {"64 bytes", elf_image(64), as_published, std::nullopt},
      {"the release digest in upper case", elf, [](Release& r) { r.sha256 = upper(r.sha256); }, std::nullopt},
      {"a Windows executable", pe, as_published, "Nem Linux launcher"},
      {"63 bytes", elf_image(63), as_published, "Nem Linux launcher"},
      {"an empty file", "", as_published, "Nem Linux launcher"},
      {"a 32-bit ELF file", with_bytes(elf, 4, {1}), as_published, "Nem x64 Linux launcher"},
      {"a big-endian ELF file", with_bytes(elf, 5, {2}), as_published, "Nem x64 Linux launcher"},
      {"big endian, machine spelt big-endian", with_bytes(with_bytes(elf, 5, {2}), 18, {0, 62}), as_published, "Nem x64 Linux launcher"},
      {"an AArch64 ELF file", with_bytes(elf, 18, {183, 0}), as_published, "Nem x64 Linux launcher"},
      {"an i386 ELF file", with_bytes(elf, 18, {3, 0}), as_published, "Nem x64 Linux launcher"},
      {"another digest", elf, [](Release& r) { r.sha256 = sha256_of("other"); }, "Launcher fájlellenőrzési hiba"},
      {"another size", elf, [](Release& r) { r.size += 1; }, "Launcher fájlellenőrzési hiba"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = tmp / ("launcher-" + std::to_string(n++) + ".exe");
    write_text(file, c.bytes);
    // Only size and digest are filled in, and the good files pass with that, so the check does not
    // depend on the version or sequence of the release.
    Release release;
    release.size = c.bytes.size();
    release.sha256 = sha256_of(c.bytes);
    // Runs after the true values are set, so a case can make the release disagree with the file in
    // one field.
    c.edit(release);
    auto got = self_update::verify_launcher_file(file, release);
    if (!c.error) {
      EXPECT_TRUE(got) << got.error();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    }
  }
}

TEST(VerifyLauncherFile, RefusesALinkedPathAndReportsAMissingFile) {
  TempFolder tmp;
  const std::string elf = elf_image(2048);
  fs::create_directories(tmp / "real");
  write_text(tmp / "real" / "launcher.exe", elf);
  // The link is a folder on the way to the file, not the file itself.
  fs::create_directory_symlink(tmp / "real", tmp / "linked");
  Release release;
  release.size = elf.size();
  release.sha256 = sha256_of(elf);

  // Shows first that file and release agree by the direct path, so the refusal below can only be
  // due to the link.
  ASSERT_TRUE(self_update::verify_launcher_file(tmp / "real" / "launcher.exe", release));
  auto linked = self_update::verify_launcher_file(tmp / "linked" / "launcher.exe", release);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "Linkelt launcherútvonal nem használható.");
  auto missing = self_update::verify_launcher_file(tmp / "real" / "missing.exe", release);
  ASSERT_FALSE(missing);
  // The wording for a missing file is left open; it just must not be empty.
  EXPECT_FALSE(missing.error().empty());
}

}  // namespace
}  // namespace self_update_test
