# Runs ZARNOVM on APP with ARGUMENTS (separated by commas), echoes its standard output for the
# test's PASS_REGULAR_EXPRESSION, and fails unless it ended with exit status STATUS.
string(REPLACE "," ";" arguments "${ARGUMENTS}")
execute_process(COMMAND ${ZARNOVM} ${APP} ${arguments}
                OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status
                OUTPUT_STRIP_TRAILING_WHITESPACE)
message("${output}")
if(NOT status STREQUAL "${STATUS}")
  message(FATAL_ERROR "exit status ${status}, expected ${STATUS}; standard error: ${errors}")
endif()
