# kestrova_embed_ui(<target> <folder>): compiles every file of the page
# folder into <target> and a table that shell::find_ui_file looks them up in.
function(kestrova_embed_ui target folder)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE "${folder}" "${folder}/*")
  list(SORT files)
  set(declarations "")
  set(rows "")
  set(index 0)
  foreach(relative IN LISTS files)
    set(symbol "ui_file_${index}")
    kestrova_embed(${target} ${symbol} "${folder}/${relative}")
    get_filename_component(extension "${relative}" LAST_EXT)
    string(TOLOWER "${extension}" extension)
    set(type "application/octet-stream")
    if(extension STREQUAL ".html")
      set(type "text/html")
    elseif(extension STREQUAL ".js")
      set(type "text/javascript")
    elseif(extension STREQUAL ".css")
      set(type "text/css")
    elseif(extension STREQUAL ".svg")
      set(type "image/svg+xml")
    elseif(extension STREQUAL ".png")
      set(type "image/png")
    elseif(extension STREQUAL ".json")
      set(type "application/json")
    endif()
    string(APPEND declarations "extern const unsigned char ${symbol}[];\nextern const std::size_t ${symbol}_size;\n")
    string(APPEND rows "    {\"/${relative}\", embedded::${symbol}, embedded::${symbol}_size, \"${type}\"},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded/ui_files.cpp")
  file(CONFIGURE OUTPUT "${out}" CONTENT "// Generated from the page folder; do not edit.
#include <cstddef>
#include <string_view>

#include \"shell/embedded_ui.hpp\"

namespace embedded {
@declarations@}  // namespace embedded

namespace shell {
namespace {
const EmbeddedFile kFiles[] = {
@rows@};
}  // namespace

const EmbeddedFile* find_ui_file(std::string_view path) {
  for (const auto& file : kFiles) {
    if (path == file.path) return &file;
  }
  return nullptr;
}

}  // namespace shell
" @ONLY)
  target_sources(${target} PRIVATE "${out}")
endfunction()
