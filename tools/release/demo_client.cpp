// `demo-client` and `bundle-json`: the demo client of tools/demo_client and
// its local test bundle list, for tests and demos.
#include <filesystem>
#include <iostream>
#include <string>

#include "commands.hpp"
#include "core/encoding.hpp"
#include "core/utf8_path.hpp"
#include "demo_client/demo_client.hpp"
#include "platform/files.hpp"
#include "release_files.hpp"
#include "release_record.hpp"

namespace release_tool {

namespace fs = std::filesystem;

int run_demo_client(const Arguments& args) {
  const fs::path folder = args.path("out");
  const std::string fake_client_path = args.find("fake-client").value_or(KESTROVA_FAKE_CLIENT_PATH);
  auto fake_client = platform::read_file(fake_client_path, kMaxLauncherSize);
  if (!fake_client) return report_error("cannot read the fake client " + fake_client_path + ": " + fake_client.error());
  auto bytes = demo_client::write_demo_client(folder, *fake_client);
  if (!bytes) return report_error(bytes.error());
  std::cout << "wrote the demo client (" << demo_client::demo_file_count() << " files, " << *bytes << " bytes) to "
            << core::utf8_from_path(folder) << "\n";
  return kExitOk;
}

int run_bundle_json(const Arguments& args) {
  const fs::path client = args.path("client");
  const fs::path out = args.path("out");
  auto text = demo_client::bundle_list(client);
  if (!text) return report_error(text.error());
  if (out.has_parent_path()) {
    if (auto made = platform::create_directories(out.parent_path()); !made) {
      return report_error("cannot create " + core::utf8_from_path(out.parent_path()) + ": " + made.error());
    }
  }
  if (auto written = write_replace(out, core::as_bytes(*text)); !written) return report_error(written.error());
  std::cout << "wrote the local test bundle list of " << core::utf8_from_path(client) << " to " << core::utf8_from_path(out)
            << "\n";
  return kExitOk;
}

}  // namespace release_tool
