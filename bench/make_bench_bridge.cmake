# Run with cmake -P at build time. Makes, in OUT_DIR:
#   bridge-keys/   a publisher key pair for the benchmark (kestrova-release keygen)
#   bridge-tls/    a self-signed certificate for 127.0.0.1 and its key (EC P-256)
# and writes HEADER from TEMPLATE: the build settings of the benchmark's copy
# of kestrova-bridge, which asks the release server on https://127.0.0.1:PORT,
# trusts that certificate and verifies with that key. The other settings come
# from SETTINGS, the main build's values.

foreach(input RELEASE_TOOL OPENSSL OUT_DIR SETTINGS TEMPLATE HEADER PORT)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "make_bench_bridge.cmake: ${input} is not set")
  endif()
endforeach()

set(keys "${OUT_DIR}/bridge-keys")
set(tls "${OUT_DIR}/bridge-tls")
# keygen never replaces a key file: start from nothing.
file(REMOVE_RECURSE "${keys}" "${tls}")
file(MAKE_DIRECTORY "${tls}")

include("${CMAKE_CURRENT_LIST_DIR}/../cmake/run_step.cmake")

run_step("${RELEASE_TOOL}" keygen --out "${keys}")
run_step("${OPENSSL}" req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650
         -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1
         -keyout "${tls}/key.pem" -out "${tls}/cert.pem")

include("${SETTINGS}")
file(READ "${keys}/release-public.key" KESTROVA_RELEASE_PUBLIC_KEY)
string(STRIP "${KESTROVA_RELEASE_PUBLIC_KEY}" KESTROVA_RELEASE_PUBLIC_KEY)
set(KESTROVA_RELEASE_ORIGIN "https://127.0.0.1:${PORT}")
set(KESTROVA_EXTRA_CA_FILE "${tls}/cert.pem")
configure_file("${TEMPLATE}" "${HEADER}" @ONLY)
