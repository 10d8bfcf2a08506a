// The launcher's window under Wine on the stand-in WebView2 runtime
// (standin_runtime.cpp). Each case gives the stand-in a script of what the
// page and the runtime do, runs the window program until it ends, and reads
// what the window did from the stand-in's log. Run by on_small_screen.sh on
// a 1366 x 768 display.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/utf8_path.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ::testing::HasSubstr;

constexpr const char* kStartUrl = "https://app.kestrova.invalid/index.html";
// The exit code expected both when the first start fails for good and when a running window loses
// its web view beyond recovery.
constexpr int kExitStartFailed = 101;

// A file that cannot be opened gives an empty string, not an error. A run that wrote no log
// therefore shows up as missing events, and callers that need the file to exist have to check for
// emptiness themselves. Binary mode keeps the bytes as written, which the search in the
// executables relies on.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// What one run of the window did.
struct WindowRun {
  bool ended = false;  // on its own, not ended by the test
  // Stays -1 when the program could not be started. A window ended by the test reports 1, the code
  // given to TerminateJobObject.
  int exit_code = -1;
  // Holds standard output as well as standard error, since both handles of the process point to
  // the same file.
  std::string err;
  std::string log_text;
  std::vector<Json> log;

  // Gives copies of the matching lines in log order, so tests can compare them by index with the
  // order of the script. A line without an "event" key matches no real name.
  std::vector<Json> events(const std::string& name) const {
    std::vector<Json> found;
    for (const Json& line : log) {
      if (line.value("event", "") == name) found.push_back(line);
    }
    return found;
  }
  std::size_t count(const std::string& name) const { return events(name).size(); }
  // The replies the window posted to the page, by id (as JSON text).
  std::multimap<std::string, Json> replies() const {
    // A multimap keeps a second reply to the same id, so count(id) == 1 also proves that a call
    // was not answered twice.
    std::multimap<std::string, Json> found;
    for (const Json& posted : events("posted")) {
      const Json& message = posted["json"];
      if (message.is_object() && message.value("kind", "") == "reply") {
        Json reply = message;
        // The number of the environment that posted the reply is copied in, so that a test can
        // tell which web view answered after a recovery.
        reply["environment"] = posted["environment"];
        // The key is the id as JSON text: the number 7 becomes 7, while the string "eight" keeps
        // its quotes and has to be looked up as "\"eight\"".
        found.emplace(message["id"].dump(), reply);
      }
    }
    return found;
  }
  // The window's own navigations (its start, its reloads).
  std::vector<Json> window_navigations() const {
    std::vector<Json> found;
    for (const Json& n : events("navigation")) {
      if (!n["byPage"].get<bool>()) found.push_back(n);
    }
    return found;
  }
};

class StandInWindow : public ::testing::Test {
 protected:
  void TearDown() override {
    // The log held here is that of the last run. In a test with several runs the failure may
    // belong to an earlier one, which the SCOPED_TRACE text names.
    if (HasFailure()) {
      std::cerr << "The stand-in's log of the last run:\n" << last_log_ << "Standard error:\n" << last_err_;
    }
  }

