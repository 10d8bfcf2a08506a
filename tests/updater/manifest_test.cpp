// The manifest rules: the path rule, the entry checks and their order, and
// the envelope around the manifest.

#include "updater/manifest.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "updater/release_fetch.hpp"

namespace {

using updater::Entry;
using updater::Manifest;

// Pins down what the updater takes as a manifest, from a single path up to the signed envelope.
// Manifest values built by manifest_with and entry go straight to validate_manifest, JSON texts go
// to the readers, and the envelope tests have sign wrap such a text and hand the result to
// verify_client_manifest. Reading and validating are separate steps: a text can read well and
// still hold a manifest the validator refuses. Tables run each row under SCOPED_TRACE, so a
// failure names its row. The tests share constants alone and can run in any order.
const std::string kDigest(64, 'a');

// The header gets values the validator accepts, so a row's verdict hangs on its files. No entry
// for the executable is added: a row has to list "System/L2.exe" itself, or it ends in the
// missing-executable text unless an earlier check refuses it first.
Manifest manifest_with(std::vector<Entry> files) {
  Manifest m;
  m.schema_version = 1;
  m.version = "1.0";
  m.game_executable = "System/L2.exe";
  m.files = std::move(files);
  return m;
}

// The defaults make an entry that passes on its own: one byte, a well-formed digest, no preserve
// flag. The braces fill Entry by position, so reordering its members changes what is set here;
// chunk_index is not given and stays absent.
Entry entry(std::string path, std::uint64_t size = 1, bool preserve = false) {
  return Entry{std::move(path), size, kDigest, preserve};
}

// Windows device names are refused in any case and with any extension ("aux.log", "Com1", "NUL"),
// but the whole name before the dot has to match: "console.txt" merely starts with CON, and "COM0"
// is not among the refused ones. A leading dot is a fault at the start of the path, as in
// ".hidden", yet not in a later folder, as in "System/.cache/a".
TEST(ManifestPath, RuleTable) {
  struct Case {
    const char* path;
    bool valid;
  };
  const Case cases[] = {
      {"a", true},
      {"System/L2.exe", true},
      {"System/.cache/a", true},
      {"System/COM0", true},
      {"System/console.txt", true},
      {"System/Kestrova Ünnep.dat", true},
      {"", false},
      {".hidden", false},
      {"/System/a", false},
      {"System//a", false},
      {"System/a/", false},
      {"System/a.", false},
      {"System/a ", false},
      {"System/./a", false},
      {"System/../a", false},
      {"System\\a", false},
      {"C:/a", false},
      {"System/a*b", false},
      {"System/a?b", false},
      {"System/a\"b", false},
      {"System/a<b", false},
      {"System/a>b", false},
      {"System/a|b", false},
      {"System/a\tb", false},
      {"System/LPT1.txt", false},
      {"System/aux.log", false},
      {"System/Com1", false},
      {"NUL", false},
      {"prn.dat", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(updater::is_valid_manifest_path(c.path), c.valid);
  }
  // The longest accepted path is 511 long and 512 is one too many. With a one-byte letter this
  // fixes the bound without telling whether bytes or characters are counted.
  EXPECT_TRUE(updater::is_valid_manifest_path(std::string(511, 'x')));
  EXPECT_FALSE(updater::is_valid_manifest_path(std::string(512, 'x')));
}

// The expected texts also prove the order of the checks. The row without files lacks the
// executable too, yet it must give the unsupported-manifest text, so the header and the file count
// are judged before the search for the executable.
TEST(ManifestValidation, TextsInOrder) {
  struct Case {
    const char* name;
    Manifest manifest;
    const char* error;  // nullptr: valid
  };
  // The files are good here, which leaves the schema version as the one reason to refuse.
  Manifest schema2 = manifest_with({entry("System/L2.exe")});
  schema2.schema_version = 2;
  // The entry keeps the proper spelling while the header's differs by one letter's case. The
  // header text is expected, not the missing-executable one, so the field's own value is checked,
  // with case.
  Manifest lower_exe = manifest_with({entry("System/L2.exe")});
  lower_exe.game_executable = "system/L2.exe";
  Entry upper_digest = entry("System/L2.exe");
  upper_digest.sha256 = std::string(64, 'F');
  // One digest fault per entry: this one is hex but a character short, while bad_digest has the
  // full 64 characters and ends in a letter that is no hex digit. A check of length alone or of
  // letters alone would miss one of them.
  Entry short_digest = entry("System/a");
  short_digest.sha256 = std::string(63, 'a');
  Entry bad_digest = entry("System/a");
  bad_digest.sha256 = std::string(63, 'a') + "g";
  // The base for the other index entries, which are copied from it and differ in chunk_index
  // alone. Its size is 1 << 24, that is 16777216 bytes.
  Entry indexed = entry("Maps/a.unr", 1 << 24);
  indexed.chunk_index = kDigest;
  Entry upper_index = indexed;
  upper_index.chunk_index = std::string(64, 'B');
  Entry short_index = indexed;
  short_index.chunk_index = std::string(63, 'a');
  Entry empty_index = indexed;
  empty_index.chunk_index = "";
  // All copies start with the same path, which would be a duplicate fault. The loop below renames
  // them to "f0" up to "f30000", so the count is the one thing wrong with the list.
  std::vector<Entry> too_many(30001, entry("x"));
  for (std::size_t i = 0; i < too_many.size(); ++i) too_many[i].path = "f" + std::to_string(i);
  // Has to come after the loop, which would overwrite this name with "f0".
  too_many[0].path = "System/L2.exe";

  // Sizes are tested on both sides of the limit: 8589934592 is 8 * 1024^3 and passes, one byte
  // more does not. File and folder clashes go by whole path parts: "System/a/b" makes "System/a" a
  // folder, and "System/ab" does not clash with it although its text starts the same way.
  const Case cases[] = {
      {"minimal", manifest_with({entry("System/L2.exe")}), nullptr},
      {"schema 2", schema2, "Nem támogatott kiadási manifest."},
      {"no files", manifest_with({}), "Nem támogatott kiadási manifest."},
      {"lower-case executable", lower_exe, "Nem támogatott kiadási manifest."},
      {"30001 files", manifest_with(too_many), "Nem támogatott kiadási manifest."},
      {"duplicate ignoring case",
       manifest_with({entry("System/L2.exe"), entry("System/Engine.dll"), entry("system/engine.DLL")}),
       "Hibás vagy ismétlődő manifest-bejegyzés."},
      {"duplicate ignoring non-ASCII case", manifest_with({entry("System/L2.exe"), entry("Ábra"), entry("ábra")}),
       "Hibás vagy ismétlődő manifest-bejegyzés."},
      // A name cannot be a file and a folder at once, in either order.
      {"file, then a folder of its name ignoring case",
       manifest_with({entry("System/L2.exe"), entry("System/a"), entry("system/A/b")}),
       "Hibás vagy ismétlődő manifest-bejegyzés."},
      {"folder, then a file of its name ignoring case",
       manifest_with({entry("System/L2.exe"), entry("data/Maps/x.unr"), entry("Data/maps")}),
       "Hibás vagy ismétlődő manifest-bejegyzés."},
      {"folder used by two files", manifest_with({entry("System/L2.exe"), entry("system/a"), entry("SYSTEM/b")}),
       nullptr},
      {"names sharing a prefix", manifest_with({entry("System/L2.exe"), entry("System/ab"), entry("System/a/b")}),
       nullptr},
      {"8 GiB accepted", manifest_with({entry("System/L2.exe", 8589934592ULL)}), nullptr},
      {"8 GiB + 1", manifest_with({entry("System/L2.exe", 8589934593ULL)}), "Hibás vagy ismétlődő manifest-bejegyzés."},
      {"upper-case digest accepted", manifest_with({upper_digest}), nullptr},
      {"63-character digest", manifest_with({entry("System/L2.exe"), short_digest}),
       "Hibás vagy ismétlődő manifest-bejegyzés."},
      {"non-hex digest", manifest_with({entry("System/L2.exe"), bad_digest}), "Hibás vagy ismétlődő manifest-bejegyzés."},
      {"bad path", manifest_with({entry("System/L2.exe"), entry("System\\a")}), "Hibás vagy ismétlődő manifest-bejegyzés."},
      // A chunk index is named by its digest, like every blob.
      {"chunk index", manifest_with({entry("System/L2.exe"), indexed}), nullptr},
      {"upper-case chunk index digest", manifest_with({entry("System/L2.exe"), upper_index}), nullptr},
      {"63-character chunk index digest", manifest_with({entry("System/L2.exe"), short_index}),
       "Hibás vagy ismétlődő manifest-bejegyzés."},
      {"empty chunk index digest", manifest_with({entry("System/L2.exe"), empty_index}),
       "Hibás vagy ismétlődő manifest-bejegyzés."},
      {"preserved ini", manifest_with({entry("System/L2.exe"), entry("System/Option.ini", 1, true)}), nullptr},
      {"preserve on another file", manifest_with({entry("System/L2.exe"), entry("System/L2.ini", 1, true)}),
       "Hibás megőrzési szabály."},
      {"preserve is case-sensitive", manifest_with({entry("System/L2.exe"), entry("system/option.ini", 1, true)}),
       "Hibás megőrzési szabály."},
      {"executable spelled in lower case", manifest_with({entry("System/l2.exe")}),
       "A manifestből hiányzik a játékindító."},
      // Entry faults are found in file order, before the executable check.
      {"entry fault wins over missing executable", manifest_with({entry("a"), entry("A")}),
       "Hibás vagy ismétlődő manifest-bejegyzés."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = updater::validate_manifest(c.manifest);
    if (c.error == nullptr) {
      // The streamed part is evaluated just when the check fails, so error() is not asked of a
      // result that holds a value.
      EXPECT_TRUE(result) << result.error();
    } else {
      // ASSERT leaves the test when a manifest is wrongly accepted, because the next line reads an
      // error that would not be there. The rows after it are then not run.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

// These checks concern reading alone. Several payloads have digests such as "x" or "s" that the
// validator would refuse, and the reader has to hand them on as they are.
TEST(ManifestParse, ReaderErrorsAndDefaults) {
  // An unknown member stands between the known ones and must not disturb them. The entry has no
  // "preserveExisting", which has to read as false.
  auto ok = updater::parse_manifest(
      R"({"schemaVersion":1,"version":"v","gameExecutable":"System/L2.exe","extra":[1],)"
      R"("files":[{"path":"System/L2.exe","size":3,"sha256":")" + kDigest + R"("}]})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_FALSE(ok->files[0].preserve_existing);

  // Here just the refusal counts, not its text. Unknown members are ignored but still have to be
  // sound: a repeated key inside "extra" refuses the document, and so does 123456789012345678901,
  // which is larger than 64 bits can hold. 4294967296 is 2^32, one more than an unsigned 32-bit
  // schema version can take.
  for (const char* bad : {
           R"({"version":"v","gameExecutable":"System/L2.exe","files":[]})",                     // missing key
           R"({"schemaVersion":"1","version":"v","gameExecutable":"System/L2.exe","files":[]})",  // wrong type
           R"({"schemaVersion":1,"schemaVersion":1,"version":"v","gameExecutable":"x","files":[]})",
           R"({"schemaVersion":4294967296,"version":"v","gameExecutable":"x","files":[]})",  // over 32 bits
           R"({"schemaVersion":1,"version":"v","gameExecutable":"x","files":[{"path":"a","size":-1,"sha256":"x"}]})",
           R"({"schemaVersion":1,"version":"v","gameExecutable":"x","files":[{"path":"a","size":1,"sha256":"x","preserveExisting":1}]})",
           R"([1,"v","x",[]])",
           R"({"schemaVersion":1,"version":"v","gameExecutable":"x","files":[],"extra":{"a":1,"a":2}})",  // a key twice, deep down
           R"({"schemaVersion":1,"version":"v","gameExecutable":"x","files":[],"extra":123456789012345678901})",
       }) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(updater::parse_manifest(bad));
  }

  // The reader's texts name what is wrong where.
  struct Case {
    std::string payload;
    // Compared whole. A member is named by a dotted path, "manifest.version" or "manifest
    // entry.size"; for a fault in an entry the text does not give the position in the files array.
    std::string error;
  } cases[] = {
      {R"({"version":"v","gameExecutable":"x","files":[]})", "missing field `schemaVersion` in manifest"},
      {R"({"schemaVersion":1,"version":7,"gameExecutable":"x","files":[]})",
       "invalid type for `manifest.version`: expected a string, found integer"},
      {R"({"schemaVersion":1,"version":"v","gameExecutable":"x","files":{}})",
       "invalid type for `manifest.files`: expected an array, found object"},
      {R"({"schemaVersion":1,"version":"v","gameExecutable":"x","files":["a"]})",
       "invalid type for manifest entry: expected an object, found string"},
      {R"({"schemaVersion":1,"version":"v","gameExecutable":"x","files":[{"path":"a","sha256":"b"}]})",
       "missing field `size` in manifest entry"},
      {R"({"schemaVersion":1,"version":"v","gameExecutable":"x","files":[{"path":"a","size":1,"sha256":[]}]})",
       "invalid type for `manifest entry.sha256`: expected a string, found array"},
      {R"([])", "invalid type for manifest: expected an object, found array"},
      {R"({"schemaVersion":1,"schemaVersion":1})", "duplicate key \"schemaVersion\""},
      {R"({"schemaVersion":1,"version":"v","gameExecutable":"x","files":[{"path":"a","size":1,"sha256":"b","chunks":7}]})",
       "invalid type for `manifest entry.chunks`: expected a string, found integer"},
      {R"({"schemaVersion":1,"version":"v","gameExecutable":"x","files":[{"path":"a","size":1,"sha256":"b","chunks":{}}]})",
       "invalid type for `manifest entry.chunks`: expected a string, found object"},
      {R"({"schemaVersion":1,"version":"v","gameExecutable":"x","files":[{"path":"a","size":1,"sha256":"b","chunks":"c","chunks":"c"}]})",
       "duplicate key \"chunks\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto parsed = updater::parse_manifest(c.payload);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.error);
  }

  // Members of other names are read and ignored at any depth, also in entries.
  auto extra = updater::parse_manifest(
      R"({"extra":{"a":[1,{"b":[]}],"c":null},"schemaVersion":2,"version":"v","gameExecutable":"System/L2.exe",)"
      R"("files":[{"note":{"x":[1,2]},"path":"a","size":1,"sha256":"s","preserveExisting":true},)"
      R"({"path":"b","size":2,"sha256":"t"}]})");
  ASSERT_TRUE(extra) << extra.error();
  // Version 2 comes back unchanged: the reader takes any number that fits, and refusing an
  // unsupported one is left to validate_manifest.
  EXPECT_EQ(extra->schema_version, 2u);
  ASSERT_EQ(extra->files.size(), 2u);
  EXPECT_EQ(extra->files[0].path, "a");
  EXPECT_TRUE(extra->files[0].preserve_existing);
  EXPECT_EQ(extra->files[1].size, 2u);
  EXPECT_FALSE(extra->files[1].preserve_existing);
}

// The release tool's layout is read by a quick scan, anything else by the
// strict reader. Whatever the scan takes, the strict reader takes with the
// same manifest; `quick` says which payloads the scan must take, so that the
// fast path cannot quietly stop being used; a refusal has the strict
// reader's text whichever way it came.
TEST(ManifestParse, TheReleaseToolsLayoutReadsAsAnyOther) {
  // Ends right after the "files" key, so each row that uses it has to add the array and the
  // closing brace itself.
  const std::string head = R"({"schemaVersion":1,"version":"v 1.0","gameExecutable":"System/L2.exe","files":)";
  // JSON text, which hides the entry() helper for the rest of this test.
  const std::string entry = R"({"path":"System/L2.exe","size":3,"sha256":")" + kDigest + R"("})";
  struct Case {
    std::string payload;
    // False says that the scan gives up, not that the payload is bad: the strict reader may still
    // take it, as it does with an unknown "note" member.
    bool quick;
  };
  // Rows 2 and 5, counted from zero, are read again by index after the loop, so new rows belong
  // after them or the indexes must follow. Number limits come in pairs: 18446744073709551615 is
  // the largest 64-bit size and is scanned, one more is not; 4294967295 is the same edge for the
  // schema version. In the path with the bytes C3 28, C3 opens a two-byte UTF-8 character that 28
  // cannot complete.
  const Case cases[] = {
      {head + "[" + entry + "]}", true},
      {head + "[]}", true},
      {head + "[" + entry + "," + R"({"path":"System/Option.ini","size":0,"sha256":"x","preserveExisting":true})" +
           "," + R"({"path":"b","size":18446744073709551615,"sha256":"y","preserveExisting":false})" + "]}",
       true},
      {head + R"([{"path":"Játék/a","size":1,"sha256":"x"}])" + "}", true},
      {head + "[" + entry + "]}\n", true},
      // A large file's chunk index, as the tool writes it, with and without
      // the preserve flag after it.
      {head + "[" + entry + "," + R"({"path":"Maps/a","size":16777216,"sha256":"x","chunks":"i"})" + "," +
           R"({"path":"c","size":1,"sha256":"y","chunks":"j","preserveExisting":false})" + "]}",
       true},
      {head + R"([{"path":"a","size":1,"sha256":"x","preserveExisting":true,"chunks":"i"}])" + "}", false},
      {head + R"([{"path":"a","size":1,"sha256":"x","chunks":1}])" + "}", false},
      {head + R"([{"path":"a","size":1,"sha256":"x","chunks":"i","note":"n"}])" + "}", false},
      // What the scan leaves to the strict reader: escapes, numbers it does
      // not take, other members or order, white space, and faults.
      {head + R"([{"path":"a\/b","size":1,"sha256":"x"}])" + "}", false},
      {head + "[{\"path\":\"J\xC3\x28\",\"size\":1,\"sha256\":\"x\"}]}", false},
      {head + R"([{"path":"a","size":01,"sha256":"x"}])" + "}", false},
      {head + R"([{"path":"a","size":1.5,"sha256":"x"}])" + "}", false},
      {head + R"([{"path":"a","size":-1,"sha256":"x"}])" + "}", false},
      {head + R"([{"path":"a","size":18446744073709551616,"sha256":"x"}])" + "}", false},
      {head + R"([{"path":"a","size":1,"sha256":"x","preserveExisting":1}])" + "}", false},
      {head + R"([{"path":"a","size":1,"sha256":"x","note":2}])" + "}", false},
      {head + R"([{"path":"a","size":1,"sha256":"x","path":"b"}])" + "}", false},
      {head + R"([{"size":1,"path":"a","sha256":"x"}])" + "}", false},
      {head + R"([{"path":"a","sha256":"x"}])" + "}", false},
      {head + R"([{"path":"a","size":1,"sha256":"x"} ])" + "}", false},
      {head + R"([{"path":"a","size":1,"sha256":"x","preserveExisting":true,"preserveExisting":true}])" + "}",
       false},
      {R"({"schemaVersion":4294967296,"version":"v","gameExecutable":"x","files":[]})", false},
      {R"({"schemaVersion":4294967295,"version":"v","gameExecutable":"x","files":[]})", true},
      {R"({"schemaVersion":1,"version":"v","gameExecutable":"x","files":[],"files":[]})", false},
      {"{ " + head.substr(1) + "[" + entry + "]}", false},
      {head + "[" + entry + "]}x", false},
      {head + "[" + entry + "]", false},
      {head + "[" + entry + ",]}", false},
      {head + "[" + entry + "]}{}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // Both readers are called directly, so a row shows which of them took the payload. Through
    // parse_manifest alone a scan that always gave up would go unnoticed, as the strict reader
    // would answer instead.
    auto quick = updater::scan_plain_manifest(c.payload);
    auto strict = updater::read_manifest_strictly(c.payload);
    EXPECT_EQ(quick.has_value(), c.quick);
    if (quick) {
      ASSERT_TRUE(strict) << strict.error();
      EXPECT_EQ(*quick, *strict);
    }
    auto parsed = updater::parse_manifest(c.payload);
    // Has to stop on a mismatch: the error texts compared next exist on both sides just when both
    // refused.
    ASSERT_EQ(parsed.has_value(), strict.has_value());
    if (!parsed) {
      EXPECT_EQ(parsed.error(), strict.error());
    }
  }
  // The writer's output is the scan's layout, whatever the entries hold.
  const Manifest written = manifest_with({{"System/L2.exe", 3, kDigest, false},
                                          {"System/Option.ini", 0, kDigest, true},
                                          {"Játék/ü.dat", 8589934592ull, kDigest, false}});
  // The entries cover what could push the writer off the scanned layout: a set preserve flag, a
  // size of zero, one beyond 32 bits, and a path with non-ASCII letters.
  auto text = updater::write_manifest(written);
  ASSERT_TRUE(text) << text.error();
  // Demands two things at once: the scan takes the text, and each field survives the round trip.
  EXPECT_EQ(updater::scan_plain_manifest(*text), written);

  // Row 2 has the three states of the flag: left out, true, and written out as false.
  auto three = updater::parse_manifest(cases[2].payload);
  ASSERT_TRUE(three) << three.error();
  ASSERT_EQ(three->files.size(), 3u);
  EXPECT_EQ(three->version, "v 1.0");
  EXPECT_TRUE(three->files[1].preserve_existing);
  EXPECT_EQ(three->files[2].size, 18446744073709551615ull);
  EXPECT_EQ(three->files[2].chunk_index, std::nullopt);
  // Row 5 has an entry without an index, one with it, and one with both an index and a preserve
  // flag, so a value that slips from one entry to the next would show.
  auto indexed = updater::parse_manifest(cases[5].payload);
  ASSERT_TRUE(indexed) << indexed.error();
  ASSERT_EQ(indexed->files.size(), 3u);
  EXPECT_EQ(indexed->files[0].chunk_index, std::nullopt);
  EXPECT_EQ(indexed->files[1].chunk_index, "i");
  EXPECT_EQ(indexed->files[2].chunk_index, "j");
  EXPECT_FALSE(indexed->files[2].preserve_existing);
}

// Signs `payload` with a fresh key and wraps it the way the release tool does.
struct Signed {
  // Hex of the 32-byte key, 64 digits, as verify_client_manifest takes it.
  std::string public_key_hex;
  // The whole envelope as JSON text, with payload and signature in base64.
  std::string body;
};

// Each call makes a new key pair and the secret half is dropped on return. Two calls with the same
// payload therefore give keys that do not verify each other's signature, and nothing more can be
// signed for a key once it is returned.
Signed sign(const std::string& payload) {
  // sodium_init gives 0 the first time, 1 when it has already run and a negative number on
  // failure, so repeated calls pass. EXPECT is used because ASSERT cannot stand in a function that
  // returns a value.
  EXPECT_GE(sodium_init(), 0);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], sig[crypto_sign_BYTES];
  crypto_sign_keypair(pk, sk);
  // The signature covers the raw payload bytes, not their base64 form. The length output may be
  // null, since a detached signature has the fixed size of the buffer.
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), sk);
  core::Json envelope{{"payload", core::base64_encode(core::as_bytes(payload))},
                      {"signature", core::base64_encode({sig, sizeof sig})}};
  return {core::hex_encode({pk, sizeof pk}), envelope.dump()};
}

// Reads as a manifest without fault, so a refusal in the tests below comes from the envelope, the
// key or the signature, unless the test swaps the payload.
const std::string kPayload = R"({"schemaVersion":1,"version":"v","gameExecutable":"System/L2.exe","files":[{"path":"System/L2.exe","size":3,"sha256":")" +
                             std::string(64, '0') + R"("}]})";

