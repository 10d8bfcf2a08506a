// publish-launcher with an Authenticode signature: osslsigncode signs a
// Windows launcher with a code-signing certificate made here, the signed
// bytes are what the release names and stores, and every refusal leaves the
// release folder as it was and never shows the key's password.

#include <netinet/in.h>
#include <sys/socket.h>

#include <map>

#include "core/envelope.hpp"
#include "core/utf8_path.hpp"
#include "release_fixture.hpp"
#include "updater/file_cache.hpp"

namespace release_test {
namespace {

// The key's password; no output of the tool may contain it.
constexpr std::string_view kPassword = "pw-Kv7q-never-printed";

// The sequence is spliced in as a bare number and the version as a quoted string, with no
// escaping, so callers must pass digits and plain text. For "1.0" and "7" the JSON part is
// {"selfUpdate":1,"sequence":7,"version":"1.0"}.
std::string build_info_record(const std::string& version, const std::string& sequence) {
  return "kestrova-build-info:{\"selfUpdate\":1,\"sequence\":" + sequence + ",\"version\":\"" + version + "\"}";
}

// Every file below `folder` with its bytes, by relative path.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  // A folder that does not exist gives an empty map, because the error code ends the loop instead
  // of throwing.
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string relative = it->path().lexically_relative(folder).generic_string();
    // Folders get an entry too, so an empty folder left behind makes two snapshots differ.
    files[relative] = it->is_regular_file() ? read_text(it->path()) : std::string("(folder)");
  }
  return files;
}

// A port on 127.0.0.1 bound but never listening: a connection is refused.
class RefusingPort {
 public:
  // The port in the zeroed address is 0, so the system picks a free one and getsockname reads it
  // back. Keeping the socket bound stops another program from taking the port and answering there.
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Prepares what the signing tests share: a launcher to publish, the release key pair, and the
// certificates. Tests go through `publish`, which runs the tool and makes the checks that hold for
// any run, and read the result back with `record_of`.
class SignLauncher : public ::testing::Test {
 protected:
  // The programs are looked up first because the later steps run them. A skip or a fatal failure
  // here keeps the test body from running, so the tests can rely on all the files being present.
  void SetUp() override {
    signer_ = find_program("osslsigncode");
    openssl_ = find_program("openssl");
    if (signer_.empty() || openssl_.empty()) GTEST_SKIP() << "osslsigncode and openssl are needed (scripts/setup.sh)";
    exe_ = windows_launcher();
    if (exe_.empty())
      GTEST_SKIP() << "no Windows launcher: neither the Windows build nor "
                      "x86_64-w64-mingw32-gcc";
    keys_ = make_tool_keys(tmp_ / "keys");
    make_certificates();
  }

  // The Windows build's launcher when it exists (it carries its build
  // info), else a small x86-64 PE program built here with the build info
  // appended.
  fs::path windows_launcher() {
    // The path is fixed when the tests are compiled, but the file need not exist when they run.
    const fs::path built = KESTROVA_WINDOWS_LAUNCHER;
    if (fs::is_regular_file(built)) return built;
    const std::string compiler = find_program("x86_64-w64-mingw32-gcc");
    if (compiler.empty()) return {};
    write_text(tmp_ / "small.c", "int main(void) { return 0; }\n");
    const fs::path exe = tmp_ / "small.exe";
    ChildResult compiled =
        kestrova_test::run_child(compiler, {.args = {"-O2", "-s", "-o", exe.string(), (tmp_ / "small.c").string()}});
    if (compiled.exit_code != 0) {
      // A compiler that is present but fails counts as a test failure; only a missing one is a
      // plain skip.
      ADD_FAILURE() << compiled.err;
      return {};
    }
    // The file is read whole before it is rewritten. Bytes after the last section of a PE file are
    // not part of the loaded image, so the program stays valid with the record at its end.
    write_text(exe, read_text(exe) + build_info_record("3.1.4", "2026120501"));
    return exe;
  }

  // ASSERT_EQ needs a function returning void, and it leaves only this function. The caller goes
  // on to its next command, but the failure is recorded and SetUp's test body does not start.
  void openssl(std::vector<std::string> args) {
    ChildResult result = kestrova_test::run_child(openssl_, {.args = std::move(args)});
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }

