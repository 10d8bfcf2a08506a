# The libraries of the Windows build, all static, from the sysroot that
# scripts/setup-windows.sh builds. The targets carry the names the Linux build
# gets from pkg-config, so that the subsystems link them alike.
if(NOT EXISTS "${KESTROVA_WINDOWS_SYSROOT}/.stamp-curl")
  message(FATAL_ERROR "No Windows sysroot in ${KESTROVA_WINDOWS_SYSROOT}: run scripts/setup-windows.sh first.")
endif()

set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR "${KESTROVA_WINDOWS_SYSROOT}")
find_package(OpenSSL 3 REQUIRED)
# What the static libcrypto needs from Windows.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt user32 advapi32)

function(kestrova_static_library target library)
  find_library(kestrova_${library}_path NAMES lib${library}.a REQUIRED NO_DEFAULT_PATH
               PATHS "${KESTROVA_WINDOWS_SYSROOT}/lib")
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${KESTROVA_WINDOWS_SYSROOT}/include"
    INTERFACE_LINK_LIBRARIES "${kestrova_${library}_path};${ARGN}")
endfunction()

kestrova_static_library(PkgConfig::SODIUM sodium)
target_compile_definitions(PkgConfig::SODIUM INTERFACE SODIUM_STATIC)
kestrova_static_library(PkgConfig::CURL curl OpenSSL::SSL OpenSSL::Crypto ws2_32 crypt32 bcrypt wldap32 advapi32 normaliz)
target_compile_definitions(PkgConfig::CURL INTERFACE CURL_STATICLIB)

# cpp-httplib is one header; with OpenSSL for the test and development servers.
foreach(name HTTPLIB RELEASE_HTTPLIB)
  add_library(PkgConfig::${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(PkgConfig::${name} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${KESTROVA_WINDOWS_SYSROOT}/include"
    INTERFACE_COMPILE_DEFINITIONS "CPPHTTPLIB_OPENSSL_SUPPORT"
    INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;ws2_32;crypt32")
endforeach()

# The name a Windows program running under Wine on this build machine gives
# the build machine's file `path` (Wine's drive Z: is the root folder; "/"
# separates as well as "\\" and needs no escaping in a C string).
function(kestrova_wine_path out path)
  set(${out} "Z:${path}" PARENT_SCOPE)
endfunction()
