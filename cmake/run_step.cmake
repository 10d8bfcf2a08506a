# Included by the build-time scripts (cmake -P) that make key pairs and
# certificates: runs one command and stops the build with its output when it fails.
function(run_step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT code EQUAL 0)
    string(REPLACE ";" " " shown "${ARGN}")
    message(FATAL_ERROR "${shown} failed (${code}):\n${out}${err}")
  endif()
endfunction()
