# Script mode: joins the page's script modules into the one classic script
# that the window serves.
#   LIST    the ordered module list: one path a line, relative to the list's
#           folder; empty lines and lines starting with '#' are skipped
#   OUTPUT  the joined script
#   ONLY    optional ;-list of module names (file names without ".js"): join
#           only these, still in the list's order (the page's Node tests load
#           a module with the few it needs)
# The result is one function that makes the namespace object, runs each
# module inside a function of its own that receives it, and returns it: in
# the page nothing becomes global, and evaluated as a script (Node's vm) its
# completion value is the namespace. Nothing else is added or changed.
cmake_minimum_required(VERSION 3.20)
if(NOT LIST OR NOT OUTPUT)
  message(FATAL_ERROR "join_ui.cmake needs -DLIST=<module list> -DOUTPUT=<script>")
endif()
get_filename_component(root "${LIST}" DIRECTORY)
file(STRINGS "${LIST}" entries ENCODING UTF-8)
set(joined "// The page's script, joined at build time from the modules in modules.txt; do not edit.\n(function () {\n'use strict';\nvar kestrova = {};\n")
set(taken "")
foreach(entry IN LISTS entries)
  string(STRIP "${entry}" entry)
  if(entry STREQUAL "" OR entry MATCHES "^#")
    continue()
  endif()
  get_filename_component(name "${entry}" NAME_WE)
  if(DEFINED ONLY AND NOT name IN_LIST ONLY)
    continue()
  endif()
  if(NOT EXISTS "${root}/${entry}")
    message(FATAL_ERROR "join_ui.cmake: ${LIST} names ${entry}, which does not exist")
  endif()
  file(READ "${root}/${entry}" text)
  string(APPEND joined "\n// ---- ${entry}\n(function (kestrova) {\n${text}})(kestrova);\n")
  list(APPEND taken "${name}")
endforeach()
foreach(name IN LISTS ONLY)
  if(NOT name IN_LIST taken)
    message(FATAL_ERROR "join_ui.cmake: no module ${name} in ${LIST}")
  endif()
endforeach()
string(APPEND joined "\nreturn kestrova;\n})();\n")
file(WRITE "${OUTPUT}.new" "${joined}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
