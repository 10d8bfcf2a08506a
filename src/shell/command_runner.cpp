/*
 * Turns request text into a command run on the pool, and answers and events into message text.
 * submit parses through read_request; a refusal is answered on the spot, while a good request
 * moves into a task that calls dispatch and passes on the reply with the request's id.
 * reply_message and event_message stand outside that path: submit does not call them, so a host
 * that needs the text form does.
 */
#include "shell/command_runner.hpp"

#include <string>
#include <utility>
#include <variant>

namespace shell {
namespace {

struct Request {
  std::optional<core::Json> id;
  std::string command;
  core::Json args;
};

// The request in `text`, or the answer that refuses it (with the id when the
// text was an object that had one).
std::variant<Request, Answer> read_request(std::string_view text) {
  auto parsed = core::parse_json(text, core::IntegerOverflow::as_float);
  if (!parsed) return Answer{std::nullopt, core::fail(parsed.error())};
  if (!parsed->is_object()) {
    return Answer{std::nullopt, core::fail("a request must be a JSON object, found " + core::json_type_name(*parsed))};
  }
  Request request;
  // Taken out before the other checks, so that a refusal below still carries the id.
  if (auto id = parsed->find("id"); id != parsed->end()) request.id = std::move(*id);
  auto command = parsed->find("command");
  auto args = parsed->find("args");
  // `args` only has to be present; null or any other type passes and is left to the command.
  if (command == parsed->end() || !command->is_string() || args == parsed->end()) {
    return Answer{std::move(request.id),
                  core::fail("invalid request: `command` must be a string and `args` must be given")};
  }
  request.command = std::move(command->get_ref<std::string&>());
  request.args = std::move(*args);
  return request;
}

// Compact JSON text; bytes that are not UTF-8 (an error text may carry a
// system's message or a path) become U+FFFD instead of failing.
std::string as_text(const core::Json& value) {
  return value.dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

}  // namespace

std::optional<std::string> reply_message(const Answer& answer) {
  if (!answer.id) return std::nullopt;
  const std::string head = R"({"kind":"reply","id":)" + as_text(*answer.id);
  if (!answer.reply) return head + R"(,"error":)" + as_text(core::Json(answer.reply.error())) + "}";
  // A value that cannot be written becomes an error reply, so the caller waiting on this id still
  // gets an answer.
  auto value = core::dump_compact(*answer.reply);
  if (!value) return head + R"(,"error":)" + as_text(core::Json(value.error())) + "}";
  return head + R"(,"value":)" + *value + "}";
}

std::optional<std::string> event_message(std::string_view name, const core::OrderedJson& payload) {
  auto text = core::dump_compact(payload);
  if (!text) return std::nullopt;
  return R"({"kind":"event","name":)" + as_text(core::Json(std::string(name))) + R"(,"payload":)" + *text + "}";
}

CommandRunner::CommandRunner(AppState& app, EventSink events) : app_(app) { app_.events = std::move(events); }

void CommandRunner::submit(std::string_view text, AnswerSink answer) {
  auto read = read_request(text);
  if (auto* refused = std::get_if<Answer>(&read)) {
    answer(std::move(*refused));
    return;
  }
  // The request owns its strings, so the buffer behind `text` may go once submit returns. The
  // lambda is mutable because it moves the id out after dispatch has ended.
  pool_.post([this, request = std::get<Request>(std::move(read)), answer = std::move(answer)]() mutable {
    Reply reply = dispatch(app_, request.command, request.args);
    answer(Answer{std::move(request.id), std::move(reply)});
  });
}

}  // namespace shell
