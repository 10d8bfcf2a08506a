// The head-less bridge as a real process: one reply line per request with
// its id, errors for lines that are no request, clear refusals of odd
// numbers and types, and a start that stops on a broken settings file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/command_line.hpp"
#include "process_fixture.hpp"
#include "shell/default_config.hpp"
#include "support/result_matchers.hpp"

namespace {

using namespace shell_test;
using kestrova_test::list_tree;
using kestrova_test::read_text;
using kestrova_test::split_lines;
using kestrova_test::write_text;

// Runs the bridge executable as a child process, feeds it whole sessions on standard input and
// compares exit code, output and error text. replies_by_id parses the output and checks the shape
// of each line, then reply_for and error_of pick out the part that a test compares. Replies are
// found by id, so the tests do not depend on the order in which they arrive. Settings live under
// the fixture's config folder, which lets a later run in the same test see what an earlier one
// saved.
const std::string kBridge = KESTROVA_BRIDGE_EXE;
// The version the bridge's build carries, as its launcher_version answers it.
const std::string kVersion = core::Json(shell::default_config().launcher_version).dump();

// Every output line must be one complete JSON object that a strict reader
// accepts; replies are keyed by the compact form of their id ("-" for none).
std::multimap<std::string, core::Json> replies_by_id(const std::string& out) {
  // A multimap keeps two replies with the same id side by side, so a request answered twice shows
  // up as a wrong count instead of one reply hiding the other.
  std::multimap<std::string, core::Json> replies;
  auto lines = split_lines(out);
  EXPECT_TRUE(lines.complete) << "the last reply line has no newline";
  for (const auto& line : lines.lines) {
    auto reply = core::parse_json(line);
    EXPECT_THAT(reply, kestrova_test::IsOk()) << line;
    // The line has already failed the test above. Skipping it avoids reading a result that holds
    // no value and still lets the remaining lines be checked.
    if (!reply) continue;
    EXPECT_TRUE(reply->is_object()) << line;
    const bool ok = reply->contains("ok");
    const bool error = reply->contains("error");
    // On two booleans, unequal means exclusive or: a reply with both members fails, and so does
    // one with neither.
    EXPECT_NE(ok, error) << "exactly one of ok and error: " << line;
    if (error) {
      EXPECT_TRUE((*reply)["error"].is_string()) << line;
    }
    // Together with the check above this rules out extra members: a reply with an id has exactly
    // two, such as id and ok, and one without an id has exactly one.
    EXPECT_EQ(reply->size(), 1u + (reply->contains("id") ? 1u : 0u)) << line;
    // The dumped id keeps types apart: the number 1 gives the key 1, the string two keeps its
    // quotes, and an explicit null gives null, which differs from the dash for a missing id.
    replies.emplace(reply->contains("id") ? (*reply)["id"].dump() : "-", *reply);
  }
  return replies;
}

// The single reply with this id.
core::Json reply_for(const std::multimap<std::string, core::Json>& replies, const std::string& id) {
  // A wrong count is reported but does not end the test. A missing reply comes back as a null
  // value, so the caller's own comparison fails as well and shows what it wanted.
  EXPECT_EQ(replies.count(id), 1u) << "replies with id " << id;
  auto it = replies.find(id);
  return it == replies.end() ? core::Json() : it->second;
}

// An empty string means that there is no error text, also for the null value that reply_for gives
// for a missing reply. Tests that accept any error text therefore check that the result is not
// empty.
std::string error_of(const core::Json& reply) {
  return reply.contains("error") && reply["error"].is_string() ? reply["error"].get<std::string>() : "";
}

using Bridge = ProcessFixture;

// The ids are a number, a string, an array, an object, null and a fraction, and one request has
// none; each must come back in the same form. The requests after quit_app show that it does not
// end the session.
TEST_F(Bridge, ScriptedSessionAnswersEveryRequestWithItsId) {
  const std::string input =
      R"({"id": 1, "command": "get_projects", "args": {}})" "\n"
      R"({"id": "two", "command": "launcher_version", "args": null})" "\n"
      R"({"id": [3], "command": "set_concurrency", "args": {"value": 8}})" "\n"
      R"({"id": {"n": 4}, "command": "check_launcher_update", "args": {}})" "\n"
      R"({"command": "get_account", "args": {}})" "\n"
      R"({"id": null, "command": "quit_app", "args": {}})" "\n"
      R"({"id": 7, "command": "pick_install_dir", "args": {}})" "\n"
      R"({"id": 8, "command": "set_game_options", "args": {"patches": {"windowed": "no", "language": "hu"}}})" "\n"
      "\n"
      "   \t\r\n"
      R"({"args": {}, "command": "launcher_socials", "id": 9.5})";  // no final newline
  auto result = run(kBridge, {}, input);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");

  auto replies = replies_by_id(result.out);
  // Eleven input lines hold nine requests. The empty line and the one with only white space get no
  // reply, not even an error, and the last request counts although no newline ends it.
  EXPECT_EQ(replies.size(), 9u) << result.out;
  EXPECT_EQ(reply_for(replies, "1").dump(),
            R"({"id":1,"ok":[{"id":"h5","name":"High Five"},{"id":"interlude","name":"Interlude"}]})");
  EXPECT_EQ(reply_for(replies, R"("two")").dump(), R"({"id":"two","ok":)" + kVersion + "}");
  EXPECT_EQ(reply_for(replies, "[3]").dump(), R"({"id":[3],"ok":true})");
  EXPECT_EQ(error_of(reply_for(replies, R"({"n":4})")), "Ismeretlen launcherparancs.");
  EXPECT_EQ(reply_for(replies, "-").dump(), R"({"ok":null})");
  EXPECT_EQ(error_of(reply_for(replies, "null")),
            "quit_app: ez az integráció még nincs bekötve; külső művelet nem indult.");
  EXPECT_EQ(error_of(reply_for(replies, "7")), "A mappaválasztó nem nyitható meg.");
  EXPECT_EQ(error_of(reply_for(replies, "8")), "Érvénytelen ablakmód.");
  EXPECT_EQ(reply_for(replies, "9.5").dump(), R"({"id":9.5,"ok":[]})");

  // The change was saved; a second session reads it back.
  auto second = run(kBridge, {}, R"({"id": 1, "command": "get_ui_config", "args": {}})" "\n"
                                 R"({"id": 2, "command": "get_game_options", "args": {}})" "\n");
  EXPECT_EQ(second.exit_code, 0);
  auto again = replies_by_id(second.out);
  // The concurrency of 8 comes from the first session's request with id [3]; the other values are
  // the defaults.
  EXPECT_EQ(reply_for(again, "1").dump(),
            R"({"id":1,"ok":{"concurrency":8,"mode":"native-local","project":"h5","rateLimit":0}})");
  // The refused patch also carried a valid language, hu. Reading en here shows that a patch with
  // one bad value is dropped as a whole.
  EXPECT_EQ(reply_for(again, "2").dump(),
            R"({"id":2,"ok":{"language":"en","lowDetail":false,"windowed":true}})");
}

// Each line is judged alone, so the single brace does not join up with the line after it. Of the
// ten lines six are refused as a whole, three are objects that lack a usable part, and the last is
// a good request.
TEST_F(Bridge, LinesThatAreNoRequestGetAnErrorAndTheToolGoesOn) {
  const std::string input =
      "[1, 2]\n"
      "\"get_projects\"\n"
      "{\n"
      "{\"id\": 1, \"command\": \"get_projects\"}\n"
      "{\"id\": 2, \"args\": {}}\n"
      "{\"id\": 3, \"command\": 42, \"args\": {}}\n"
      "{\"id\": 4, \"command\": \"get_projects\xFF\", \"args\": {}}\n"
      "{\"id\": 5, \"command\": \"get_projects\", \"args\": {}} trailing\n"
      "{\"id\": 6, \"id\": 6, \"command\": \"get_projects\", \"args\": {}}\n"
      "{\"id\": 7, \"command\": \"launcher_version\", \"args\": {}}\n";
  auto result = run(kBridge, {}, input);
  EXPECT_EQ(result.exit_code, 0);
  auto replies = replies_by_id(result.out);
  EXPECT_EQ(replies.size(), 10u) << result.out;

  // Lines the reader refuses have no id to echo.
  EXPECT_EQ(replies.count("-"), 6u) << result.out;
  for (auto [it, end] = replies.equal_range("-"); it != end; ++it) {
    EXPECT_FALSE(error_of(it->second).empty()) << it->second.dump();
  }
  // Requests that parsed but lack a part keep their id.
  for (const char* id : {"1", "2", "3"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(error_of(reply_for(replies, id)).empty());
  }
  EXPECT_EQ(reply_for(replies, "7").dump(), R"({"id":7,"ok":)" + kVersion + "}");
}

// Numbers too large for a 64-bit integer must be refused by the range check of the command, not
// wrap round to a value that passes. 18446744073709551615 still fits an unsigned 64-bit integer
// and the next number does not, yet both get the same text.
TEST_F(Bridge, HugeNumbersAndWrongTypesGetTheCommandsOwnTexts) {
  const std::string input =
      R"({"id": 1, "command": "set_concurrency", "args": {"value": 99999999999999999999999}})" "\n"
      R"({"id": 2, "command": "set_concurrency", "args": {"value": -99999999999999999999999}})" "\n"
      R"({"id": 3, "command": "set_rate_limit", "args": {"bytesPerSec": 18446744073709551616}})" "\n"
      R"({"id": 4, "command": "set_rate_limit", "args": {"bytesPerSec": 18446744073709551615}})" "\n"
      R"({"id": 5, "command": "set_rate_limit", "args": {"bytesPerSec": 1e400}})" "\n"
      R"({"id": 6, "command": "set_project", "args": {"id": 7}})" "\n"
      R"({"id": 7, "command": "set_client_language", "args": "hu"})" "\n"
      R"({"id": 8, "command": "set_game_options", "args": {"patches": []}})" "\n"
      R"({"id": 9, "command": "set_install_dir", "args": {"path": ["/"]}})" "\n"
      R"({"id": 10, "command": "set_concurrency", "args": {"value": 4.0}})" "\n";
  auto result = run(kBridge, {}, input);
  EXPECT_EQ(result.exit_code, 0);
  auto replies = replies_by_id(result.out);
  EXPECT_EQ(replies.size(), 10u) << result.out;
  // A number beyond the floating-point range is refused by the reader itself,
  // before the request is known, so its error carries no id.
  EXPECT_EQ(replies.count("-"), 1u) << result.out;
  EXPECT_FALSE(error_of(reply_for(replies, "-")).empty());
  // Id 5 is left out because its line never became a request. Id 10 sends 4.0, which lies between
  // 1 and 16 but is refused because it is not written as an integer. Id 7 has a string for args
  // and gets the same text as a missing parameter.
  const std::map<std::string, std::string> expected = {
      {"1", "A párhuzamosság 1–16 lehet."},
      {"2", "A párhuzamosság 1–16 lehet."},
      {"3", "Érvénytelen sebességkorlát."},
      {"4", "Érvénytelen sebességkorlát."},
      {"6", "Hiányzó vagy hibás paraméter: id"},
      {"7", "Hiányzó vagy hibás paraméter: lang"},
      {"8", "Hiányzó patches objektum."},
      {"9", "Hiányzó vagy hibás paraméter: path"},
      {"10", "A párhuzamosság 1–16 lehet."},
  };
  for (const auto& [id, text] : expected) {
    SCOPED_TRACE(id);
    EXPECT_EQ(error_of(reply_for(replies, id)), text);
  }
  EXPECT_TRUE(list_tree(config_home()).empty()) << "no refused change may write the settings";
}

// With no request to answer, the start alone must print nothing and create no settings file or
// folder.
TEST_F(Bridge, EmptyInputEndsAtOnceWithExitZero) {
  auto result = run(kBridge, {}, "");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(list_tree(config_home()).empty());
}

TEST_F(Bridge, LocalTestModeReadsOnlyItsOwnSettingsFile) {
  fs::create_directories(settings_folder());
  // Concurrency 0 lies outside 1–16 and would stop a normal start, so a start that succeeds proves
  // that this file was not read.
  const std::string broken_normal = R"(["h5", {}, ["en", true, false], 0, 0])";
  write_text(settings_file(), broken_normal);

  auto result = run(kBridge, {core::command_line::kSentrixLocalTest},
                    R"({"id": 1, "command": "get_ui_config", "args": {}})"
                    "\n"
                    R"({"id": 2, "command": "get_install_dir", "args": {}})"
                    "\n");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  auto replies = replies_by_id(result.out);
  EXPECT_EQ(reply_for(replies, "1").dump(),
            R"({"id":1,"ok":{"concurrency":4,"mode":"native-local","project":"h5","rateLimit":0}})");
  // A normal session without a stored folder answers null, while the test mode supplies a folder
  // of its own. Only the type is checked, not the path.
  const core::Json folder = reply_for(replies, "2");
  EXPECT_TRUE(folder.contains("ok") && folder["ok"].is_string()) << folder.dump();
  EXPECT_EQ(read_text(settings_file()), broken_normal);
  EXPECT_EQ(list_tree(settings_folder()), std::vector<std::string>{"settings.json"});

  // The rate limit is one above 1073741824, the highest value allowed, so now the test mode's own
  // file is the broken one.
  const std::string broken_own = R"(["h5", {}, ["en", true, false], 4, 1073741825])";
  write_text(settings_folder() / "sentrix-test-settings.json", broken_own);
  // The input is empty, so the refusal comes from the start itself and not from a request.
  auto stopped = run(kBridge, {core::command_line::kSentrixLocalTest}, "");
  EXPECT_EQ(stopped.exit_code, core::command_line::kExitStartFailed);
  EXPECT_EQ(stopped.err,
            "Az Kestrova launcher nem indítható.: Hibás launcherbeállítás; az eredeti fájl megmaradt.\n");
  EXPECT_EQ(read_text(settings_folder() / "sentrix-test-settings.json"), broken_own);
}

TEST_F(Bridge, BrokenSettingsFileEndsTheStartAndStaysUnchanged) {
  struct Case {
    const char* what;
    const char* text;
    const char* cause;  // the exact cause, or nullptr for a reader's text
  } cases[] = {
      {"value out of range", R"(["h5", {}, ["en", true, false], 17, 0])",
       "Hibás launcherbeállítás; az eredeti fájl megmaradt."},
      {"profile key x", R"({"project": "h5", "installDirs": {"x": "/x"}, "options": ["en", true, false],
          "concurrency": 4, "rateLimit": 0})",
       "Hibás launcherbeállítás; az eredeti fájl megmaradt."},
      {"byte-order mark", "\xEF\xBB\xBF[\"h5\", {}, [\"en\", true, false], 4, 0]", nullptr},
      {"options missing", R"({"project": "h5", "installDirs": {}, "concurrency": 4, "rateLimit": 0})", nullptr},
  };
  fs::create_directories(settings_folder());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(settings_file(), c.text);
    // This request would rewrite the file if the bridge got as far as answering it, which makes
    // the unchanged text a real check.
    auto result = run(kBridge, {}, R"({"id": 1, "command": "set_concurrency", "args": {"value": 2}})" "\n");
    expect_start_refused(result, c.text, c.cause);
  }
}

}  // namespace