  // A test CA, a code-signing certificate it issued with an encrypted key,
  // and a second key pair whose key belongs to another certificate.
  void make_certificates() {
    // The trailing slash lets file names be appended directly, also inside arguments such as
    // `file:` + path.
    const std::string d = tmp_.path().string() + "/";
    write_text(tmp_ / "signer.ext",
               "basicConstraints=CA:FALSE\nkeyUsage=critical,"
               "digitalSignature\nextendedKeyUsage=codeSigning\n");
    // openssl takes the first line of the file as the password, so the newline is not part of it.
    // The tool is later given the same file.
    write_text(tmp_ / "password.txt", std::string(kPassword) + "\n");
    // The root's own key stays unencrypted, since it is used only here to issue the signer's
    // certificate.
    openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "ca.key", "-out", d + "ca.pem", "-days",
             "30", "-subj", "/CN=Kestrova Test Root", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign"});
    // Without `-nodes` the key is written encrypted under the password, which the cases about
    // wrong and absent passwords depend on.
    openssl({"req", "-newkey", "rsa:2048", "-passout", "file:" + d + "password.txt", "-keyout", d + "signer.key",
             "-out", d + "signer.csr", "-subj", "/CN=Kestrova Test Publisher"});
    // This step needs the root, the request and the extension file from the steps above. The
    // extension file is what marks the certificate for code signing.
    openssl({"x509", "-req", "-in", d + "signer.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key", "-CAcreateserial",
             "-out", d + "signer.pem", "-days", "30", "-extfile", d + "signer.ext"});
    // This key is unencrypted, so the case that uses it also drops the password file and fails on
    // the mismatch alone.
    openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "other.key", "-out", d + "other.pem",
             "-days", "30", "-subj", "/CN=Someone Else"});
  }

  // Runs the tool with the fixture's release key, `extra` placed after the fixed options. The
  // password is searched for in both outputs on every run, so successes and refusals are covered
  // alike. `emplace` does not replace a TMPDIR that the caller already put in `env`.
  ChildResult publish(const fs::path& exe, const fs::path& root, std::vector<std::string> extra,
                      std::map<std::string, std::optional<std::string>> env = {}) {
    std::vector<std::string> args = {
        "publish-launcher", "--key", keys_.secret_file.string(), "--exe", exe.string(), "--out", root.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    // The tool's own temporary folder, to see that it leaves nothing there.
    env.emplace("TMPDIR", temporary_.path().string());
    ChildResult result = kestrova_test::run_child(kReleaseTool, {.args = std::move(args), .env = std::move(env)});
    EXPECT_EQ(result.spawn_error, "");
    EXPECT_EQ(result.out.find(kPassword), std::string::npos) << result.out;
    EXPECT_EQ(result.err.find(kPassword), std::string::npos) << result.err;
    return result;
  }

  // A flat list of option names, each followed by its value; the `with` helper in the refusal test
  // edits it on that assumption.
  std::vector<std::string> signing_options() const {
    return {"--sign-cert",      (tmp_ / "signer.pem").string(),  "--sign-key", (tmp_ / "signer.key").string(),
            "--sign-pass-file", (tmp_ / "password.txt").string()};
  }

  // Unlike `payload_of`, this checks the envelope's signature against the fixture's public key
  // before parsing the payload. If verifying or parsing fails it returns a null value, so fields
  // read from it will not match.
  core::Json record_of(const fs::path& root) const {
    const std::string envelope = read_text(root / "updater/launcher/manifest.json");
    const core::EnvelopeRules rules{4096, "Túl nagy launcher payload", "Érvénytelen launcher-aláírás"};
    auto payload = core::verify_envelope(envelope, keys_.public_hex, rules);
    EXPECT_TRUE(payload) << payload.error();
    if (!payload) return {};
    auto record = core::parse_json(std::string(payload->begin(), payload->end()));
    return record ? *record : core::Json();
  }

  TempFolder tmp_;
  // Kept apart from `tmp_`, which fills up with inputs and releases, so that a test can demand
  // that this folder is empty after a run.
  TempFolder temporary_;
  ToolKeys keys_;
  std::string signer_, openssl_;
  fs::path exe_;
};

