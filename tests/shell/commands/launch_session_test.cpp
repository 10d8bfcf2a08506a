// Slots, path keys, launch ids and records as values, and the census of the
// processes that really run: which L2.exe processes count, and when a ticket
// gives one its slot.

#include "launch/launch_session.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/utf8_path.hpp"
#include "launch_fixture.hpp"
#include "platform/process.hpp"

namespace launch_test {
namespace {

std::vector<launch::RunningClient> census_of(const std::vector<std::optional<std::uint8_t>>& slots) {
  std::vector<launch::RunningClient> census;
  std::uint32_t pid = 100;
  for (const auto& slot : slots) census.push_back({pid++, {"C:\\Games\\HighFive\\System\\L2.exe", 1}, slot});
  return census;
}

TEST(AllocateSlot, PlacesKnownSlotsThenUnknownOnesInTheLowestFreeSlot) {
  const std::optional<std::uint8_t> unknown;
  struct Case {
    std::vector<std::optional<std::uint8_t>> slots;
    int expected;
  };
  const std::vector<Case> cases = {
      {{}, 1},
      {{unknown}, 2},
      {{2}, 1},
      {{1, 3}, 2},
      {{3, unknown}, 2},  // the unknown one is taken to be in 1
      {{unknown, 3}, 2},  // known slots are placed first, whatever the order
      {{1, 1}, 3},        // the second claim of 1 is placed like an unknown one
      {{2, 2}, 3},
      {{unknown, unknown}, 3},
  };
  for (const auto& c : cases) {
    auto slot = launch::allocate_slot(census_of(c.slots));
    ASSERT_TRUE(slot) << "census of " << c.slots.size() << ": " << slot.error();
    EXPECT_EQ(*slot, c.expected) << "census of " << c.slots.size() << ", expected slot " << c.expected;
  }
}

TEST(AllocateSlot, RefusesAFourthClient) {
  const std::optional<std::uint8_t> unknown;
  for (const auto& slots : std::vector<std::vector<std::optional<std::uint8_t>>>{
           {1, 2, 3}, {unknown, unknown, unknown}, {1, 1, 1}, {1, 2, 3, unknown}}) {
    auto slot = launch::allocate_slot(census_of(slots));
    ASSERT_FALSE(slot) << "gave slot " << int(*slot);
    EXPECT_EQ(slot.error(), kLimitText);
  }
}

TEST(ClientPathKey, OneKeyForEveryWritingOfOnePath) {
  const std::string key = "c:\\games\\highfive\\system\\l2.exe";
  for (const char* path : {
           "\\\\?\\C:\\Games\\HighFive\\System\\L2.exe",
           "\\\\?\\\\\\?\\C:\\Games\\HighFive\\System\\L2.exe",
           "C:/games/highfive/system/L2.EXE",
           "C:\\Games\\HighFive\\System\\L2.exe\\",
           "C:\\Games\\HighFive\\System\\L2.exe\\\\/",
           "c:\\games\\highfive\\system\\l2.exe",
       }) {
    EXPECT_EQ(launch::client_path_key(path), key) << path;
  }
  EXPECT_NE(launch::client_path_key("C:\\Games\\HighFive2\\System\\L2.exe"), key);
  EXPECT_EQ(launch::client_path_key("/tmp/Kestrova/System/L2.exe"), "\\tmp\\kestrova\\system\\l2.exe");
}

TEST(ClientPathKey, FoldsEveryLetterAndReplacesBrokenBytes) {
  struct Case {
    std::string path;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"D:\\Játékok\\ÁRVÍZTŰRŐ TÜKÖRFÚRÓGÉP\\L2.exe", "d:\\játékok\\árvíztűrő tükörfúrógép\\l2.exe"},
      {"D:\\Игры\\ЖАР\\L2.exe", "d:\\игры\\жар\\l2.exe"},
      {"D:\\ΑΘΗΝΑ\\L2.exe", "d:\\αθηνα\\l2.exe"},
      // Full case mapping: capital I with dot above becomes two code points.
      {"D:\\İ\\L2.exe", "d:\\i\xCC\x87\\l2.exe"},
      // Bytes that are no UTF-8 become U+FFFD.
      {"D:\\\xFF\\L2.exe", "d:\\\xEF\xBF\xBD\\l2.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(launch::client_path_key(c.path), c.key) << c.path;
  EXPECT_EQ(launch::client_path_key("D:\\Á\\L2.exe"), launch::client_path_key("D:\\á\\L2.exe"));
}

TEST(LaunchId, PutsTheProcessIdAboveTheNanoseconds) {
  struct Case {
    std::uint64_t ns;
    std::uint32_t pid;
    const char* id;
  };
  const std::vector<Case> cases = {
      {0, 0, "00000000000000000000000000000000"},
      {1, 1, "00000000000000010000000000000001"},
      {0x0123456789abcdefULL, 0xdeadbeefU, "00000000deadbeef0123456789abcdef"},
      {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint32_t>::max(),
       "00000000ffffffffffffffffffffffff"},
      {1763400000123456789ULL, 4242, "00000000000010921878daf50c484d15"},
  };
  for (const auto& c : cases) EXPECT_EQ(launch::make_launch_id(c.ns, c.pid), c.id) << c.ns << " " << c.pid;
}

TEST(LaunchRecordText, NineLinesEachEndingInCrLf) {
  const std::string digest(64, 'a');
  const std::string head =
      "[SentrixLaunch]\r\nSchemaVersion=1\r\nLaunchId=00000000000010921878daf50c484d15\r\nSlot=2\r\nMaxClients=3\r\n"
      "Profile=kestrova-h5-p166\r\nClientExe=C:\\Games\\HighFive\\System\\L2.exe\r\nCreatedUnixMs=1763400000123\r\n";
  EXPECT_EQ(launch::launch_record_text("00000000000010921878daf50c484d15", 2, "C:\\Games\\HighFive\\System\\L2.exe",
                                       1763400000123, digest),
            head + "ModuleSha256=" + digest + "\r\n");
  EXPECT_EQ(launch::launch_record_text("00000000000010921878daf50c484d15", 2, "C:\\Games\\HighFive\\System\\L2.exe",
                                       1763400000123, std::nullopt),
            head + "ModuleSha256=\r\n");
}

// A copy of the fake client named L2.exe in `folder`, started there.
pid_t start_copy(const fs::path& folder) {
  fs::create_directories(folder);
  fs::copy_file(KESTROVA_FAKE_CLIENT_EXE, folder / "L2.exe");
  return spawn_child(folder / "L2.exe", {}, folder);
}

TEST_F(LaunchTest, CensusCountsTheClientsOfThisServerWhereverTheyRun) {
  ServedClient release;
  start_app(release.config());
  const fs::path install = tmp_ / "install";
  fs::create_directories(install);
  set_install_dir(install);
  value_of("check_update");

  // This installation's client, started without the launcher.
  fs::permissions(install / "System" / "L2.exe", fs::perms::owner_exec, fs::perm_options::add);
  const pid_t outside = spawn_child(install / "System" / "L2.exe", {}, install);
  // A client of this server installed elsewhere: KestrovaLobbyTime.dll beside it.
  fs::create_directories(tmp_ / "elsewhere" / "System");
  write_text(tmp_ / "elsewhere" / "System" / "KestrovaLobbyTime.dll", "lobby time");
  const pid_t elsewhere = start_copy(tmp_ / "elsewhere" / "System");
  // Another game's L2.exe.
  const pid_t foreign = start_copy(tmp_ / "other-game" / "System");
  for (const auto& [folder, pid] : {std::pair{install, outside}, std::pair{tmp_ / "elsewhere", elsewhere},
                                    std::pair{tmp_ / "other-game", foreign}}) {
    run_of(folder, static_cast<std::uint32_t>(pid));
  }

  core::Json status = value_of("get_launch_status");
  EXPECT_EQ(status["runningClients"], 2);
  EXPECT_EQ(status["canLaunch"], true);
  EXPECT_EQ(status["instances"].size(), 2u);
  for (const auto& instance : status["instances"]) {
    EXPECT_NE(instance["pid"], foreign);
    EXPECT_TRUE(instance["slot"].is_null()) << instance.dump();
  }

  // Both unknown clients are placed in 1 and 2 first, so the launch gets 3.
  EXPECT_EQ(launch().value("slot", 0), 3);
  status = value_of("get_launch_status");
  EXPECT_EQ(status["runningClients"], 3);
  EXPECT_EQ(status["canLaunch"], false);

  // Without a stored folder nothing is counted, whatever runs.
  value_of("clear_install_dir", R"({"id":"h5"})");
  EXPECT_EQ(value_of("get_launch_status"),
            json(R"({"canLaunch":true,"hudState":"prepared","instances":[],"localTest":false,"maxClients":3,)"
                 R"("runningClients":0,"serverLimitEnforced":false})"));
}

TEST_F(LaunchTest, AnL2ProcessThatHasEndedDoesNotStopTheCensus) {
  ServedClient release;
  start_app(release.config());
  const fs::path install = tmp_ / "install";
  fs::create_directories(install);
  set_install_dir(install);

  // Another game's L2.exe that has ended but was not yet reaped by its
  // parent (this test): it is listed, but no longer runs.
  const pid_t ended = start_copy(tmp_ / "other-game" / "System");
  run_of(tmp_ / "other-game", static_cast<std::uint32_t>(ended));
  ASSERT_EQ(::kill(ended, SIGTERM), 0);
  ASSERT_TRUE(eventually([&] {
    const std::string stat = read_text("/proc/" + std::to_string(ended) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.compare(close, 4, ") Z ") == 0;
  }));

  const auto status = call("get_launch_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["runningClients"], 0);
  EXPECT_EQ(launch().value("slot", 0), 1);
}

TEST_F(LaunchTest, OnlyATicketThatMatchesTheLiveClientGivesItsSlot) {
  ServedClient release;
  start_app(release.config());
  const fs::path install = tmp_ / "install";
  fs::create_directories(install);
  set_install_dir(install);
  const auto pid = launch().value("pid", 0u);
  ASSERT_NE(pid, 0u);
  const fs::path ticket = launches() / ("process-" + std::to_string(pid) + ".json");
  const std::string original = read_text(ticket);
  ASSERT_FALSE(original.empty());

  auto changed = [&](const std::function<void(core::OrderedJson&)>& change) {
    core::OrderedJson t = core::OrderedJson::parse(original);
    change(t);
    return t.dump();
  };
  auto padded = [&](std::size_t size) { return original + std::string(size - original.size(), ' '); };
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no ticket file
    int slot;                            // 0: unknown
  };
  const std::vector<Case> cases = {
      {"as written", original, 1},
      {"padded to 4096 bytes", padded(4096), 1},
      {"padded to 4097 bytes", padded(4097), 0},
      {"another creation time", changed([](auto& t) { t["created"] = t["created"].template get<std::uint64_t>() + 1; }),
       0},
      {"another pid", changed([](auto& t) { t["pid"] = t["pid"].template get<std::uint32_t>() + 1; }), 0},
      {"another executable", changed([](auto& t) { t["exe"] = t["exe"].template get<std::string>() + "x"; }), 0},
      {"the image path instead of its key",
       changed([&](auto& t) { t["exe"] = core::utf8_from_path(fs::canonical(install / "System" / "L2.exe")); }), 0},
      {"slot 2", changed([](auto& t) { t["slot"] = 2; }), 2},
      {"slot 0", changed([](auto& t) { t["slot"] = 0; }), 0},
      {"slot 4", changed([](auto& t) { t["slot"] = 4; }), 0},
      {"slot as text", changed([](auto& t) { t["slot"] = "1"; }), 0},
      {"no launchId", changed([](auto& t) { t.erase("launchId"); }), 0},
      {"not JSON", std::string("{\"pid\":"), 0},
      {"no ticket", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(ticket);
    if (c.content) write_text(ticket, *c.content);
    auto census = launch::list_running_clients(install);
    ASSERT_TRUE(census) << census.error();
    std::optional<launch::RunningClient> client;
    for (const auto& entry : *census) {
      if (entry.pid == pid) client = entry;
    }
    ASSERT_TRUE(client) << "a ticket never removes a client from the census";
    EXPECT_EQ(client->slot.value_or(0), c.slot);
  }
}

}  // namespace
}  // namespace launch_test
