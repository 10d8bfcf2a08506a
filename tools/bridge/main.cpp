// kestrova-bridge: a head-less driver of the launcher's command dispatcher.
// It builds the same application state as the window's setup step, then reads
// one request per line from standard input,
//   {"id": <optional, any JSON>, "command": "<name>", "args": <any JSON>}
// runs each as it arrives (concurrently, so a long job can be paused,
// cancelled and polled from later lines) and writes one line per request when
// it completes: {"id": ..., "ok": <value>} or {"id": ..., "error": "<text>"}.
// With --events every update-progress event is written as
//   {"event": "update-progress", "payload": <record>}.
// At the end of the input it waits for the requests in flight and exits 0.
#include <algorithm>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "core/command_line.hpp"
#include "core/json.hpp"
#include "platform/process.hpp"
#include "shell/app_state.hpp"
#include "shell/command_runner.hpp"
#include "shell/default_config.hpp"

namespace {

// Writes whole lines; replies from several threads never interleave.
class LineWriter {
 public:
  template <class J>
  void write(const J& value) {
    // A reply may carry text that is not valid UTF-8 (a reader error quoting
    // the bad bytes, a path from the disk); such bytes are replaced rather
    // than losing the whole line.
    std::string line;
    try {
      line = value.dump(-1, ' ', false, J::error_handler_t::replace);
    } catch (const std::exception& ex) {
      line = core::Json{{"error", std::string("reply could not be written: ") + ex.what()}}.dump();
    }
    std::lock_guard lock(mutex_);
    std::cout << line << '\n' << std::flush;
  }

 private:
  std::mutex mutex_;
};

bool is_blank(const std::string& line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// {"ok": value} or {"error": text}, with the request's id when it had one.
core::Json reply_line(shell::Answer answer) {
  core::Json line =
      answer.reply ? core::Json{{"ok", std::move(*answer.reply)}} : core::Json{{"error", answer.reply.error()}};
  if (answer.id) line["id"] = std::move(*answer.id);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  platform::use_binary_standard_streams();
  const std::vector<std::string> args = platform::program_arguments(argc, argv);
  const bool events = std::find(args.begin(), args.end(), "--events") != args.end();

  auto app = shell::setup_app({shell::default_config(), args, nullptr});
  if (!app) {
    std::cerr << shell::start_failure_line(app.error()) << '\n';
    return core::command_line::kExitStartFailed;
  }

  LineWriter out;
  shell::EventSink sink;
  if (events) {
    sink = [&out](std::string_view name, const core::OrderedJson& payload) {
      core::OrderedJson line = core::OrderedJson::object();
      line["event"] = name;
      line["payload"] = payload;
      out.write(line);
    };
  }
  // Declared after `out`: it is gone only after every request was answered.
  shell::CommandRunner runner(**app, std::move(sink));

  std::string line;
  while (std::getline(std::cin, line)) {
    if (is_blank(line)) continue;
    runner.submit(line, [&out](shell::Answer answer) { out.write(reply_line(std::move(answer))); });
  }
  runner.wait_idle();
  return 0;
}