// Publishes the same launcher twice, unsigned and signed, into separate folders, so that any
// difference between the two records comes from the signing.
TEST_F(SignLauncher, PublishesTheSignedFileUnderTheDigestOfItsSignedBytes) {
  const std::string original = read_text(exe_);
  ChildResult plain = publish(exe_, tmp_ / "plain", {});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  ChildResult signed_run = publish(exe_, tmp_ / "signed", signing_options());
  ASSERT_EQ(signed_run.exit_code, 0) << signed_run.err;
  EXPECT_NE(signed_run.out.find("windows-x86_64"), std::string::npos) << signed_run.out;

  const core::Json plain_record = record_of(tmp_ / "plain");
  const core::Json record = record_of(tmp_ / "signed");
  const std::string sha256 = record["sha256"].get<std::string>();
  // The record's digest gives the blob's file name, so this lookup already ties the signed
  // manifest to the stored file.
  const fs::path blob = tmp_ / "signed/updater/launcher/blobs" / (sha256 + ".exe");
  ASSERT_TRUE(fs::is_regular_file(blob));
  // The blob is the signed file: its digest and size are the record's, and
  // the test CA's chain verifies its signature.
  auto digest = updater::hash_file(blob);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, sha256);
  EXPECT_EQ(record["size"], fs::file_size(blob));
  ChildResult verified = kestrova_test::run_child(
      signer_, {.args = {"verify", "-CAfile", (tmp_ / "ca.pem").string(), "-in", blob.string()}});
  EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
  EXPECT_NE(verified.out.find("Kestrova Test Publisher"), std::string::npos) << verified.out;
  // The unsigned publication is no signed file, and differs in digest only
  // where the signature makes it differ: the build info read alike.
  const fs::path plain_blob =
      tmp_ / "plain/updater/launcher/blobs" / (plain_record["sha256"].get<std::string>() + ".exe");
  // The same check must fail on the unsigned blob; otherwise the success above would prove nothing
  // about the signature.
  ChildResult unsigned_check = kestrova_test::run_child(
      signer_, {.args = {"verify", "-CAfile", (tmp_ / "ca.pem").string(), "-in", plain_blob.string()}});
  EXPECT_NE(unsigned_check.exit_code, 0);
  EXPECT_NE(record["sha256"], plain_record["sha256"]);
  // An Authenticode signature is stored inside the PE file, so the signed file is larger.
  EXPECT_GT(record["size"].get<std::uint64_t>(), plain_record["size"].get<std::uint64_t>());
  for (const char* field : {"arch", "version", "sequence", "application", "channel"}) {
    SCOPED_TRACE(field);
    EXPECT_EQ(record[field], plain_record[field]);
  }
  EXPECT_EQ(record["arch"], "windows-x86_64");
  // The input stays as it was, and the tool's temporary folder is empty again.
  EXPECT_EQ(read_text(exe_), original);
  EXPECT_TRUE(fs::is_empty(temporary_.path()));
}

