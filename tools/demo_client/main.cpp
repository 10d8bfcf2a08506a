// kestrova-demo-client: writes the demo client and its local test bundle
// list, for the launcher's build (which embeds the list).
//
//   kestrova-demo-client --fake-client FILE --out DIR --bundle FILE
#include <iostream>
#include <map>
#include <string>

#include "core/encoding.hpp"
#include "core/utf8_path.hpp"
#include "demo_client/demo_client.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace {

int fail_with(const std::string& text) {
  std::cerr << "kestrova-demo-client: " << text << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = platform::program_arguments(argc, argv);
  std::map<std::string, std::string> options;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) options[args[i]] = args[i + 1];
  if (args.size() != 6 || options.size() != 3 || !options.contains("--fake-client") || !options.contains("--out") ||
      !options.contains("--bundle")) {
    return fail_with("usage: kestrova-demo-client --fake-client FILE --out DIR --bundle FILE");
  }
  const auto fake_client_path = core::path_from_utf8(options["--fake-client"]);
  // The stand-in game program is a small executable.
  auto fake_client = platform::read_file(fake_client_path, 64ULL << 20);
  if (!fake_client) return fail_with("cannot read " + options["--fake-client"] + ": " + fake_client.error());
  const auto folder = core::path_from_utf8(options["--out"]);
  auto written = demo_client::write_demo_client(folder, *fake_client);
  if (!written) return fail_with(written.error());
  auto list = demo_client::bundle_list(folder);
  if (!list) return fail_with(list.error());
  const auto bundle = core::path_from_utf8(options["--bundle"]);
  if (bundle.has_parent_path()) {
    if (auto made = platform::create_directories(bundle.parent_path()); !made) return fail_with(made.error());
  }
  if (auto saved = platform::write_file_flushed(bundle, core::as_bytes(*list)); !saved) {
    return fail_with("cannot write " + options["--bundle"] + ": " + saved.error());
  }
  return 0;
}
