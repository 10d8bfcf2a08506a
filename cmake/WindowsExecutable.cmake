# What makes a launcher build a Windows program a player can trust: the GUI
# subsystem (no console window), its resources (manifest, version block, icon),
# the WebView2 loader inside the file, and no DLL taken from beside it.

# Imports Windows always takes from System32 (the KnownDLLs of Windows 10 and
# 11, HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs, plus
# ntdll and kernelbase). Every other DLL would be looked up in the
# executable's own folder first (the Downloads folder of a fresh download), so
# the launcher imports those only through delay-load stubs, resolved after
# main has limited the search to System32 (src/platform/dll_search_win.cpp).
set(KESTROVA_KNOWN_DLLS
  advapi32 clbcatq combase comdlg32 coml2 difxapi gdi32 gdiplus imagehlp imm32 kernel32 kernelbase msctf
  msvcrt normaliz nsi ntdll ole32 oleaut32 psapi rpcrt4 sechost setupapi shcore shell32 shlwapi user32
  wldap32 ws2_32)
# The system DLLs the launcher or its static libraries may call that are not
# among them.
set(KESTROVA_DELAY_LOADED_DLLS bcrypt crypt32 version wintrust winhttp secur32 iphlpapi userenv ncrypt dwmapi
  uxtheme comctl32)

# Delay-import libraries, one per DLL above, named like the system's import
# library (libcrypt32.a), so that every "-lcrypt32" of a launcher's link,
# also those that OpenSSL and curl bring, finds the delay-load one first.
# GNU ld has no /DELAYLOAD switch; mingw-w64's dlltool makes such libraries
# from a .def file (--output-delaylib), and libmingwex holds the helper
# (__delayLoadHelper2) that the stubs call. The .def lists each function of
# the system's import library (names with both a code stub and an __imp_
# pointer); data exports cannot be delay-loaded and are left out, so a use of
# one would show up as a normal import in tests/windows_e2e.
set(KESTROVA_DELAY_IMPORT_DIR "${CMAKE_BINARY_DIR}/delay-import")
file(MAKE_DIRECTORY "${KESTROVA_DELAY_IMPORT_DIR}")
foreach(dll IN LISTS KESTROVA_DELAY_LOADED_DLLS)
  execute_process(COMMAND "${CMAKE_C_COMPILER}" -print-file-name=lib${dll}.a
                  OUTPUT_VARIABLE system_library OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${system_library}" OR NOT EXISTS "${system_library}")
    message(FATAL_ERROR "The import library of ${dll}.dll (lib${dll}.a) is not part of this mingw-w64")
  endif()
  set(out "${KESTROVA_DELAY_IMPORT_DIR}/lib${dll}.a")
  if(EXISTS "${out}" AND NOT "${system_library}" IS_NEWER_THAN "${out}")
    continue()
  endif()
  execute_process(COMMAND "${CMAKE_NM}" "${system_library}" OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${CMAKE_NM} could not read ${system_library}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
  set(stubs "")
  set(pointers "")
  foreach(line IN LISTS lines)
    if(line MATCHES " T ([A-Za-z0-9_@?$]+)$")
      list(APPEND stubs "${CMAKE_MATCH_1}")
    elseif(line MATCHES " I __imp_([A-Za-z0-9_@?$]+)$")
      list(APPEND pointers "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(def "LIBRARY ${dll}.dll\nEXPORTS\n")
  foreach(name IN LISTS stubs)
    if(name IN_LIST pointers)
      string(APPEND def "${name}\n")
    endif()
  endforeach()
  file(WRITE "${KESTROVA_DELAY_IMPORT_DIR}/${dll}.def" "${def}")
  execute_process(COMMAND "${CMAKE_DLLTOOL}" --input-def "${KESTROVA_DELAY_IMPORT_DIR}/${dll}.def"
                          --dllname ${dll}.dll --output-delaylib "${out}"
                  RESULT_VARIABLE failed ERROR_VARIABLE error)
  if(failed)
    message(FATAL_ERROR "dlltool could not make the delay-import library of ${dll}.dll: ${error}")
  endif()
endforeach()

# The numbers of a version block: up to three leading numbers of the version
# text ("0.4.5" -> 0,4,5,0; "2026.12-h5" -> 2026,12,0,0), each at most 65535.
function(kestrova_version_numbers out version)
  string(REGEX MATCH "^[0-9]+(\\.[0-9]+)*" leading "${version}")
  string(REPLACE "." ";" parts "${leading}")
  set(numbers "")
  foreach(i RANGE 0 3)
    list(LENGTH parts count)
    set(n 0)
    if(i LESS 3 AND i LESS count)
      list(GET parts ${i} n)
      if(n GREATER 65535)
        set(n 65535)
      endif()
    endif()
    list(APPEND numbers ${n})
  endforeach()
  set(${out} "${numbers}" PARENT_SCOPE)
endfunction()

# kestrova_windows_launcher(<target> <version> <sequence>): a launcher
# executable with the GUI subsystem, its resources for that version and build
# sequence, the delay-load stubs, and the shipped WebView2 loader inside it.
function(kestrova_windows_launcher target version sequence)
  set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE TRUE)
  kestrova_version_numbers(numbers "${version}")
  string(REPLACE ";" "," KESTROVA_RC_VERSION_COMMAS "${numbers}")
  string(REPLACE ";" "." KESTROVA_RC_VERSION_DOTTED "${numbers}")
  set(KESTROVA_RC_TARGET "${target}")
  set(KESTROVA_RC_FILE_VERSION "${version} (${sequence})")
  set(KESTROVA_RC_PRODUCT_VERSION "${version}")
  set(KESTROVA_RC_ICON "${PROJECT_SOURCE_DIR}/src/shell/windows/launcher.ico")
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/resources/${target}")
  set(KESTROVA_RC_MANIFEST "${dir}/launcher.manifest")
  configure_file("${PROJECT_SOURCE_DIR}/src/shell/windows/launcher.manifest" "${KESTROVA_RC_MANIFEST}" @ONLY)
  configure_file("${PROJECT_SOURCE_DIR}/src/shell/windows/launcher.rc.in" "${dir}/launcher.rc" @ONLY)
  target_sources(${target} PRIVATE "${dir}/launcher.rc")
  # windres does not see the files a .rc names: rebuild when they change.
  set_source_files_properties("${dir}/launcher.rc" PROPERTIES
    OBJECT_DEPENDS "${KESTROVA_RC_ICON};${KESTROVA_RC_MANIFEST}")
  target_link_directories(${target} BEFORE PRIVATE "${KESTROVA_DELAY_IMPORT_DIR}")
  if(NOT KESTROVA_HEADLESS)
    kestrova_embed_webview2_loader(${target} "${KESTROVA_WEBVIEW2_LOADER}")
  endif()
endfunction()