TEST(ClientManifestEnvelope, VerifiesExactlyTheSignedBytes) {
  Signed s = sign(kPayload);
  auto manifest = updater::verify_client_manifest(s.body, s.public_key_hex);
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->version, "v");

  // One changed byte of the payload, even insignificant whitespace, breaks it.
  core::Json tampered = core::parse_json(s.body).value();
  // The added space is still valid JSON and would read as the same manifest, so the signature is
  // the one thing that can refuse it.
  tampered["payload"] = core::base64_encode(core::as_bytes(kPayload + " "));
  EXPECT_EQ(updater::verify_client_manifest(tampered.dump(), s.public_key_hex).error(),
            "A kiadási manifest aláírása érvénytelen.");
  // Another publisher's key.
  EXPECT_EQ(updater::verify_client_manifest(s.body, sign(kPayload).public_key_hex).error(),
            "A kiadási manifest aláírása érvénytelen.");
}

// "payload": "" decodes to no bytes, which are then checked like any others.
TEST(ClientManifestEnvelope, EmptyPayloadIsCheckedLikeAnyOther) {
  // The signature made here belongs to kPayload and stays in the envelope when the payload is
  // replaced below. The signature text is therefore the right answer, and a decoding error would
  // be a wrong one.
  Signed s = sign(kPayload);
  core::Json envelope = core::parse_json(s.body).value();
  envelope["payload"] = "";
  EXPECT_EQ(updater::verify_client_manifest(envelope.dump(), s.public_key_hex).error(),
            "A kiadási manifest aláírása érvénytelen.");
  // Signed empty bytes pass the signature and are no manifest.
  Signed empty = sign("");
  auto r = updater::verify_client_manifest(empty.body, empty.public_key_hex);
  ASSERT_FALSE(r);
  // Checked by what it is not: the refusal has to come from a step after the signature, whatever
  // its wording.
  EXPECT_NE(r.error(), "A kiadási manifest aláírása érvénytelen.");
  EXPECT_FALSE(r.error().empty());
}

