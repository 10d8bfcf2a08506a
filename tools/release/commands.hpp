#pragma once
// The subcommands of kestrova-release. Each gets its checked arguments, prints
// its result on standard output and its error as one line on standard error,
// and gives the process exit code.

#include <string_view>

#include "arguments.hpp"

namespace release_tool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
// `verify`: the signature holds, but the document breaks the launcher's rules.
inline constexpr int kExitRulesBroken = 2;
inline constexpr int kExitUsage = 64;

// Prints "kestrova-release: <text>" on standard error and gives `code`.
int report_error(std::string_view text, int code = kExitFailure);

int run_keygen(const Arguments& args);
int run_publish_client(const Arguments& args);
int run_resign_client(const Arguments& args);
int run_publish_launcher(const Arguments& args);
int run_verify(const Arguments& args);
int run_serve(const Arguments& args);
int run_demo_client(const Arguments& args);
int run_bundle_json(const Arguments& args);

}  // namespace release_tool