  // Runs the window program on the stand-in with `script` until it ends.
  // A window that does not end within the limit has failed: the test ends
  // it (with everything it started) and says so.
  WindowRun run(const std::string& script) {
    // A fresh folder for each run (run-1, run-2 and so on) keeps the script, the log and the user
    // data of one run out of the next.
    const fs::path folder = tmp_ / ("run-" + std::to_string(++runs_));
    fs::create_directories(folder / "local");
    // Kept in the fixture so that a test can compare the user data folder in the log with it after
    // the run.
    local_app_data_ = folder / "local";
    {
      // The inner block closes the stream, so the whole script is on disk before the window
      // program starts.
      std::ofstream out(folder / "script.txt", std::ios::binary);
      out << script;
    }
    kestrova_test::ScopedEnv env;
    // These variables are set in the test's own process. The window inherits them because
    // CreateProcessW gets no environment block of its own, so they have to be set before that
    // call.
    env.set("KESTROVA_WEBVIEW2_STANDIN_SCRIPT", core::utf8_from_path(folder / "script.txt").c_str());
    env.set("KESTROVA_WEBVIEW2_STANDIN_LOG", core::utf8_from_path(folder / "log.jsonl").c_str());
    env.set("LOCALAPPDATA", core::utf8_from_path(local_app_data_).c_str());

    WindowRun result;
    // The error file's handle must be inheritable, and CreateProcessW must be told to inherit
    // handles; without either the window could not write to it.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const fs::path err_file = folder / "stderr.txt";
    HANDLE err = ::CreateFileW(err_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(err, INVALID_HANDLE_VALUE);
    // A job that ends the window, and anything it started, when the test
    // lets go of it.
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    // The job's own handle is not inheritable. If the window held a copy, closing the handle here
    // would not be the last close and would end nothing.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

    const std::wstring program = core::path_from_utf8(KESTROVA_WINDOW_UNDER_TEST).native();
    // The quotes keep a path with spaces together as one argument. The string is not const because
    // CreateProcessW may write into the command line buffer.
    std::wstring command_line = L"\"" + program + L"\" --sentrix-local-test";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = err;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    // Started suspended so that the process is in the job before it runs any code. Otherwise a
    // child it started early could stay outside the job and outlive the test.
    const BOOL started = ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                          CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
    ::CloseHandle(err);
    // The run is returned with its defaults: not ended, exit code -1 and an empty log. The failure
    // is already recorded at this point, so the caller's checks merely add to it.
    if (!started) {
      ADD_FAILURE() << "the window program did not start: error " << ::GetLastError();
      ::CloseHandle(job);
      return result;
    }
    ::AssignProcessToJobObject(job, process.hProcess);
    ::ResumeThread(process.hThread);
    ::CloseHandle(process.hThread);
    // The limit is 120000 ms, two minutes for the whole script. After a timeout the job is ended
    // and the process is waited for once more, because the exit code and the files are final only
    // when it is gone.
    result.ended = ::WaitForSingleObject(process.hProcess, 120000) == WAIT_OBJECT_0;
    if (!result.ended) {
      ::TerminateJobObject(job, 1);
      ::WaitForSingleObject(process.hProcess, INFINITE);
    }
    DWORD code = 0;
    ::GetExitCodeProcess(process.hProcess, &code);
    // Windows exit codes are unsigned. A crash such as 0xC0000005 turns into the negative number
    // -1073741819 here, which cannot be mistaken for 0 or 101.
    result.exit_code = static_cast<int>(code);
    ::CloseHandle(process.hProcess);
    ::CloseHandle(job);

    result.err = read_file(err_file);
    result.log_text = read_file(folder / "log.jsonl");
    std::istringstream lines(result.log_text);
    for (std::string line; std::getline(lines, line);) {
      // Parsing without exceptions lets one broken line, such as one cut off when the window was
      // ended, fail the test with its text while the other lines are still collected.
      Json parsed = Json::parse(line, nullptr, false);
      EXPECT_FALSE(parsed.is_discarded()) << line;
      if (!parsed.is_discarded()) result.log.push_back(std::move(parsed));
    }
    // Saved before the checks below, so that TearDown can print them if one of those checks fails.
    last_log_ = result.log_text;
    last_err_ = result.err;
    EXPECT_TRUE(result.ended) << "the window did not end its script";
    // The window used nothing the stand-in lacks, and the script ran as written.
    EXPECT_EQ(result.count("not-implemented"), 0u);
    // A mistake in the script would otherwise look like a window that did too little. Every run is
    // checked for it here, so the tests need not do it themselves.
    EXPECT_EQ(result.count("script-error"), 0u);
    return result;
  }

  kestrova_test::TempFolder tmp_;
  fs::path local_app_data_;
  // GoogleTest makes a new fixture object for each test, so the numbering starts at 1 again in
  // each of them.
  int runs_ = 0;
  std::string last_log_;
  std::string last_err_;
};

TEST_F(StandInWindow, ThePageIsServedFromTheExecutableWithItsPolicyAndNothingElseUnderTheOrigin) {
  const WindowRun window = run(
      "wait-page\n"
      "request https://app.kestrova.invalid/app.js\n"
      "request https://app.kestrova.invalid/style.css?v=2\n"
      "request https://app.kestrova.invalid/missing.js\n"
      "request https://app.kestrova.invalid/images/\n"
      "request https://app.kestrova.invalid/../index.html.bak\n"
      "request https://elsewhere.example/app.js\n"
      "close\n");
  EXPECT_EQ(window.exit_code, 0);

  // One environment, in the launcher's own user data folder.
  const auto environments = window.events("environment");
  // ASSERT rather than EXPECT, because the next lines index the first element.
  ASSERT_EQ(environments.size(), 1u);
  // With no browser folder given, WebView2 looks for the runtime installed on the machine instead
  // of one shipped in a fixed folder.
  EXPECT_TRUE(environments[0]["browserFolder"].is_null());
  // Compared as paths and not as text, so the kind of slash in the log makes no difference.
  EXPECT_EQ(fs::path(core::path_from_utf8(environments[0]["userDataFolder"].get<std::string>())),
            local_app_data_ / "Kestrova" / "WebView2");
  const auto filters = window.events("resource-filter");
  ASSERT_EQ(filters.size(), 1u);
  // The filter covers the whole origin, not just the files that exist. That is why a missing file
  // gets the window's own 404 below instead of going out to the network.
  EXPECT_EQ(filters[0]["uri"], "https://app.kestrova.invalid/*");
  EXPECT_TRUE(filters[0]["all"].get<bool>());

  // The view is set up before the page opens: messages on, nothing of the
  // browser around the page in a release build.
  const auto navigate = window.events("navigate");
  ASSERT_EQ(navigate.size(), 1u);
  EXPECT_EQ(navigate[0]["uri"], kStartUrl);
  const Json& settings = navigate[0]["settings"];
  EXPECT_TRUE(settings["IsWebMessageEnabled"].get<bool>());
  EXPECT_FALSE(settings["AreHostObjectsAllowed"].get<bool>());
  EXPECT_FALSE(settings["IsStatusBarEnabled"].get<bool>());
#ifdef NDEBUG
  // NDEBUG is that of the test's own build, so the test and the window program have to be built in
  // the same configuration for these checks to fit.
  EXPECT_FALSE(settings["AreDevToolsEnabled"].get<bool>());
  EXPECT_FALSE(settings["AreDefaultContextMenusEnabled"].get<bool>());
  EXPECT_FALSE(settings["AreBrowserAcceleratorKeysEnabled"].get<bool>());
#endif

  struct Served {
    std::string uri;
    // Whether the address matched the window's resource filter. An address outside the origin does
    // not, and the window is not asked about it.
    bool filtered;
    int status;  // 0: no answer expected
    // Looked for as a part of the header, so an added charset does not fail the test.
    std::string content_type;
  };
  // In the order of the log: the start page, loaded before wait-page ends, then the six requests
  // of the script. The query in style.css?v=2 must not hinder finding the file, while a folder and
  // a path with ".." get the same 404 as a missing file.
  const Served cases[] = {
      {kStartUrl, true, 200, "text/html"},
      {"https://app.kestrova.invalid/app.js", true, 200, "text/javascript"},
      {"https://app.kestrova.invalid/style.css?v=2", true, 200, "text/css"},
      {"https://app.kestrova.invalid/missing.js", true, 404, ""},
      {"https://app.kestrova.invalid/images/", true, 404, ""},
      {"https://app.kestrova.invalid/../index.html.bak", true, 404, ""},
      {"https://elsewhere.example/app.js", false, 0, ""},
  };
  const auto resources = window.events("resource");
  ASSERT_EQ(resources.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Served& c = cases[i];
    SCOPED_TRACE(c.uri);
    const Json& r = resources[i];
    EXPECT_EQ(r["uri"], c.uri);
    EXPECT_EQ(r["filtered"].get<bool>(), c.filtered);
    if (c.status == 0) continue;
    ASSERT_TRUE(r["response"].is_object());
    const Json& response = r["response"];
    EXPECT_EQ(response["status"], c.status);
    // Checked before the branch on the status, so the 404 answers must carry it too.
    EXPECT_EQ(response["headers"].value("Cache-Control", ""), "no-store");
    if (c.status == 404) {
      EXPECT_EQ(response["reason"], "Not Found");
      EXPECT_EQ(response["bodyBytes"], 0);
      continue;
    }
    EXPECT_THAT(response["headers"].value("Content-Type", ""), HasSubstr(c.content_type));
    EXPECT_GT(response["bodyBytes"].get<int>(), 0);
    // The policy goes with the page, the one HTML file.
    if (c.content_type == "text/html") {
      // The whole header is compared. Any change to the window's policy, even in order or spacing,
      // needs the same change here.
      EXPECT_EQ(response["headers"].value("Content-Security-Policy", ""),
                "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
                "https://app.kestrova.invalid; connect-src 'none'; object-src 'none'; base-uri 'self'; "
                "form-action 'none'");
    } else {
      EXPECT_FALSE(response["headers"].contains("Content-Security-Policy"));
    }
  }
}

TEST_F(StandInWindow, OnlyTheEmbeddedPageIsShownNoWindowOpensAndOnlyNotificationsAreGranted) {
  const WindowRun window = run(
      "wait-page\n"
      "navigate https://example.com/\n"
      "navigate https://app.kestrova.invalid.example.com/index.html\n"
      "navigate http://app.kestrova.invalid/index.html\n"
      "navigate file:///C:/windows/win.ini\n"
      "navigate https://app.kestrova.invalid/index.html\n"
      "new-window https://example.com/\n"
      "new-window https://app.kestrova.invalid/index.html\n"
      "permission notifications\n"
      "permission camera\n"
      "permission microphone\n"
      "permission geolocation\n"
      "permission clipboard-read\n"
      "permission file-read-write\n"
      "permission unknown\n"
      "close\n");
  EXPECT_EQ(window.exit_code, 0);

  // The second address begins with the same characters as the origin, so a prefix comparison that
  // leaves out the slash after the host would let it through. The third differs only in its
  // scheme. The last one shows that the page may still navigate to itself.
  const std::pair<std::string, bool> navigations[] = {
      {"https://example.com/", true},
      {"https://app.kestrova.invalid.example.com/index.html", true},
      {"http://app.kestrova.invalid/index.html", true},
      {"file:///C:/windows/win.ini", true},
      {"https://app.kestrova.invalid/index.html", false},
  };
  std::vector<Json> by_page;
  for (const Json& n : window.events("navigation")) {
    // The window's own start navigation is left out, so that the indexes match the list above.
    if (n["byPage"].get<bool>()) by_page.push_back(n);
  }
  ASSERT_EQ(by_page.size(), std::size(navigations));
  for (std::size_t i = 0; i < std::size(navigations); ++i) {
    SCOPED_TRACE(navigations[i].first);
    EXPECT_EQ(by_page[i]["uri"], navigations[i].first);
    EXPECT_EQ(by_page[i]["cancelled"].get<bool>(), navigations[i].second);
  }

  const auto windows = window.events("new-window");
  ASSERT_EQ(windows.size(), 2u);
  for (const Json& w : windows) {
    SCOPED_TRACE(w["uri"].get<std::string>());
    // Handled without a new window given means that WebView2 opens none. This holds for the
    // launcher's own page as well as for a foreign address.
    EXPECT_TRUE(w["handled"].get<bool>());
    EXPECT_FALSE(w["newWindow"].get<bool>());
  }

  std::map<std::string, std::string> states;
  // Gathered by kind and compared as a whole map, so a missing or an additional request fails too.
  // The "unknown" kind shows that denying is the default and not a list of known kinds.
  for (const Json& p : window.events("permission")) states[p["kind"].get<std::string>()] = p["state"].get<std::string>();
  const std::map<std::string, std::string> expected{
      {"notifications", "allow"}, {"camera", "deny"},          {"microphone", "deny"}, {"geolocation", "deny"},
      {"clipboard-read", "deny"}, {"file-read-write", "deny"}, {"unknown", "deny"}};
  EXPECT_EQ(states, expected);
}

TEST_F(StandInWindow, APageMessageReachesTheCommandsAndItsReplyComesBackWithItsId) {
  const WindowRun window = run(
      "wait-page\n"
      "message-from https://example.com/ {\"id\":9,\"command\":\"get_ui_config\",\"args\":{}}\n"
      "message {\"id\":7,\"command\":\"get_ui_config\",\"args\":{}}\n"
      "message {\"id\":\"eight\",\"command\":\"no_such_command\",\"args\":{}}\n"
      "message {\"command\":\"get_ui_config\",\"args\":{}}\n"
      "wait-reply 7\n"
      "wait-reply \"eight\"\n"
      "close\n");
  EXPECT_EQ(window.exit_code, 0);
  const auto replies = window.replies();
  // Asserted before the lookup, since find would otherwise give the end iterator, which must not
  // be dereferenced.
  ASSERT_EQ(replies.count("7"), 1u);
  const Json& config = replies.find("7")->second;
  ASSERT_TRUE(config.contains("value")) << config.dump();
  // The local test mode always runs the High Five client.
  EXPECT_EQ(config["value"].value("project", ""), "h5");
  ASSERT_EQ(replies.count("\"eight\""), 1u);
  // An unknown command is answered with an error under the caller's id, so the page does not wait
  // for ever. The id comes back with its type: a string stays a string.
  EXPECT_EQ(replies.find("\"eight\"")->second.value("error", ""), "Ismeretlen launcherparancs.");
  // A message of another document is no command; one without an id has
  // nobody waiting for it.
  EXPECT_EQ(replies.count("9"), 0u);
  // The total also catches a reply under an id nobody used, for example null for the message that
  // came without one.
  EXPECT_EQ(replies.size(), 2u);
  for (const Json& posted : window.events("posted")) EXPECT_TRUE(posted["valid"].get<bool>()) << posted.dump();
}

TEST_F(StandInWindow, AFailedWebViewProcessIsRecoveredOrThePlayerIsToldInBothLanguages) {
  // What a newly loaded page does to confirm its start. The reply to id 1 proves that the page and
  // the commands are connected again after the failure; the check at the end of the loop looks for
  // this text in the script.
  const std::string ready = "message {\"id\":1,\"command\":\"launcher_ready\",\"args\":{}}\nwait-reply 1\n";
  struct Case {
    const char* name;
    std::string script;
    // Failed attempts count too. In the last case the first environment works, then the remake and
    // its one retry fail: 1 + 2 = 3.
    std::size_t environments;       // asked for
    // One for the start and one for each reload or remade web view. In the hang case three reports
    // of one hang give one reload and the next hang another: 1 + 1 + 1 = 3.
    std::size_t window_navigations;  // the window's start and reloads
    int exit_code;
    bool told;  // the message box that the web view is lost
  };
  // In the case with three browser exits the first two are each recovered with a new environment
  // and a new navigation, which makes 3 of both. The third exit uses no further environment but
  // leads to the message and exit code 101.
  const Case cases[] = {
      {"the browser process ends: environment and web view are made again, and the new page confirms its start",
       "wait-page\nfail browser-exited\nwait-page\n" + ready + "close\n", 2, 2, 0, false},
      {"the browser process ends a third time: the player is told and the window closes",
       "wait-page\nfail browser-exited\nwait-page\nfail browser-exited\nwait-page\nfail browser-exited\n"
       "press-dialog ok\n",
       3, 3, kExitStartFailed, true},
      {"the page's process ends: the page is loaded again", "wait-page\nfail render-exited\nwait-page\n" + ready + "close\n",
       1, 2, 0, false},
      {"the page hangs: one reload for the reports of one hang, another for the next hang",
       "wait-page\nfail render-unresponsive 3\nwait-page\nfail render-unresponsive\nwait-page\nclose\n", 1, 3, 0, false},
      {"a helper process ends: the runtime starts it again itself",
       "wait-page\nfail gpu-exited\n" + ready + "close\n", 1, 1, 0, false},
      {"the first environment fails in its answer: tried again", "environment-fails 1 async\nwait-page\nclose\n", 2, 1,
       0, false},
      {"the first environment fails at once: tried again", "environment-fails 1 sync\nwait-page\nclose\n", 2, 1, 0,
       false},
      {"the web view cannot be made again after the browser process ended: the player is told",
       "wait-page\nenvironment-fails 2 async\nfail browser-exited\npress-dialog ok\n", 3, 1, kExitStartFailed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WindowRun window = run(c.script);
    EXPECT_EQ(window.exit_code, c.exit_code);
    EXPECT_EQ(window.count("environment"), c.environments);
    const auto navigations = window.window_navigations();
    EXPECT_EQ(navigations.size(), c.window_navigations);
    // A recovery goes back to the start address.
    for (const Json& n : navigations) EXPECT_EQ(n["uri"], kStartUrl);
    const auto dialogs = window.events("dialog");
    EXPECT_EQ(dialogs.size(), c.told ? 1u : 0u);
    // The count was checked with EXPECT, which does not stop the test, so the emptiness is tested
    // again before indexing.
    if (c.told && !dialogs.empty()) {
      EXPECT_EQ(dialogs[0]["title"], "Kestrova Launcher");
      std::string text;
      // The texts of the box are joined, so it does not matter which of its controls holds which
      // language.
      for (const Json& t : dialogs[0]["texts"]) text += t.get<std::string>() + "\n";
      EXPECT_THAT(text, HasSubstr("leállt, és nem sikerült újraindítani"));
      EXPECT_THAT(text, HasSubstr("stopped and could not be started again"));
      EXPECT_THAT(text, HasSubstr("https://developer.microsoft.com/microsoft-edge/webview2/"));
    }
    // A page that asked after the failure was answered by the web view it
    // lives in.
    const auto replies = window.replies();
    if (c.script.find("wait-reply 1") != std::string::npos) {
      ASSERT_EQ(replies.count("1"), 1u);
      EXPECT_EQ(replies.find("1")->second["value"], true);
      // Environments are numbered from 1, so the number of the last one made equals the count
      // asked for. After one browser exit the reply must come from environment 2; after a failed
      // helper process it is still 1.
      EXPECT_EQ(replies.find("1")->second["environment"], static_cast<int>(c.environments));
    }
  }
}

// A start makes two attempts at an environment. When both fail there is no navigation and no
// message box, unlike a web view lost later; the cause goes to standard error and the exit code is
// 101.
TEST_F(StandInWindow, AStartWhoseEnvironmentFailsTwiceEndsWithTheCause) {
  const WindowRun window = run("environment-fails 2 async\n");
  EXPECT_EQ(window.exit_code, kExitStartFailed);
  EXPECT_EQ(window.count("environment"), 2u);
  EXPECT_EQ(window.count("navigation"), 0u);
  EXPECT_EQ(window.count("dialog"), 0u);
  EXPECT_THAT(window.err, HasSubstr("Az Kestrova launcher nem indítható.: the WebView2 environment could not be created"));
}

TEST_F(StandInWindow, AnAnswerForAPageThatWasLoadedAgainIsNotGivenToTheNewPage) {
  // The folder dialog keeps the first call open while the page is loaded
  // again; the new page numbers its calls from 1 too.
  const WindowRun window = run(
      "wait-page\n"
      "message {\"id\":1,\"command\":\"pick_install_dir\",\"args\":{}}\n"
      "wait-dialog\n"
      "fail render-exited\n"
      "wait-page\n"
      "press-dialog cancel\n"
      "message {\"id\":1,\"command\":\"get_ui_config\",\"args\":{}}\n"
      "wait-reply 1\n"
      "close\n");
  EXPECT_EQ(window.exit_code, 0);
  const auto replies = window.replies();
  // The cancelled dialog completes the old call 1 after the new page has loaded. Were its answer
  // posted, there would be two replies under id 1, or the wrong one would end the wait.
  ASSERT_EQ(replies.count("1"), 1u);
  // An object is what get_ui_config answers with, so the one reply belongs to the new page's call
  // and not to the folder dialog.
  EXPECT_TRUE(replies.find("1")->second["value"].is_object()) << replies.find("1")->second.dump();
}

TEST_F(StandInWindow, TheWindowFitsTheSmallScreensWorkArea) {
  const WindowRun window = run("wait-page\nwindow\nclose\n");
  const auto geometry = window.events("window");
  ASSERT_EQ(geometry.size(), 1u);
  const Json& g = geometry[0];
  const auto rect = [](const Json& r) {
    return RECT{r[0].get<LONG>(), r[1].get<LONG>(), r[2].get<LONG>(), r[3].get<LONG>()};
  };
  const RECT work = rect(g["work"]);
  const int work_width = work.right - work.left;
  const int work_height = work.bottom - work.top;
  // The expected values below hold for this display alone, so the test stops here on another one
  // instead of reporting misleading sizes.
  ASSERT_EQ(work_width, 1366) << "run on on_small_screen.sh's display";
  ASSERT_EQ(work_height, 768) << "run on on_small_screen.sh's display";

  // The outer sizes of the page's inner sizes at 96 DPI, which the display has.
  const auto outer = [](int width, int height) {
    RECT r{0, 0, width, height};
    ::AdjustWindowRectEx(&r, WS_OVERLAPPEDWINDOW, FALSE, 0);
    return SIZE{r.right - r.left, r.bottom - r.top};
  };
  const SIZE wanted = outer(1320, 900);
  const SIZE smallest = outer(900, 740);
  // Makes sure that the test covers both branches: a size that is kept and a size that is cut to
  // the work area.
  ASSERT_LT(wanted.cx, work_width);  // the width fits, the height does not
  ASSERT_GT(wanted.cy, work_height);

  const RECT placed = rect(g["outer"]);
  EXPECT_EQ(placed.right - placed.left, wanted.cx);
  EXPECT_EQ(placed.bottom - placed.top, work_height);
  // Centred in the width that is left over: a window 1336 wide would start 15 pixels from the left
  // edge, (1366 - 1336) / 2. The height fills the work area, so the top is simply its upper edge.
  EXPECT_EQ(placed.left, work.left + (work_width - wanted.cx) / 2);
  EXPECT_EQ(placed.top, work.top);
  EXPECT_EQ(g["minTrack"][0], smallest.cx);
  // An inner height of 740 leaves 28 of the 768 pixels for frame and caption. If they need more,
  // the minimum is capped at the work area, since a larger one would force the window past the
  // screen's edge.
  EXPECT_EQ(g["minTrack"][1], std::min<LONG>(smallest.cy, work_height));
  // The web view covers the window's inside and is shown.
  EXPECT_EQ(g["bounds"], g["client"]);
  EXPECT_TRUE(g["viewVisible"].get<bool>());
  EXPECT_TRUE(g["windowVisible"].get<bool>());
}

TEST(StandInRuntime, TheLauncherCarriesNoStandIn) {
  const std::string marker = "kestrova-webview2-standin-runtime";
  const fs::path standin = core::path_from_utf8(KESTROVA_WINDOW_UNDER_TEST).parent_path() / "standin" /
                           "WebView2Loader.dll";
  ASSERT_THAT(read_file(standin), HasSubstr(marker)) << "the check below would prove nothing";
  const fs::path launcher = core::path_from_utf8(KESTROVA_LAUNCHER_EXE);
  const std::string executable = read_file(launcher);
  // read_file gives an empty string for a missing file, and the search below would then pass
  // without having looked at anything.
  ASSERT_FALSE(executable.empty());
  EXPECT_EQ(executable.find(marker), std::string::npos);
  // Whatever loader the build puts beside the launcher is not the stand-in.
  const fs::path beside = launcher.parent_path() / "WebView2Loader.dll";
  if (fs::exists(beside)) EXPECT_EQ(read_file(beside).find(marker), std::string::npos);
}

}  // namespace