// The envelope is read by a quick path when it has the release tool's shape and
// by the strict reader otherwise; every valid layout must verify, every
// invalid one must be refused before the signature check.
TEST(ClientManifestEnvelope, AnyValidLayoutVerifiesAndNoInvalidOne) {
  Signed s = sign(kPayload);
  core::Json envelope = core::parse_json(s.body).value();
  const std::string p = envelope["payload"];
  const std::string sig = envelope["signature"];
  // JSON allows a slash to be written as \/ as well, so "ab/c" becomes "ab\/c" and has to decode
  // to the same text. Base64 may contain slashes, but the signature changes with each run and need
  // not have one.
  auto escaped = [](std::string text) {
    std::string out;
    for (char c : text) out += c == '/' ? std::string("\\/") : std::string(1, c);
    return out;
  };
  // Covers the compact form, the members swapped with all four kinds of JSON white space between
  // them, escaped slashes, and unknown members around the known ones.
  const std::string valid[] = {
      R"({"payload":")" + p + R"(","signature":")" + sig + R"("})",
      " \r\n\t{ \"signature\" :\n\"" + sig + "\" ,\t\"payload\"\r:\"" + p + "\"\n}\n ",
      R"({"payload":")" + escaped(p) + R"(","signature":")" + escaped(sig) + R"("})",
      R"({"note":"x","payload":")" + p + R"(","signature":")" + sig + R"(","n":[1,{}]})",
  };
  for (const auto& body : valid) {
    SCOPED_TRACE(body.substr(0, 40));
    auto manifest = updater::verify_client_manifest(body, s.public_key_hex);
    EXPECT_TRUE(manifest) << manifest.error();
  }
  // Where a row has both texts, they belong together and would verify. A reader that forgave the
  // stray "x", the trailing comma, the repeated key, the byte order mark or the control character
  // would thus let the manifest through, and the row would fail.
  const std::string invalid[] = {
      R"({"payload":")" + p + R"(","signature":")" + sig + R"("}x)",
      R"({"payload":")" + p + R"(","signature":")" + sig + R"(",})",
      R"({"payload":")" + p + R"(" "signature":")" + sig + R"("})",
      R"({"payload":")" + p + R"(","signature":")" + sig + R"(")",
      R"({"payload":")" + p + R"(","signature":")" + sig,
      R"({"payload":")" + p + R"(","signature":5})",
      R"({"payload":")" + p + R"("})",
      R"({"payload":")" + p + R"(","signature":")" + sig + R"(","payload":")" + p + R"("})",
      "\xEF\xBB\xBF" + s.body,
      R"(["payload",")" + p + R"("])",
      R"({"payload":")" + p + "\x01" + R"(","signature":")" + sig + R"("})",
  };
  for (const auto& body : invalid) {
    SCOPED_TRACE(body.substr(0, 40));
    auto manifest = updater::verify_client_manifest(body, s.public_key_hex);
    ASSERT_FALSE(manifest);
    // The signature text would mean that the broken envelope got as far as the check of its
    // signature.
    EXPECT_NE(manifest.error(), "A kiadási manifest aláírása érvénytelen.");
    EXPECT_FALSE(manifest.error().empty());
  }
}

