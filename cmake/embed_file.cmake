# Script mode: turns INPUT into a C++ source OUTPUT that defines the byte
# array SYMBOL and its size, in namespace embedded; with DIGEST also
# SYMBOL_sha256, the file's SHA-256 as 64 lower-case hex characters.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
set(digest "")
if(DIGEST)
  file(SHA256 "${INPUT}" sha256)
  set(digest "extern const char ${SYMBOL}_sha256[] = \"${sha256}\";\n")
endif()
file(WRITE "${OUTPUT}.new"
"// Generated from ${NAME} at build time; do not edit.\n#include <cstddef>\nnamespace embedded {\nextern const unsigned char ${SYMBOL}[] = {\n${bytes}0x00};\nextern const std::size_t ${SYMBOL}_size = ${size};\n${digest}}  // namespace embedded\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