// Runs the refusals against one release folder that is already filled. The cases share it, so a
// change made by one of them would also show in those that follow.
TEST_F(SignLauncher, RefusesAndLeavesTheReleaseFolderAsItWas) {
  // A release folder that already holds a release.
  const fs::path root = tmp_ / "root";
  ChildResult earlier = publish(exe_, root, {});
  ASSERT_EQ(earlier.exit_code, 0) << earlier.err;
  // Taken after the first publication, so the comparison also notices files of the existing
  // release being changed or removed.
  const auto before = snapshot(root);

  const fs::path linux_launcher = tmp_ / "linux-launcher";
  // The appended record gives this file build info as well, so what stands out is its format: it
  // is not a PE file.
  write_text(linux_launcher, read_text(kFakeClient) + build_info_record("1.0", "7"));
  const fs::path text_file = tmp_ / "notes.exe";
  // Holds a well-formed record behind 4000 letters, so the build info is there but no executable
  // header.
  write_text(text_file, std::string(4000, 'x') + build_info_record("1.0", "7"));
  const fs::path empty_path = tmp_ / "empty-path";
  fs::create_directories(empty_path);
  // Has to live until the loop ends, since destroying it would free the port that the time-stamp
  // case relies on being refused.
  RefusingPort closed;
  const std::string d = tmp_.path().string() + "/";
  // Takes name and value pairs and applies them to the full signing options: an unknown name is
  // appended, an empty value removes the option, and another value replaces the old one. For
  // example, `--sign-key` with other.key and `--sign-pass-file` with "" turn the six entries into
  // four: `--sign-cert`, signer.pem, `--sign-key`, other.key.
  const auto with = [&](std::vector<std::string> changes) {
    std::vector<std::string> options = signing_options();
    for (std::size_t i = 0; i + 1 < changes.size(); i += 2) {
      auto at = std::find(options.begin(), options.end(), changes[i]);
      if (at == options.end()) {
        options.insert(options.end(), {changes[i], changes[i + 1]});
      } else if (changes[i + 1].empty()) {
        // Removes the name and its value together, so that no value is left without its option.
        options.erase(at, at + 2);
      } else {
        *(at + 1) = changes[i + 1];
      }
    }
    return options;
  };
  write_text(tmp_ / "wrong-password.txt", "not-the-password\n");

  struct Case {
    const char* label;
    fs::path exe;
    std::vector<std::string> options;
    std::map<std::string, std::optional<std::string>> env;
    int exit_code;
    std::string expected;
  };
  // Exit code 64 is expected where the options contradict each other on the command line, and 1
  // where the options fit together but a value, file or program fails. The case that passes
  // password.txt as the certificate also tempts the tool to quote the password in its error, which
  // `publish` would catch.
  const Case cases[] = {
      {"the key of another certificate",
       exe_,
       with({"--sign-key", d + "other.key", "--sign-pass-file", ""}),
       {},
       1,
       "does not belong to the certificate"},
      {"a wrong password",
       exe_,
       with({"--sign-pass-file", d + "wrong-password.txt"}),
       {},
       1,
       "signer.key does not load"},
      {"an encrypted key without its password",
       exe_,
       with({"--sign-pass-file", ""}),
       {},
       1,
       "an encrypted key needs --sign-pass-file"},
      {"a certificate file that holds none",
       exe_,
       with({"--sign-cert", d + "password.txt"}),
       {},
       1,
       "password.txt does not load"},
      {"osslsigncode not on PATH",
       exe_,
       signing_options(),
       {{"PATH", empty_path.string()}},
       1,
       "osslsigncode, which is not on PATH"},
      {"a Linux launcher",
       linux_launcher,
       signing_options(),
       {},
       1,
       "applies only to a Windows launcher, a PE file; " + linux_launcher.string() + " is a launcher for linux-x86_64"},
      {"no executable at all", text_file, signing_options(), {}, 1, "is no launcher for linux-x86_64"},
      {"a time-stamp authority that refuses the connection",
       exe_,
       with({"--timestamp-url", "http://127.0.0.1:" + std::to_string(closed.port()) + "/"}),
       {},
       1,
       "osslsigncode could not sign"},
      {"a time-stamp address that is no URL",
       exe_,
       with({"--timestamp-url", "ftp://tsa"}),
       {},
       1,
       "--timestamp-url must be the http:// or https:// address"},
      {"a key without its certificate",
       exe_,
       {"--sign-key", d + "signer.key"},
       {},
       64,
       "--sign-cert and --sign-key are given together"},
      {"a password file without signing", exe_, {"--sign-pass-file", d + "password.txt"}, {}, 64, "belong to signing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ChildResult result = publish(c.exe, root, c.options, c.env);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.out;
    // Looks for a part of the message, so each case must fail for its own reason and not merely
    // with the right exit code.
    EXPECT_NE(result.err.find(c.expected), std::string::npos) << result.err;
    EXPECT_EQ(snapshot(root), before);
    EXPECT_TRUE(fs::is_empty(temporary_.path()));
  }
}

}  // namespace
}  // namespace release_test
