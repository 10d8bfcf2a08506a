// The fake game client: it records how it was started and runs until it is
// told to stop.

#include <algorithm>

#include "core/utf8_path.hpp"
#include "release_fixture.hpp"

namespace release_test {
namespace {

// A copy of the fake client as the game executable of a client folder.
fs::path install_fake_client(const fs::path& client) {
  fs::create_directories(client / "System");
  const fs::path exe = client / "System/L2.exe";
  fs::copy_file(kFakeClient, exe);
  return exe;
}

// Waits until the run file holds `lines` complete lines, or the child has
// ended. The child writes the line as its first act; the bound only keeps a
// broken client from hanging the test.
std::string wait_for_runs(const fs::path& file, std::size_t lines, RunningChild& child) {
  for (int i = 0; i < 6000 && child.running(); ++i) {
    const std::string text = read_text(file);
    if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return text;
    ::usleep(10 * 1000);
  }
  return read_text(file);
}

TEST(FakeClient, RecordsItsStartAndRunsUntilTheExitFileAppears) {
  TempFolder tmp;
  const fs::path exe = install_fake_client(tmp / "client");
  const fs::path system = fs::canonical(tmp / "client/System");
  const std::string argument = "account=\"demo\" \\ slot 1";

  RunningChild client(core::utf8_from_path(exe), {argument}, system);
  const std::string runs = wait_for_runs(system / "fake-client-runs.jsonl", 1, client);
  auto record = core::parse_json(runs.substr(0, runs.find('\n')));
  ASSERT_TRUE(record) << record.error() << " in " << runs;
  EXPECT_EQ(*record, (core::Json{{"pid", client.pid()},
                                 {"cwd", core::utf8_from_path(system)},
                                 {"args", core::Json::array({argument})}}));

  EXPECT_TRUE(client.running());
  write_text(system / "fake-client-exit", "");
  EXPECT_EQ(client.wait(), 0);
}

TEST(FakeClient, EndsOnTerminationSignals) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    TempFolder tmp;
    const fs::path exe = install_fake_client(tmp / "client");
    RunningChild client(core::utf8_from_path(exe), {"x"}, tmp / "client/System");
    wait_for_runs(tmp / "client/System/fake-client-runs.jsonl", 1, client);
    ASSERT_TRUE(client.running());
    client.send(signal);
    EXPECT_EQ(client.wait(), 0);
  }
}

TEST(FakeClient, AppendsOneLinePerStart) {
  TempFolder tmp;
  const fs::path exe = install_fake_client(tmp / "client");
  const fs::path runs = tmp / "client/System/fake-client-runs.jsonl";
  RunningChild first(core::utf8_from_path(exe), {"one"}, tmp.path());
  wait_for_runs(runs, 1, first);
  RunningChild second(core::utf8_from_path(exe), {"two"}, tmp.path());
  const std::string text = wait_for_runs(runs, 2, second);
  write_text(tmp / "client/System/fake-client-exit", "");
  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(second.wait(), 0);

  auto lines = kestrova_test::split_lines(text).lines;
  ASSERT_EQ(lines.size(), 2u) << text;
  auto one = core::parse_json(lines[0]);
  auto two = core::parse_json(lines[1]);
  ASSERT_TRUE(one && two) << text;
  EXPECT_EQ((*one)["args"], core::Json::array({"one"}));
  EXPECT_EQ((*two)["args"], core::Json::array({"two"}));
  EXPECT_EQ((*one)["cwd"], core::utf8_from_path(fs::canonical(tmp.path())));
}

}  // namespace
}  // namespace release_test
