#pragma once
// Serves `launcher_command` for a host: the window's page or the head-less
// bridge's lines. Reads each request, runs its command on the task pool and
// hands the answer back through the host's callback. Every request is
// answered exactly once, a malformed one included.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "shell/app_state.hpp"
#include "shell/dispatcher.hpp"
#include "shell/task_pool.hpp"

namespace shell {

// The answer to one request.
struct Answer {
  // The request's "id" member when it had one (any JSON value, null
  // included), so that a caller with several requests in flight can match
  // the answer; the page sends none.
  std::optional<core::Json> id;
  Reply reply;
};

// Receives an answer, on a pool thread or on the thread that submitted a
// malformed request. Must be thread-safe and must not throw.
using AnswerSink = std::function<void(Answer answer)>;

// Commands that may run at once; more wait their turn.
inline constexpr std::size_t kMaxCommandThreads = 64;

// The messages of a host whose page channel is one-way in each direction
// (WebView2's postMessage): an answer goes to the page as
// {"kind":"reply","id":<id>,"value":<value>} or
// {"kind":"reply","id":<id>,"error":<text>}; nullopt for an answer without
// an id, which no caller waits for.
std::optional<std::string> reply_message(const Answer& answer);
// An event as {"kind":"event","name":<name>,"payload":<payload>}, the
// payload's members in their record order; nullopt when it cannot be written.
std::optional<std::string> event_message(std::string_view name, const core::OrderedJson& payload);

class CommandRunner {
 public:
  // Serves commands on `app` (which must outlive the runner). `events`, empty
  // for none, becomes `app.events` here: set once, before any command runs,
  // and never replaced, because job threads call it at any time.
  CommandRunner(AppState& app, EventSink events);
  // Waits until every request in flight is answered.
  ~CommandRunner() = default;
  CommandRunner(const CommandRunner&) = delete;
  CommandRunner& operator=(const CommandRunner&) = delete;

  // Reads `request`, a JSON object {"command": <string>, "args": <any>} with
  // an optional "id" (numbers too large for 64 bits read as floating-point
  // numbers, as the page sends them), and answers it through `answer`. A
  // request that cannot be read is answered at once on this thread with the
  // reader's text, "a request must be a JSON object, found <type>" or
  // "invalid request: `command` must be a string and `args` must be given";
  // any other is answered from a pool thread when its command ends. Never
  // waits for a command; any thread.
  void submit(std::string_view request, AnswerSink answer);

  // Blocks until every request submitted so far has been answered. Not on a
  // pool thread.
  void wait_idle() { pool_.wait_idle(); }

 private:
  AppState& app_;
  TaskPool pool_{kMaxCommandThreads};
};

}  // namespace shell
