# Compiles every benchmark program of bench/suite/ at its small size and checks the checksum
# it prints against bench/suite/checksums.txt, so that a speed-up never changes a result.
# The size is the value returned by the program's Size() function.
#   cmake -DZARNOC=... -DZARNOVM=... -DSUITE=... -DOUT=... -P checksums.cmake
file(STRINGS ${SUITE}/checksums.txt lines REGEX "^[a-z]")
file(MAKE_DIRECTORY ${OUT})
set(failures 0)
foreach(line ${lines})
  string(REGEX MATCH "^([a-z_]+)[ ]+([0-9]+)[ ]+([^ ].*[^ ]|[^ ])[ ]*$" matched "${line}")
  if(NOT matched)
    message(FATAL_ERROR "malformed line in checksums.txt: ${line}")
  endif()
  set(name ${CMAKE_MATCH_1})
  set(size ${CMAKE_MATCH_2})
  set(expected ${CMAKE_MATCH_3})
  file(READ ${SUITE}/${name}.zarno source)
  string(REGEX REPLACE "FUNCTION Size\\(\\)\n  RETURN [0-9]+\n" "FUNCTION Size()\n  RETURN ${size}\n"
         small "${source}")
  if(small STREQUAL source)
    message(FATAL_ERROR "${name}.zarno has no Size() function to set")
  endif()
  file(WRITE ${OUT}/${name}.zarno "${small}")
  execute_process(COMMAND ${ZARNOC} -o ${OUT}/${name}.zbc ${OUT}/${name}.zarno
                  RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(SEND_ERROR "${name}: compilation failed: ${errors}")
    math(EXPR failures "${failures} + 1")
    continue()
  endif()
  execute_process(COMMAND ${ZARNOVM} ${OUT}/${name}.zbc RESULT_VARIABLE status
                  OUTPUT_VARIABLE output ERROR_VARIABLE errors OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0 OR NOT output STREQUAL expected)
    message(SEND_ERROR "${name} (size ${size}): exit ${status}, printed '${output}', "
                       "expected '${expected}' ${errors}")
    math(EXPR failures "${failures} + 1")
  else()
    message(STATUS "${name} (size ${size}): ${output}")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} benchmark checksum(s) differ")
endif()
