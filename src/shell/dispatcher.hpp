#pragma once
// The one command of the page, `launcher_command`: a name and an argument
// value in, a JSON value or an error text out.

#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "shell/app_state.hpp"

namespace shell {

// A reply: the value the page's promise resolves with, or the text it rejects with.
using Reply = core::Result<core::Json>;

// Runs one command and answers it; never throws. Blocks for as long as the
// command's work takes (a job, a dialog), so call it on a worker thread, never
// on the window's thread. Several calls may run at once.
Reply dispatch(AppState& app, std::string_view command, const core::Json& args);

// The answer of a catalogue command that has no native implementation.
std::string planned_command_text(std::string_view command);

}  // namespace shell
