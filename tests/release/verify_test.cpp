// verify: the launcher's verdict on an envelope: exit 1 when the envelope is
// refused, 2 when it is genuine but its document breaks the launcher's rules.

#include "core/utf8_path.hpp"
#include "release_fixture.hpp"

namespace release_test {
namespace {

// Writes envelopes to a file, runs the verify command on them and checks the exit code together
// with the message. One test publishes a client with the tool and then alters its manifest; the
// other signs handmade documents with keys created in the test process. The documents are
// assembled as text, which lets a case set an exact length, a wrong type or an unknown field.
constexpr const char* kBadClientSignature = "A kiadási manifest aláírása érvénytelen.";

// Has the form of a SHA-256 digest in hex. The handmade documents have no files beside them, so
// only the form matters.
const std::string kDigest(64, 'a');

// The entries are inserted as they are, so the caller puts the commas between them.
std::string client_manifest(const std::string& files) {
  return R"({"schemaVersion":1,"version":"7","gameExecutable":"System/L2.exe","files":[)" + files + "]}";
}
// The extra text follows the closing quote of the digest and must therefore begin with its own
// comma, as in ,"preserveExisting":true.
std::string client_entry(const std::string& path, const std::string& extra = "") {
  return R"({"path":")" + path + R"(","size":4,"sha256":")" + kDigest + "\"" + extra + "}";
}
// The size is text but lands without quotes, so 2048 becomes a JSON number. Extra fields need a
// leading comma here too.
std::string launcher_release(const std::string& size, const std::string& extra = "") {
  return R"({"schemaVersion":1,"application":"com.kestrova.launcher","channel":"stable","arch":"linux-x86_64",)"
         R"("version":"0.5.0","sequence":9,"size":)" +
         size + R"(,"sha256":")" + kDigest + "\"" + extra + "}";
}

// Each call overwrites the same manifest.json in the folder, so one folder serves any number of
// envelopes in turn.
ChildResult verify(const TempFolder& tmp, const std::string& public_hex, const std::string& envelope) {
  const fs::path file = tmp / "manifest.json";
  write_text(file, envelope);
  return run_tool({"verify", "--public-key", public_hex, core::utf8_from_path(file)});
}

TEST(Verify, ChecksThePublishedClientAndRefusesAChangedPayloadByte) {
  TempFolder tmp;
  const ToolKeys keys = make_tool_keys(tmp / "keys");
  fs::create_directories(tmp / "client/System");
  write_text(tmp / "client/System/L2.exe", "game");
  ChildResult published =
      run_tool({"publish-client", "--key", core::utf8_from_path(keys.secret_file), "--version", "1", "--source",
                core::utf8_from_path(tmp / "client"), "--out", core::utf8_from_path(tmp / "root")});
  ASSERT_EQ(published.exit_code, 0) << published.err;
  const std::string envelope = read_text(tmp / "root/updater/h5/manifest.json");

  ChildResult accepted = verify(tmp, keys.public_hex, envelope);
  EXPECT_EQ(accepted.exit_code, 0) << accepted.err;
  EXPECT_NE(accepted.out.find("valid client manifest"), std::string::npos) << accepted.out;

  // One byte of the signed payload changed, the signature kept.
  std::string payload = payload_of(envelope);
  // The search includes the quotes, so it finds the version "1" and not the bare number of
  // schemaVersion; adding 1 steps over the opening quote. The payload stays valid JSON of the same
  // length, which leaves the signature as the only thing wrong.
  payload[payload.find("\"1\"") + 1] = '2';
  auto json = core::parse_json(envelope);
  ASSERT_TRUE(json);
  (*json)["payload"] = core::base64_encode(core::as_bytes(payload));
  ChildResult refused = verify(tmp, keys.public_hex, json->dump());
  EXPECT_EQ(refused.exit_code, 1);
  // The whole error output is compared, so nothing besides this one line may be printed.
  EXPECT_EQ(refused.err, std::string("kestrova-release: ") + kBadClientSignature + "\n");
}

