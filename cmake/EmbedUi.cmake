# kestrova_join_ui(<out_var> <folder>): a build step that joins the script
# modules named in <folder>/modules.txt into one app.js (cmake/join_ui.cmake);
# sets <out_var> to the joined file. It runs again when the list, a module or
# the join script changes; a change of the list also configures again, so
# that a new module becomes a dependency.
function(kestrova_join_ui out_var folder)
  set(list_file "${folder}/modules.txt")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${list_file}")
  file(STRINGS "${list_file}" entries ENCODING UTF-8)
  set(modules "")
  foreach(entry IN LISTS entries)
    string(STRIP "${entry}" entry)
    if(NOT entry STREQUAL "" AND NOT entry MATCHES "^#")
      list(APPEND modules "${folder}/${entry}")
    endif()
  endforeach()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded/ui/app.js")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DLIST=${list_file} -DOUTPUT=${out} -P "${PROJECT_SOURCE_DIR}/cmake/join_ui.cmake"
    DEPENDS "${list_file}" ${modules} "${PROJECT_SOURCE_DIR}/cmake/join_ui.cmake"
    COMMENT "Joining the page's script modules into app.js"
    VERBATIM)
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

# kestrova_embed_ui(<target> <folder>): compiles the page folder into
# <target> and a table that shell::find_ui_file looks them up in: every file
# except the script modules and their list, and in their place the joined
# app.js.
function(kestrova_embed_ui target folder)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE "${folder}" "${folder}/*")
  list(FILTER files EXCLUDE REGEX "^modules/|^modules\\.txt$|^app\\.js$")
  list(APPEND files "app.js")
  list(SORT files)
  kestrova_join_ui(joined "${folder}")
  set(declarations "")
  set(rows "")
  set(index 0)
  foreach(relative IN LISTS files)
    set(symbol "ui_file_${index}")
    set(source "${folder}/${relative}")
    if(relative STREQUAL "app.js")
      set(source "${joined}")
    endif()
    kestrova_embed(${target} ${symbol} "${source}")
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
