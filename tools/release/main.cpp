// kestrova-release: the publisher's tool. It makes the signing key pair,
// builds and signs client and launcher releases into a folder that any static
// HTTPS server can serve, checks published envelopes the way the launcher
// does, serves a release folder for development, and writes the demo client.
// See docs/operating.md, "Publishing releases".
#include <algorithm>
#include <array>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "arguments.hpp"
#include "commands.hpp"
#include "keys.hpp"
#include "platform/process.hpp"

namespace release_tool {
namespace {

struct Command {
  std::string_view name;
  std::string_view synopsis;
  ArgumentRules rules;
  int (*run)(const Arguments&);
};

constexpr std::array<std::string_view, 1> kOut = {"out"};
constexpr std::array<std::string_view, 4> kPublishClient = {"key", "version", "source", "out"};
// Files of 16 MiB or more get a chunk index unless this is given.
constexpr std::array<std::string_view, 1> kPublishClientFlags = {"no-chunk-index"};
// The manifest's sequence and expiry (docs/operating.md).
constexpr std::array<std::string_view, 2> kClientFreshness = {"sequence", "expires"};
constexpr std::array<std::string_view, 2> kResignClient = {"key", "out"};
constexpr std::array<std::string_view, 3> kPublishLauncher = {"key", "exe", "out"};
// Version and sequence are taken from the executable's build info; when
// given, they must agree with it. The signing options sign a Windows
// launcher before it is published.
constexpr std::array<std::string_view, 6> kPublishLauncherOptions = {
    "version", "sequence", "sign-cert", "sign-key", "sign-pass-file", "timestamp-url"};
constexpr std::array<std::string_view, 1> kPublicKey = {"public-key"};
constexpr std::array<std::string_view, 3> kServe = {"port", "cert", "key"};
constexpr std::array<std::string_view, 1> kServeOptions = {"access-log"};
constexpr std::array<std::string_view, 1> kFakeClient = {"fake-client"};
constexpr std::array<std::string_view, 2> kBundle = {"client", "out"};

const std::array<Command, 8> kCommands = {{
    {"keygen", "keygen --out DIR", {kOut, {}, 0}, run_keygen},
    {"publish-client",
     "publish-client --key SECRET --version V --source CLIENT_DIR --out ROOT [--sequence N] [--expires TIME] "
     "[--no-chunk-index]",
     {kPublishClient, kClientFreshness, 0, kPublishClientFlags},
     run_publish_client},
    {"resign-client", "resign-client --key SECRET --out ROOT [--sequence N] [--expires TIME]",
     {kResignClient, kClientFreshness, 0},
     run_resign_client},
    {"publish-launcher",
     "publish-launcher --key SECRET --exe FILE --out ROOT [--version V] [--sequence N] "
     "[--sign-cert CERT --sign-key KEY [--sign-pass-file FILE] [--timestamp-url URL]]",
     {kPublishLauncher, kPublishLauncherOptions, 0},
     run_publish_launcher},
    {"verify", "verify --public-key HEX ENVELOPE_FILE", {kPublicKey, {}, 1}, run_verify},
    {"serve", "serve ROOT --port P --cert CERT_PEM --key KEY_PEM [--access-log FILE]", {kServe, kServeOptions, 1},
     run_serve},
    {"demo-client", "demo-client --out DIR [--fake-client PATH]", {kOut, kFakeClient, 0}, run_demo_client},
    {"bundle-json", "bundle-json --client DIR --out FILE", {kBundle, {}, 0}, run_bundle_json},
}};

void print_usage(std::ostream& out) {
  out << "usage:\n";
  for (const Command& command : kCommands) out << "  kestrova-release " << command.synopsis << "\n";
}

}  // namespace

int report_error(std::string_view text, int code) {
  std::cerr << "kestrova-release: " << text << std::endl;
  return code;
}

}  // namespace release_tool

int main(int argc, char** argv) {
  using namespace release_tool;
  platform::use_binary_standard_streams();
  const std::vector<std::string> words = platform::program_arguments(argc, argv);
  if (words.empty()) {
    print_usage(std::cerr);
    return kExitUsage;
  }
  if (words[0] == "--help" || words[0] == "-h" || words[0] == "help") {
    print_usage(std::cout);
    return kExitOk;
  }
  for (const Command& command : kCommands) {
    if (words[0] != command.name) continue;
    auto args = Arguments::parse(std::span(words).subspan(1), command.rules);
    if (!args) {
      report_error(args.error() + "; usage: kestrova-release " + std::string(command.synopsis), kExitUsage);
      return kExitUsage;
    }
    if (auto ready = init_crypto(); !ready) return report_error(ready.error());
    return command.run(*args);
  }
  report_error("unknown command \"" + words[0] + "\"", kExitUsage);
  print_usage(std::cerr);
  return kExitUsage;
}
