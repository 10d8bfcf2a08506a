# The WebView2 SDK of the Windows window, restored by scripts/setup-windows.sh
# from its NuGet package at the pinned version: the header, and the loader DLL
# that ships beside each program that opens a web view.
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

# kestrova_copy_webview2_loader(<target>): puts the loader DLL beside the
# target's executable after each build.
function(kestrova_copy_webview2_loader target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${KESTROVA_WEBVIEW2_LOADER}" "$<TARGET_FILE_DIR:${target}>"
    VERBATIM)
endfunction()
