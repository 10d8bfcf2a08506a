// The command catalogue: how a catalogue text is searched, and the embedded
// catalogue's exact set of names.

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "shell/command_catalog.hpp"

namespace {

// Checks the lookup that decides whether a name is in a command catalogue, first on small
// hand-written texts and then on the embedded one. The lookup has three outcomes: true or false
// for a text that is a JSON array, and an error for one that is something else or does not parse.
// The second test compares the embedded names with a literal set, so a command added to or taken
// from the catalogue means changing that set and its counts too.
TEST(ShellCatalog, LookupInACatalogueText) {
  struct Case {
    const char* what;
    const char* catalogue;
    // One case searches for an empty name, to make sure that an entry without a name is not taken
    // for one whose name is empty.
    const char* command;
    std::optional<bool> listed;  // nullopt: "Parancstár hiba."
  } cases[] = {
      {"empty array", "[]", "get_projects", false},
      {"listed", R"([{"name": "a"}, {"name": "get_projects"}])", "get_projects", true},
      {"not listed", R"([{"name": "a"}])", "get_projects", false},
      {"names compare byte for byte", R"([{"name": "Get_Projects"}])", "get_projects", false},
      {"entries that are not objects or have no string name are passed over",
       R"([1, "get_projects", null, {"name": 5}, {"nom": "get_projects"}, {"name": ["get_projects"]},
           {"name": "get_projects"}])",
       "get_projects", true},
      {"an entry with only other members", R"([{"group": "Projektek"}])", "", false},
      {"object instead of array", R"({"name": "get_projects"})", "get_projects", std::nullopt},
      {"string", R"("get_projects")", "get_projects", std::nullopt},
      {"null", "null", "get_projects", std::nullopt},
      {"empty text", "", "get_projects", std::nullopt},
      {"broken JSON", R"([{"name": "get_projects"})", "get_projects", std::nullopt},
      {"trailing garbage", R"([{"name": "get_projects"}] x)", "get_projects", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto listed = shell::catalog_lists(c.catalogue, c.command);
    // This asks whether an answer is expected at all, not which one: an expected false also takes
    // this branch.
    if (c.listed) {
      ASSERT_TRUE(listed) << listed.error();
      EXPECT_EQ(*listed, *c.listed);
    } else {
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error(), "Parancstár hiba.");
    }
  }
}

TEST(ShellCatalog, EmbeddedCatalogueHasExactlyTheFiftyNames) {
  const std::set<std::string> expected = {
      "activate_promo",      "auth_login",         "auth_logout",      "auth_socials",       "cancel_netdiag",
      "cancel_update",       "check_tcp_port",     "check_update",     "clear_install_dir",  "create_invoice",
      "game_character_title", "get_account",       "get_captcha_config", "get_characters",   "get_dashboard",
      "get_game_options",    "get_game_proxies",   "get_install_dir",  "get_projects",       "get_resource_info",
      "get_ui_config",       "is_seeding",         "launch_game",      "launcher_news",      "launcher_socials",
      "launcher_version",    "log_client",         "open_payment",     "pause_update",       "promo_history",
      "quit_app",            "request_benefit",    "run_netdiag",      "save_netdiag_report", "self_integrity_ok",
      "self_update",         "self_update_check",  "set_client_language", "set_concurrency", "set_game_options",
      "set_install_dir",     "set_project",        "set_rate_limit",   "shop_categories",    "shop_category",
      "shop_common",         "shop_packages_bulk", "social_login",     "start_update",       "user_socials"};
  // A name written twice in the list above would vanish in the set without notice; the count
  // reveals it.
  ASSERT_EQ(expected.size(), 50u);

  auto parsed = core::parse_json(shell::command_catalog_text());
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_TRUE(parsed->is_array());
  EXPECT_EQ(parsed->size(), 50u);
  std::set<std::string> names;
  for (const auto& entry : *parsed) {
    ASSERT_TRUE(entry.is_object());
    ASSERT_TRUE(entry.contains("name") && entry["name"].is_string()) << entry.dump();
    // The second member of the insert result is false for a name that is already there, so a
    // repeated entry is reported by name.
    EXPECT_TRUE(names.insert(entry["name"].get<std::string>()).second) << "twice: " << entry["name"];
  }
  EXPECT_EQ(names, expected);

  for (const auto& name : expected) {
    SCOPED_TRACE(name);
    // A failed lookup counts as false here and as true in the loop below. Each time that is the
    // wrong answer, so a catalogue that cannot be read passes neither loop.
    EXPECT_EQ(shell::catalog_lists(shell::command_catalog_text(), name).value_or(false), true);
  }
  // Commands answered by name before the catalogue are not in it.
  for (const char* name : {"pick_install_dir", "get_server_status", "open_master_account", "get_update_status",
                           "apply_launcher_update", "launcher_ready", "open_install_dir", "open_logs_dir",
                           "move_install_dir", "check_launcher_update"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(shell::catalog_lists(shell::command_catalog_text(), name).value_or(true), false);
  }
}

}  // namespace