TEST(Verify, TellsRefusedEnvelopesFromDocumentsThatBreakTheRules) {
  const TestKeys keys = TestKeys::make();
  const TestKeys stranger = TestKeys::make();
  const std::string good_client = client_manifest(client_entry("System/L2.exe"));
  // Its length is the base for the padded cases. The empty pad field, ,"pad":"", takes 9 bytes, so
  // 4095 minus this length minus 9 filler characters gives a payload of exactly 4095 bytes.
  const std::string good_launcher = launcher_release("2048");
  struct Case {
    const char* label;
    std::string envelope;
    int exit_code;
    std::string expected;  // in standard output (exit 0) or standard error
  };
  // The neighbouring sizes fix the limit: 4095 bytes get past the size check and fail on the
  // unknown field with 2, while 4096 bytes are refused as an envelope with 1. In the cases signed
  // over other bytes the payload is intact and the signature covers one more space, and the
  // message follows the kind of document in the payload. A signed document of neither kind still
  // exits with 0, and the output says so.
  const Case cases[] = {
      {"client manifest", keys.envelope(good_client), 0, "valid client manifest, version \"7\": 1 files"},
      {"launcher release", keys.envelope(good_launcher), 0, "valid launcher release 0.5.0, sequence 9"},
      {"neither document", keys.envelope(R"({"motd":"hello"})"), 0, "neither"},
      {"client manifest signed by another key", stranger.envelope(good_client), 1, kBadClientSignature},
      {"client signature over other bytes", keys.envelope(good_client, good_client + " "), 1, kBadClientSignature},
      {"launcher signature over other bytes", keys.envelope(good_launcher, good_launcher + " "), 1,
       "Érvénytelen launcher-aláírás"},
      {"launcher payload of 4095 bytes",
       keys.envelope(
           launcher_release("2048", R"(,"pad":")" + std::string(4095 - good_launcher.size() - 9, 'x') + "\"")),
       2, "unknown field `pad`"},
      {"launcher payload of 4096 bytes",
       keys.envelope(
           launcher_release("2048", R"(,"pad":")" + std::string(4096 - good_launcher.size() - 9, 'x') + "\"")),
       1, "Túl nagy launcher payload"},
      {"envelope without signature", R"({"payload":"e30="})", 1, "missing field `signature`"},
      {"schema version 2",
       keys.envelope(R"({"schemaVersion":2,"version":"7","gameExecutable":"System/L2.exe","files":[)" +
                     client_entry("System/L2.exe") + "]}"),
       2, "Nem támogatott kiadási manifest."},
      {"preserved file that may not be",
       keys.envelope(client_manifest(client_entry("System/L2.exe") + "," +
                                     client_entry("System/L2.ini", R"(,"preserveExisting":true)"))),
       2, "Hibás megőrzési szabály."},
      {"entry size of the wrong type",
       keys.envelope(client_manifest(R"({"path":"System/L2.exe","size":"4","sha256":")" + kDigest + "\"}")), 2,
       "invalid type"},
      {"launcher of 1023 bytes", keys.envelope(launcher_release("1023")), 2, "Hibás launcher kiadási adatok"},
      {"launcher for another platform",
       keys.envelope(R"({"schemaVersion":1,"application":"com.kestrova.launcher","channel":"stable",)"
                     R"("arch":"windows-x86_64","version":"0.5.0","sequence":9,"size":2048,"sha256":")" +
                     kDigest + "\"}"),
       2, "Hibás launcher kiadási adatok"},
      {"launcher record with an unknown key", keys.envelope(launcher_release("2048", R"(,"mirror":"x")")), 2,
       "unknown field `mirror`"},
  };
  TempFolder tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The public key is the same for every case, so an envelope signed by the stranger meets a key
    // that does not match.
    ChildResult result = verify(tmp, keys.public_hex(), c.envelope);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.out << result.err;
    // The stream is picked by the expected exit code, so a wrong verdict usually fails the text
    // check too; the line above prints both streams for that.
    const std::string& shown = c.exit_code == 0 ? result.out : result.err;
    EXPECT_NE(shown.find(c.expected), std::string::npos) << shown;
  }
}

}  // namespace
}  // namespace release_test
