// The command runner that the window and the bridge share: every request is
// answered exactly once with its id (a malformed one at once), many requests
// from several threads at a time, a command that blocks holds back no other
// one, and a job's events reach the sink while requests keep arriving.

#include "shell/command_runner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/utf8_path.hpp"
#include "settings/profiles.hpp"
#include "settings/settings.hpp"
#include "shell/default_config.hpp"
#include "shell_fixture.hpp"
#include "support/result_matchers.hpp"

namespace {

using namespace shell_test;
using kestrova_test::FailsWith;
using kestrova_test::IsOk;

// Collects answers by the compact JSON of their id ("-" for none).
class Answers {
 public:
  shell::AnswerSink sink() {
    return [this](shell::Answer answer) {
      std::lock_guard lock(mutex_);
      by_id_[answer.id ? answer.id->dump() : "-"].push_back(std::move(answer.reply));
      changed_.notify_all();
    };
  }

  // Waits until `count` answers have the id `id`. The bound only keeps a
  // runner that lost the request from hanging the suite.
  bool wait_for(const std::string& id, std::size_t count = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return by_id_[id].size() >= count; });
  }

  std::map<std::string, std::vector<shell::Reply>> all() {
    std::lock_guard lock(mutex_);
    return by_id_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<shell::Reply>> by_id_;
};

std::string request(const core::Json& id, std::string_view command, const core::Json& args = core::Json::object()) {
  return core::Json{{"id", id}, {"command", command}, {"args", args}}.dump();
}

class Runner : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    fs::create_directories(tmp_ / "runtime");
    env_.set("XDG_RUNTIME_DIR", (tmp_ / "runtime").c_str());
  }
};

