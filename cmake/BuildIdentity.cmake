# The checks of a launcher build's version and release sequence, run when a
# build is configured, so that no launcher is built that could not be published
# or that could never be offered an update.

# Fails the configuration unless VERSION is 1 to 39 characters of A-Z, a-z,
# 0-9, '.' and '-', and SEQUENCE a decimal integer from 1 to 2^64 - 1.
function(kestrova_check_build_identity version sequence)
  if(NOT version MATCHES "^[A-Za-z0-9.-]+$")
    message(FATAL_ERROR "KESTROVA_LAUNCHER_VERSION '${version}': use 1 to 39 characters of A-Z, a-z, 0-9, '.' and '-'")
  endif()
  string(LENGTH "${version}" length)
  if(length GREATER 39)
    message(FATAL_ERROR "KESTROVA_LAUNCHER_VERSION '${version}' has ${length} characters; at most 39")
  endif()
  # 2^64 - 1 has 20 digits; compare as text at equal length, since CMake's
  # numbers are signed 64-bit.
  if(NOT sequence MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "KESTROVA_BUILD_SEQUENCE '${sequence}': use a positive decimal integer without leading zeros")
  endif()
  string(LENGTH "${sequence}" digits)
  if(digits GREATER 20 OR (digits EQUAL 20 AND sequence STRGREATER "18446744073709551615"))
    message(FATAL_ERROR "KESTROVA_BUILD_SEQUENCE '${sequence}' is larger than 18446744073709551615")
  endif()
endfunction()
