// Windows: the WebView2 loader that travels inside the executable, written
// out by its digest under the per-user data folder and loaded from there.
#include <cstddef>
#include <span>
#include <string_view>

#include "core/utf8_path.hpp"
#include "self_update/launcher_files.hpp"
#include "shell/desktop_win.hpp"

namespace embedded {
// Made by kestrova_embed_webview2_loader (cmake/WebView2.cmake) for each
// executable that opens the window.
extern const unsigned char webview2_loader[];
extern const std::size_t webview2_loader_size;
extern const char webview2_loader_sha256[];
}  // namespace embedded

namespace shell::win {

core::Result<WebView2Loader> load_webview2() {
  // Only the digest the build recorded names the folder, and only a file
  // with that digest is loaded: a loader put beside the downloaded
  // executable, or a changed copy in the data folder, never runs.
  auto data = self_update::launcher_data_dir();
  if (!data) return core::fail("a WebView2 betöltője nem írható ki: " + data.error() + ". Telepítsd újra a launchert.");
  const std::span<const std::uint8_t> bytes(embedded::webview2_loader, embedded::webview2_loader_size);
  auto file = self_update::place_by_digest(*data / "WebView2Loader", core::utf8_from_path(kWebView2LoaderName), bytes,
                                           std::string_view(embedded::webview2_loader_sha256));
  if (!file) {
    return core::fail("a WebView2 betöltője nem írható ki (" + core::utf8_from_path(*data / "WebView2Loader") +
                      "): " + file.error() + ". Telepítsd újra a launchert.");
  }
  return load_webview2_file(*file);
}

}  // namespace shell::win