TEST(ClientManifestEnvelope, RefusalsBeforeTheSignatureCheck) {
  Signed s = sign(kPayload);
  core::Json envelope = core::parse_json(s.body).value();
  const std::string payload = envelope["payload"];
  const std::string signature = envelope["signature"];
  // Builds the envelope through the JSON library, so it is well-formed whatever the two texts
  // hold. A line break in the payload is written as an escape, and the fault is met when the
  // base64 is decoded, not when the JSON is read.
  auto with = [&](const std::string& p, const std::string& sig) {
    return core::Json{{"payload", p}, {"signature", sig}}.dump();
  };
  struct Case {
    const char* name;
    std::string body;
    std::string key;
    const char* exact;  // nullptr: any text but the signature text
  };
  // One byte below and one above the 64 of a real signature. Both are proper base64, 63 bytes
  // without padding and 65 with one "=", so their length is what is wrong.
  const auto sig63 = core::base64_encode(std::vector<std::uint8_t>(63, 1));
  const auto sig65 = core::base64_encode(std::vector<std::uint8_t>(65, 1));
  std::string unpadded = payload;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  // Cutting the key to 62 digits leaves 31 whole bytes, good hex of the wrong length. The key of
  // 64 "z" has the right length but is no hex, so the two rows reach different checks. The line
  // break goes in after four characters, between two base64 groups, leaving each group whole.
  const Case cases[] = {
      {"not JSON", "{", s.public_key_hex, nullptr},
      {"duplicate key", R"({"payload":"","payload":"","signature":""})", s.public_key_hex, nullptr},
      {"payload with a line break", with(payload.substr(0, 4) + "\n" + payload.substr(4), signature), s.public_key_hex,
       nullptr},
      {"63-byte signature", with(payload, sig63), s.public_key_hex, nullptr},
      {"65-byte signature", with(payload, sig65), s.public_key_hex, nullptr},
      {"31-byte key", s.body, s.public_key_hex.substr(0, 62), "Hibás nyilvános kulcs"},
      {"key not hex", s.body, std::string(64, 'z'), nullptr},
  };
  // Base64 has padding just when the byte count is not a multiple of three. Without any, unpadded
  // equals payload and would verify, leaving no error to read, so the check is made only if
  // something was cut off.
  if (unpadded.size() != payload.size()) {
    auto body = with(unpadded, signature);
    EXPECT_NE(updater::verify_client_manifest(body, s.public_key_hex).error(), "A kiadási manifest aláírása érvénytelen.");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = updater::verify_client_manifest(c.body, c.key);
    ASSERT_FALSE(r);
    // An exact text is asked for where the row names one; elsewhere the refusal just has to say
    // something other than the signature text, so that wording may change freely.
    if (c.exact != nullptr) {
      EXPECT_EQ(r.error(), c.exact);
    } else {
      EXPECT_NE(r.error(), "A kiadási manifest aláírása érvénytelen.");
      EXPECT_FALSE(r.error().empty());
    }
  }
}

}  // namespace