TEST_F(Runner, MalformedRequestsAreAnsweredAtOnceWithTheReason) {
  start();
  shell::CommandRunner runner(*app_, nullptr);
  const std::string invalid = "invalid request: `command` must be a string and `args` must be given";
  struct Case {
    const char* request;
    const char* id;  // the compact id the answer carries, "-" for none
    std::string text;
  } cases[] = {
      {"[1, 2]", "-", "a request must be a JSON object, found array"},
      {"null", "-", "a request must be a JSON object, found null"},
      {R"("get_projects")", "-", "a request must be a JSON object, found string"},
      {R"({"id": 1, "args": {}})", "1", invalid},
      {R"({"id": "two", "command": 42, "args": {}})", R"("two")", invalid},
      {R"({"id": null, "command": "get_projects"})", "null", invalid},
      {R"({"command": "get_projects"})", "-", invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    std::optional<shell::Answer> answered;
    runner.submit(c.request, [&](shell::Answer answer) { answered = std::move(answer); });
    ASSERT_TRUE(answered) << "a malformed request is answered before submit returns";
    EXPECT_EQ(answered->id ? answered->id->dump() : "-", c.id);
    EXPECT_THAT(answered->reply, FailsWith(c.text));
  }
  // A text the reader refuses is answered with the reader's own text.
  std::optional<shell::Answer> broken;
  runner.submit(R"({"id": 1, "command": )", [&](shell::Answer answer) { broken = std::move(answer); });
  ASSERT_TRUE(broken);
  EXPECT_FALSE(broken->id);
  EXPECT_THAT(broken->reply, FailsWith(testing::Not(testing::IsEmpty())));
}

// A one-way page channel (WebView2) gets every answer of a request with an
// id as a reply message of that id: values, refusals, an unknown command and
// a malformed request alike; an answer without an id has nowhere to go.
TEST_F(Runner, EveryAnswerWithAnIdBecomesAReplyMessageOfThatId) {
  start();
  shell::CommandRunner runner(*app_, nullptr);
  Answers answers;
  runner.submit(request(1, "launcher_version"), answers.sink());
  runner.submit(request("two", "no_such_command"), answers.sink());
  runner.submit(request(3, "set_concurrency", {{"value", 99}}), answers.sink());
  runner.submit(R"({"id": 4, "args": {}})", answers.sink());
  runner.submit(R"({"command": "launcher_version", "args": {}})", answers.sink());
  for (const char* id : {"1", R"("two")", "3", "4", "-"}) ASSERT_TRUE(answers.wait_for(id)) << id;
  auto all = answers.all();
  const auto message = [&](const std::string& id, std::optional<core::Json> as_id) {
    return shell::reply_message(shell::Answer{std::move(as_id), all[id].front()});
  };
  EXPECT_EQ(message("1", 1),
            R"({"kind":"reply","id":1,"value":)" + core::Json(shell::default_config().launcher_version).dump() + "}");
  const auto unknown = core::parse_json(message(R"("two")", "two").value_or(""));
  ASSERT_THAT(unknown, IsOk());
  EXPECT_EQ((*unknown)["id"], "two");
  EXPECT_FALSE(unknown->contains("value"));
  EXPECT_FALSE((*unknown)["error"].get<std::string>().empty());
  const auto refused = core::parse_json(message("3", 3).value_or(""));
  ASSERT_THAT(refused, IsOk());
  EXPECT_EQ(*refused, (core::Json{{"kind", "reply"}, {"id", 3}, {"error", all["3"].front().error()}}));
  EXPECT_EQ(
      message("4", 4),
      R"({"kind":"reply","id":4,"error":"invalid request: `command` must be a string and `args` must be given"})");
  EXPECT_EQ(message("-", std::nullopt), std::nullopt);

  // An error text that is no UTF-8 still makes a readable message.
  const auto odd = shell::reply_message(shell::Answer{core::Json(5), core::fail(std::string("bad \xFF byte"))});
  ASSERT_TRUE(odd);
  EXPECT_THAT(core::parse_json(*odd), IsOk());

  // Events keep their record's member order.
  core::OrderedJson payload = core::OrderedJson::object();
  payload["stage"] = "checking";
  payload["file"] = "System/L2.exe";
  EXPECT_EQ(shell::event_message("update-progress", payload),
            R"({"kind":"event","name":"update-progress","payload":{"stage":"checking","file":"System/L2.exe"}})");
}

TEST_F(Runner, ManyRequestsFromSeveralThreadsAreEachAnsweredOnce) {
  start();
  Answers answers;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 75;
  {
    shell::CommandRunner runner(*app_, nullptr);
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          const int id = t * kPerThread + i;
          switch (id % 5) {
            case 0:
              runner.submit(request(id, "get_projects"), answers.sink());
              break;
            case 1:
              runner.submit(request(id, "launcher_version"), answers.sink());
              break;
            case 2:
              runner.submit(request(id, "check_launcher_update"), answers.sink());
              break;
            case 3:
              runner.submit(request(id, "set_concurrency", {{"value", 1 + id % 16}}), answers.sink());
              break;
            case 4:
              runner.submit(core::Json{{"id", id}, {"args", nullptr}}.dump(), answers.sink());
              break;
          }
        }
      });
    }
    for (auto& sender : senders) sender.join();
    runner.wait_idle();
  }

  const auto all = answers.all();
  ASSERT_EQ(all.size(), std::size_t{kThreads * kPerThread});
  for (int id = 0; id < kThreads * kPerThread; ++id) {
    SCOPED_TRACE(id);
    const auto it = all.find(std::to_string(id));
    ASSERT_NE(it, all.end());
    ASSERT_EQ(it->second.size(), 1u);
    const shell::Reply& reply = it->second[0];
    switch (id % 5) {
      case 0:
        EXPECT_THAT(reply, IsOk());
        EXPECT_EQ(reply.value_or(nullptr), settings::projects_json());
        break;
      case 1:
        EXPECT_EQ(reply.value_or(nullptr), core::Json(config_.launcher_version));
        break;
      case 2:
        EXPECT_THAT(reply, FailsWith("Ismeretlen launcherparancs."));
        break;
      case 3:
        EXPECT_EQ(reply.value_or(nullptr), core::Json(true));
        break;
      case 4:
        EXPECT_THAT(reply, FailsWith(testing::StartsWith("invalid request")));
        break;
    }
  }
  // The settings changes were made one at a time: the file holds one of them.
  auto saved = settings::load_settings_file(settings_file());
  ASSERT_THAT(saved, IsOk());
  EXPECT_THAT(saved->concurrency, testing::AllOf(testing::Ge(1), testing::Le(16)));
}

