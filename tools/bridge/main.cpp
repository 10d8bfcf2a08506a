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
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "shell/app_state.hpp"
#include "shell/default_config.hpp"
#include "shell/dispatcher.hpp"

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

// Counts requests in flight so the end of input can wait for them.
class InFlight {
 public:
  void begin() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void end() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) idle_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int count_ = 0;
};

bool is_blank(const std::string& line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

core::Json with_id(core::Json reply, const core::Json* id) {
  if (id != nullptr) reply["id"] = *id;
  return reply;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool events = std::find(args.begin(), args.end(), "--events") != args.end();

  auto app = shell::setup_app({shell::default_config(), args, nullptr});
  if (!app) {
    std::cerr << shell::start_failure_line(app.error()) << '\n';
    return shell::kStartFailureExitCode;
  }
  shell::AppState& state = **app;

  LineWriter out;
  InFlight in_flight;
  if (events) {
    state.events = [&out](std::string_view name, const core::OrderedJson& payload) {
      core::OrderedJson line = core::OrderedJson::object();
      line["event"] = name;
      line["payload"] = payload;
      out.write(line);
    };
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    if (is_blank(line)) continue;
    // Numbers from a caller are read like a page's numbers: a huge integer
    // reaches the command, which refuses it with its own text.
    auto request = core::parse_json(line, core::IntegerOverflow::as_float);
    if (!request) {
      out.write(core::Json{{"error", request.error()}});
      continue;
    }
    if (!request->is_object()) {
      out.write(core::Json{{"error", "a request must be a JSON object, found " + core::json_type_name(*request)}});
      continue;
    }
    const core::Json* id = request->contains("id") ? &(*request)["id"] : nullptr;
    auto command = request->find("command");
    auto command_args = request->find("args");
    if (command == request->end() || !command->is_string() || command_args == request->end()) {
      out.write(with_id(core::Json{{"error", "invalid request: `command` must be a string and `args` must be given"}}, id));
      continue;
    }
    in_flight.begin();
    std::thread([&state, &out, &in_flight, captured = std::move(*request)]() mutable {
      {
        core::Json request = std::move(captured);
        const core::Json* id = request.contains("id") ? &request["id"] : nullptr;
        shell::Reply reply =
            shell::dispatch(state, request["command"].get_ref<const std::string&>(), request["args"]);
        out.write(with_id(reply ? core::Json{{"ok", std::move(*reply)}} : core::Json{{"error", reply.error()}}, id));
      }
      // Last: once the count drops, main may return and take `out` with it.
      in_flight.end();
    }).detach();
  }
  in_flight.wait_idle();
  return 0;
}
