// serve: the files of the release folder over HTTPS, and nothing outside it.

#include "core/utf8_path.hpp"
#include "net/byte_ranges.hpp"
#include "net/http_client.hpp"
#include "release_fixture.hpp"

namespace release_test {
namespace {

// One server process answers all the requests here, and the same self-signed certificate is its
// identity and the root that curl and the HTTP client trust. The banner must be read before the
// first request, because only it tells the port.
TEST(Serve, ServesTheFilesOfItsRootAndNothingElse) {
  const std::string openssl = find_program("openssl");
  const std::string curl = find_program("curl");
  if (openssl.empty() || curl.empty()) GTEST_SKIP() << "needs the openssl and curl programs";

  TempFolder tmp;
  const fs::path cert = tmp / "cert.pem", key = tmp / "key.pem";
  ChildResult made = kestrova_test::run_child(
      openssl, {.args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                         "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "2", "-keyout",
                         core::utf8_from_path(key), "-out", core::utf8_from_path(cert)}});
  ASSERT_EQ(made.exit_code, 0) << made.err;

  const fs::path root = tmp / "root";
  fs::create_directories(root / "updater/h5");
  fs::create_directories(root / "updater/blobs");
  const std::string manifest = R"({"payload":"e30=","signature":"AA=="})";
  std::string blob;
  // The byte pattern repeats only after 256 bytes, so a range sent from a slightly wrong offset
  // differs. Offsets 10, 1000 and 299990, used below, start with the bytes 70, 88 and 218.
  for (int i = 0; i < 300000; ++i) blob.push_back(static_cast<char>(i * 7));
  write_text(root / "updater/h5/manifest.json", manifest);
  write_text(root / "updater/blobs/0123", blob);
  write_text(tmp / "secret.txt", "outside the root");
  fs::create_symlink(tmp / "secret.txt", root / "updater/outside-link");
  // A relative target is resolved from the link's own folder, so this one leads to
  // `updater/h5/manifest.json`, within the root.
  fs::create_symlink("h5/manifest.json", root / "updater/inside-link");

  RunningChild server(kReleaseTool,
                      {"serve", core::utf8_from_path(root), "--port", "0", "--cert", core::utf8_from_path(cert),
                       "--key", core::utf8_from_path(key)},
                      {});
  // Standard output and error share one pipe, so a start-up error would arrive as this line and be
  // shown by the prefix check.
  std::optional<std::string> banner = server.read_line();
  ASSERT_TRUE(banner) << "the server ended without a word";
  // The banner names the root with its links resolved, which matters when the temporary folder is
  // itself reached through a link.
  const std::string prefix = "serving " + core::utf8_from_path(fs::canonical(root)) + " on https://127.0.0.1:";
  ASSERT_TRUE(banner->starts_with(prefix)) << *banner;
  const std::string origin = "https://127.0.0.1:" + banner->substr(prefix.size());

  struct Case {
    std::string path;
    int status;
    std::optional<std::string> body;  // for 200
  };
  // `secret.txt` lies one level above the root, so `/updater/../../secret.txt` would reach it if
  // joined naively: `updater/..` is the root and the second `..` is `tmp`. `%2e%2e` is the same
  // `..` in percent-encoded form.
  const Case cases[] = {
      {"/updater/h5/manifest.json", 200, manifest},
      {"/updater/blobs/0123", 200, blob},
      {"/updater/inside-link", 200, manifest},
      {"/updater/blobs/4567", 404, {}},
      {"/updater", 404, {}},
      {"/updater/blobs/", 404, {}},
      {"/../secret.txt", 404, {}},
      {"/updater/../../secret.txt", 404, {}},
      {"/%2e%2e/secret.txt", 404, {}},
      {"/updater/outside-link", 404, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const fs::path body = tmp / "body", head = tmp / "head";
    // `--path-as-is` keeps curl from collapsing `..` before sending; without it the server would
    // never see those paths. The body goes to a file, so standard output holds only the status,
    // and without `--fail` a 404 still exits with 0.
    ChildResult got = kestrova_test::run_child(
        curl, {.args = {"--silent", "--show-error", "--path-as-is", "--cacert", core::utf8_from_path(cert), "--output",
                        core::utf8_from_path(body), "--dump-header", core::utf8_from_path(head), "--write-out",
                        "%{http_code}", origin + c.path}});
    ASSERT_EQ(got.exit_code, 0) << got.err;
    EXPECT_EQ(got.out, std::to_string(c.status));
    if (c.body) {
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing 300000 binary bytes.
      EXPECT_TRUE(read_text(body) == *c.body) << "the body differs from the file";
      EXPECT_NE(read_text(head).find("Content-Length: " + std::to_string(c.body->size()) + "\r\n"), std::string::npos)
          << read_text(head);
    }
  }

  // Several ranges come back as the updater reads them, each part naming
  // the file's size; one outside the file is refused.
  net::ClientConfig config;
  config.extra_ca_file = core::utf8_from_path(cert);
  auto http = net::HttpClient::create(config);
  ASSERT_TRUE(http) << http.error();
  // These are offset and length: the last range covers 299990 to 299999, the final ten bytes of
  // the blob.
  const std::vector<net::ByteRange> ranges = {{10, 10}, {1000, 1000}, {299990, 10}};
  std::string parts;
  // The offset is written once per call, so the comparison below holds only if the sink hands over
  // each range whole, in one call and in the order asked.
  net::RangeSink sink(blob.size(), blob.size(), [&](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    parts += std::to_string(offset) + ":" + std::string(bytes.begin(), bytes.end());
    return core::Status{};
  });
  auto got = http->get(origin + "/updater/blobs/0123", net::Header{"Range", net::range_header(ranges)}, sink);
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(sink.finish()) << sink.finish().error();
  EXPECT_TRUE(parts == "10:" + blob.substr(10, 10) + "1000:" + blob.substr(1000, 1000) + "299990:" + blob.substr(299990))
      << "the parts differ from the file's ranges";
  net::RangeSink outside(blob.size(), blob.size(), [](std::uint64_t, std::span<const std::uint8_t>) { return core::Status{}; });
  // Offset 300000 is the first one past the last byte. The valid first range does not rescue the
  // request.
  const std::vector<net::ByteRange> past_the_end = {{10, 10}, {300000, 5}};
  EXPECT_FALSE(http->get(origin + "/updater/blobs/0123", net::Header{"Range", net::range_header(past_the_end)}, outside));

  // A second server on the same port is refused, not handed a share of it.
  const std::string port = banner->substr(prefix.size());
  RunningChild second(kReleaseTool,
                      {"serve", core::utf8_from_path(root), "--port", port, "--cert", core::utf8_from_path(cert),
                       "--key", core::utf8_from_path(key)},
                      {});
  const std::optional<std::string> said = second.read_line();
  EXPECT_EQ(said.value_or(""), "kestrova-release: cannot listen on 127.0.0.1:" + port);
  // One that serves anyway is killed with the test, not waited for.
  if (said && !said->starts_with("serving ")) {
    EXPECT_NE(second.wait(), 0);
  }

  // `wait` gives -1 for a child that a signal ended, so 0 demands that the server catches SIGTERM
  // and exits by itself.
  server.send(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
}

}  // namespace
}  // namespace release_test