// The folder dialog stays open until the test closes it.
class HeldDialog : public settings::FolderDialog {
 public:
  core::Result<std::optional<fs::path>> choose_folder(const std::string&, const std::optional<fs::path>&) override {
    {
      std::lock_guard lock(mutex_);
      ++open_;
      changed_.notify_all();
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return closed_; });
    return std::optional<fs::path>();  // cancelled
  }
  bool wait_open(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return open_ >= count; });
  }
  void close_all() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int open_ = 0;
  bool closed_ = false;
};

TEST_F(Runner, CommandsThatBlockHoldBackNoOtherRequest) {
  start();
  HeldDialog dialog;
  app_->folder_dialog = &dialog;
  Answers answers;
  shell::CommandRunner runner(*app_, nullptr);
  // Closed before the runner waits for its commands, also when an assertion fails.
  struct CloseDialogs {
    HeldDialog& dialog;
    ~CloseDialogs() { dialog.close_all(); }
  } close_dialogs{dialog};

  // More dialogs open at once than this machine has processors.
  const int dialogs = static_cast<int>(std::max(4u, 2 * std::thread::hardware_concurrency()));
  for (int i = 0; i < dialogs; ++i) runner.submit(request("dialog", "pick_install_dir"), answers.sink());
  ASSERT_TRUE(dialog.wait_open(dialogs)) << "every dialog command runs at once";

  runner.submit(request("projects", "get_projects"), answers.sink());
  ASSERT_TRUE(answers.wait_for(R"("projects")"));
  EXPECT_EQ(answers.all().count(R"("dialog")"), 0u);

  dialog.close_all();
  runner.wait_idle();
  auto all = answers.all();
  const auto& picked = all[R"("dialog")"];
  ASSERT_EQ(picked.size(), static_cast<std::size_t>(dialogs));
  for (const auto& reply : picked) EXPECT_EQ(reply.value_or("error"), core::Json(nullptr));
}

TEST_F(Runner, JobEventsReachTheSinkWhileOtherRequestsAreAnswered) {
  config_.release_origin = "https://127.0.0.1:1";  // nothing listens: the job fails at once
  start();
  std::mutex mutex;
  std::vector<core::OrderedJson> events;
  Answers answers;
  {
    shell::CommandRunner runner(*app_, [&](std::string_view name, const core::OrderedJson& payload) {
      EXPECT_EQ(name, "update-progress");
      std::lock_guard lock(mutex);
      events.push_back(payload);
    });
    const fs::path client = tmp_ / "games" / "HighFive";
    fs::create_directories(client);
    runner.submit(request("folder", "set_install_dir", {{"path", core::utf8_from_path(client)}}), answers.sink());
    ASSERT_TRUE(answers.wait_for(R"("folder")"));

    runner.submit(request("job", "check_update", {{"force", true}}), answers.sink());
    std::thread poller([&] {
      for (int i = 0; i < 100; ++i) {
        runner.submit(request(i, i % 2 == 0 ? "get_update_status" : "get_ui_config"), answers.sink());
      }
    });
    poller.join();
    runner.wait_idle();
  }

  auto all = answers.all();
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(all[std::to_string(i)].size(), 1u);
    EXPECT_THAT(all[std::to_string(i)][0], IsOk());
  }
  ASSERT_EQ(all[R"("job")"].size(), 1u);
  const shell::Reply& job = all[R"("job")"][0];
  ASSERT_FALSE(job) << "nothing listens at the release origin";
  std::lock_guard lock(mutex);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["stage"], "error");
  EXPECT_EQ(events.back()["message"], job.error());
}

}  // namespace
