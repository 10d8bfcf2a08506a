# The WebView2 SDK of the Windows window, restored by scripts/setup-windows.sh
# from its NuGet package at the pinned version: the header, and the loader DLL
# that each program opening a web view carries inside it.
file(READ "${PROJECT_SOURCE_DIR}/cmake/webview2-version.txt" KESTROVA_WEBVIEW2_VERSION)
string(STRIP "${KESTROVA_WEBVIEW2_VERSION}" KESTROVA_WEBVIEW2_VERSION)
set(KESTROVA_WEBVIEW2_SDK "${CMAKE_BINARY_DIR}/webview2-sdk/microsoft.web.webview2/${KESTROVA_WEBVIEW2_VERSION}"
    CACHE PATH "The unpacked Microsoft.Web.WebView2 package (its build/native folder holds the SDK)")
set(KESTROVA_WEBVIEW2_LOADER "${KESTROVA_WEBVIEW2_SDK}/build/native/x64/WebView2Loader.dll")
if(NOT EXISTS "${KESTROVA_WEBVIEW2_SDK}/build/native/include/WebView2.h" OR NOT EXISTS "${KESTROVA_WEBVIEW2_LOADER}")
  message(FATAL_ERROR "No WebView2 SDK ${KESTROVA_WEBVIEW2_VERSION} in ${KESTROVA_WEBVIEW2_SDK}: "
                      "run scripts/setup-windows.sh first.")
endif()

# The SDK's header compiles with mingw-w64 once its include of "EventToken.h"
# finds that header, which mingw-w64 names in lower case.
set(shim "${CMAKE_BINARY_DIR}/webview2-shim")
file(WRITE "${shim}/EventToken.h.in" "#pragma once\n#include <eventtoken.h>\n")
configure_file("${shim}/EventToken.h.in" "${shim}/EventToken.h" COPYONLY)
add_library(kestrova_webview2_sdk INTERFACE)
target_include_directories(kestrova_webview2_sdk SYSTEM INTERFACE "${KESTROVA_WEBVIEW2_SDK}/build/native/include"
                                                                  "${shim}")
target_link_libraries(kestrova_webview2_sdk INTERFACE ole32 oleaut32 shlwapi shell32 uuid user32 gdi32)

# kestrova_embed_webview2_loader(<target> <dll>): compiles <dll> into the
# executable <target> as the loader its window writes out and loads
# (src/shell/webview2_loader_win.cpp), with the SHA-256 of the file taken
# when it is embedded. A player downloads one file; nothing beside it is
# loaded. A test build may embed another loader the same way.
function(kestrova_embed_webview2_loader target dll)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded/${target}-webview2-loader.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${dll} -DOUTPUT=${out} -DSYMBOL=webview2_loader -DNAME=WebView2Loader.dll
            -DDIGEST=ON -P "${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake"
    DEPENDS "${dll}" "${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake"
    COMMENT "Embedding the WebView2 loader into ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
