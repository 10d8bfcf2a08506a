#pragma once
// The page's files, compiled into the executable: nothing of the page is
// read from disk at run time.

#include <cstddef>
#include <string>
#include <string_view>

namespace shell {

struct EmbeddedFile {
  const char* path;  // "/index.html", "/images/logo.svg"
  const unsigned char* data;
  std::size_t size;
  const char* content_type;
};

// The file at `path` ("/index.html"), or nullptr.
const EmbeddedFile* find_ui_file(std::string_view path);

// The Content-Security-Policy of every HTML response: the page loads nothing
// from the network and reaches the native side only through the host's
// message channel, which is no connection. `asset_source` is where the window
// host serves the page's files from ("kestrova:").
inline std::string content_security_policy(std::string_view asset_source) {
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' " +
         std::string(asset_source) + "; connect-src 'none'; object-src 'none'; base-uri 'self'; form-action 'none'";
}

}  // namespace shell
