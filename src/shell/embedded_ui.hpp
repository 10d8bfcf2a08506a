#pragma once
// The page's files, compiled into the executable: nothing of the page is
// read from disk at run time.

#include <cstddef>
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

}  // namespace shell
