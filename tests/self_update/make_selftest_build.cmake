# Run with cmake -P at build time. Makes, in OUT_DIR:
#   selftest-keys/   a fresh publisher key pair (kestrova-release keygen)
#   selftest-tls/    a CA and a server certificate for 127.0.0.1 it signed (EC P-256)
# and writes HEADER and NEXT_HEADER from TEMPLATE: the build settings of the
# two self-update test launchers, which trust that CA, verify with that key and
# ask the release server on https://127.0.0.1:PORT. They differ only in their
# version and release sequence (VERSION/SEQUENCE, NEXT_VERSION/NEXT_SEQUENCE).
# The other settings come from SETTINGS, the main build's values.
# Optional: RUNNER runs the release tool (the emulator of a cross build), and
# PATH_PREFIX turns a path of this machine into the test launcher's name of it
# (a Windows build run under Wine reaches "/x" as "Z:/x").

foreach(input RELEASE_TOOL OPENSSL OUT_DIR SETTINGS TEMPLATE HEADER PORT
        VERSION SEQUENCE NEXT_HEADER NEXT_VERSION NEXT_SEQUENCE)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "make_selftest_build.cmake: ${input} is not set")
  endif()
endforeach()

set(keys "${OUT_DIR}/selftest-keys")
set(tls "${OUT_DIR}/selftest-tls")
# keygen never replaces a key file: start from nothing.
file(REMOVE_RECURSE "${keys}" "${tls}")
file(MAKE_DIRECTORY "${tls}")

include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/run_step.cmake")

run_step(${RUNNER} "${RELEASE_TOOL}" keygen --out "${PATH_PREFIX}${keys}")

file(WRITE "${tls}/openssl.cnf" [=[
[req]
distinguished_name = dn
prompt = no
[dn]
CN = Kestrova self-update test
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
]=])
# The CA signs with RSA: Wine's certificate library refuses about one ECDSA
# signature in a hundred (those whose r or s is shorter than 32 bytes), and
# this build's certificates stay as they were made.
run_step("${OPENSSL}" req -x509 -config "${tls}/openssl.cnf" -extensions ca_ext
         -newkey rsa:2048 -nodes
         -keyout "${tls}/ca-key.pem" -out "${tls}/ca.pem" -days 3650 -subj "/CN=Kestrova self-update test CA")
run_step("${OPENSSL}" req -new -config "${tls}/openssl.cnf"
         -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes
         -keyout "${tls}/server-key.pem" -out "${tls}/server.csr" -subj "/CN=127.0.0.1")
string(RANDOM LENGTH 15 ALPHABET 0123456789abcdef serial)
run_step("${OPENSSL}" x509 -req -in "${tls}/server.csr" -CA "${tls}/ca.pem" -CAkey "${tls}/ca-key.pem"
         -set_serial "0x1${serial}" -days 3650 -extfile "${tls}/openssl.cnf" -extensions server_ext
         -out "${tls}/server.pem")

include("${SETTINGS}")
file(READ "${keys}/release-public.key" KESTROVA_RELEASE_PUBLIC_KEY)
string(STRIP "${KESTROVA_RELEASE_PUBLIC_KEY}" KESTROVA_RELEASE_PUBLIC_KEY)
set(KESTROVA_RELEASE_ORIGIN "https://127.0.0.1:${PORT}")
set(KESTROVA_EXTRA_CA_FILE "${PATH_PREFIX}${tls}/ca.pem")
set(KESTROVA_LAUNCHER_VERSION "${VERSION}")
set(KESTROVA_BUILD_SEQUENCE "${SEQUENCE}")
configure_file("${TEMPLATE}" "${HEADER}" @ONLY)
set(KESTROVA_LAUNCHER_VERSION "${NEXT_VERSION}")
set(KESTROVA_BUILD_SEQUENCE "${NEXT_SEQUENCE}")
configure_file("${TEMPLATE}" "${NEXT_HEADER}" @ONLY)
