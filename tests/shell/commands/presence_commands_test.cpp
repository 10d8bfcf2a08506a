// The presence switch through the real dispatcher of a launcher process.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "presence/presence.hpp"
#include "shell/shell_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using kestrova_test::list_tree;
using kestrova_test::read_text;

// Switches Discord presence on and off through the dispatcher and checks both the reply and the
// file it leaves. SetUp points XDG_DATA_HOME into the fixture's temporary folder before a test
// calls start(), so the stored choice lands under privacy_folder() and not in the user's own data.
class PresenceCommands : public shell_test::ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    data_home_ = tmp_ / "data";
    fs::create_directories(data_home_);
    env_.set("XDG_DATA_HOME", data_home_.c_str());
  }
  fs::path privacy_folder() const { return data_home_ / "TarvikProjects" / "DiscordPresence"; }

  fs::path data_home_;
};

TEST_F(PresenceCommands, SetDiscordPresenceNeedsABoolean) {
  start();
  // A string, a number, null and a missing key get the same refusal; nothing is converted to a
  // boolean.
  for (const char* args : {R"({"enabled":"true"})", R"({"enabled":1})", R"({"enabled":null})", "{}"}) {
    EXPECT_EQ(answer("set_discord_presence", args), "error: Hibás Discord-beállítás.") << args;
  }
  EXPECT_FALSE(kestrova_test::exists_no_follow(privacy_folder() / "privacy.json"));
}

TEST_F(PresenceCommands, SetDiscordPresenceStoresTheChoice) {
  start();
  EXPECT_EQ(answer("set_discord_presence", R"({"enabled":false})"), R"({"enabled":false,"shareCharacter":false})");
  EXPECT_EQ(read_text(privacy_folder() / "privacy.json"), presence::privacy_text(false));
  EXPECT_EQ(answer("set_discord_presence", R"({"enabled":true})"), R"({"enabled":true,"shareCharacter":false})");
  EXPECT_EQ(read_text(privacy_folder() / "privacy.json"), presence::privacy_text(true));
  // After two writes privacy.json is alone in the folder, with no temporary or backup file beside
  // it.
  EXPECT_EQ(list_tree(privacy_folder()), std::vector<std::string>{"privacy.json"});
}

}  // namespace
