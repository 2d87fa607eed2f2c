# Build helpers shared by every folder of the tree.
#
# The libraries stand in layers, each linking only libraries declared before it, so the build
# has no cycle to hide:
#
#   zarno_runtime                 values, collector, JSON, DECIMAL, the platform layer
#   zarno_net                     connect, listen, TLS, the stream, HTTP heads, WebSocket frames:
#                                 network plumbing that every provider and host shares
#   zarno_vm                      code model, bytecode, linker, interpreter, the module interface
#   zarno_compiler                the front end
#   zarno_forms                   the forms runtime and the form compiler
#   zarno_host                    archives, bundles (reading, verifying, building), packages
#   one library per module folder src/modules/<name>, src/database/<provider>,
#                                 src/network/<part>, src/forms/<module>
#   zarno_modules_registry        the list of every module (src/modules/registry.cpp)
#   zarno_runner                  opening an application, running a console bundle (src/runner)
#   zarno_web, zarno_backend      the web GUI host and the backend service
#   zarno_cli                     the zarnovm command line (src/cli)
#
# Headers are included by their path under src/ ("runtime/value.h", "modules/math/math.h"); a
# library includes only its own headers and those of the libraries it links, and none of their
# private headers (scripts/check-includes.sh, run as the include_layers test).

# Every path of the tree is taken from ZARNO_SOURCE_DIR, the top of this tree, and never from
# CMAKE_SOURCE_DIR: an application's project may take the tree in with
# add_subdirectory (to link a standalone executable, cmake/standalone.cmake), and
# CMAKE_SOURCE_DIR is then the application's folder.
cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH ZARNO_SOURCE_DIR)

# zarno_warnings_fatal(<target>)
# A target of src/: its warnings stop the build when ZARNO_WARNINGS_AS_ERRORS is on (the top
# CMakeLists.txt says when it is by default).
function(zarno_warnings_fatal target)
  if(ZARNO_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# zarno_library(<target> <folder> [RECURSE] [EXCLUDE <regex>...] [DEPS <target>...]
#               [LIBS <external>...])
# A static library of every .cpp and .c in src/<folder> (and its subfolders with RECURSE).
# Every target in DEPS must have been declared already: a library never links one above it.
function(zarno_library target folder)
  cmake_parse_arguments(ARG "RECURSE" "" "EXCLUDE;DEPS;LIBS" ${ARGN})
  set(dir ${ZARNO_SOURCE_DIR}/src/${folder})
  if(ARG_RECURSE)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  endif()
  foreach(pattern ${ARG_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "${pattern}")
  endforeach()
  if(NOT sources)
    message(FATAL_ERROR "${target}: src/${folder} holds no source")
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${ZARNO_SOURCE_DIR}/src)
  zarno_warnings_fatal(${target})
  foreach(dep ${ARG_DEPS})
    get_property(declared GLOBAL PROPERTY ZARNO_LIBRARY_${dep})
    if(NOT declared)
      message(FATAL_ERROR "${target} links ${dep}, which is not declared below it: "
                          "libraries link only the layers under them")
    endif()
    target_link_libraries(${target} PUBLIC ${dep})
  endforeach()
  target_link_libraries(${target} PUBLIC Threads::Threads ${CMAKE_DL_LIBS} ${ARG_LIBS})
  set_property(GLOBAL PROPERTY ZARNO_LIBRARY_${target} TRUE)
  set_property(GLOBAL APPEND PROPERTY ZARNO_LIBRARIES ${target})
  # For the include check (scripts/check-includes.sh): the folder and the libraries below.
  string(JOIN "," deps ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY ZARNO_LIBRARY_LAYOUT
               "${target} ${folder} ${ARG_RECURSE} ${deps}")
  if(target STREQUAL "zarno_vm" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # The dispatch loop's counter updates pair up into vector code that costs more than the
    # scalar adds it replaces, and global common subexpressions across its computed gotos
    # cost more than they save (as GCC's manual warns). Shared tails cost a jump on whichever
    # of the paths that share them the register allocation happens to disfavour, such as one
    # of the two quick returns, so handlers keep their own.
    set_property(SOURCE ${ZARNO_SOURCE_DIR}/src/vm/interp.cpp APPEND PROPERTY
      COMPILE_OPTIONS "-fno-tree-slp-vectorize;-fno-gcse;-fno-crossjumping")
  endif()
  if(target STREQUAL "zarno_vm" AND CMAKE_BUILD_TYPE STREQUAL "Fuzz")
    # The dispatch loop is instrumented like everything else (the interp_diff target runs it),
    # but clang optimising and instrumenting one function with some four hundred computed-goto
    # labels, each reached from every handler's own jump, takes well over twenty minutes: the
    # fuzz build sends every handler through one dispatch point and leaves the loop unoptimised,
    # which takes a few.
    set_property(SOURCE ${ZARNO_SOURCE_DIR}/src/vm/interp.cpp APPEND PROPERTY
      COMPILE_OPTIONS "-O0")
    set_property(SOURCE ${ZARNO_SOURCE_DIR}/src/vm/interp.cpp APPEND PROPERTY
      COMPILE_DEFINITIONS ZARNO_INTERP_SHARED_DISPATCH)
  endif()
endfunction()

# zarno_add_module_folders(<folder>...)
# Each given folder src/<group>/<name> becomes the library zarno_<group>_<name> on the runtime
# and the virtual machine. A folder may hold module.cmake, which sets ZARNO_MODULE_DEPS (other
# module libraries, or zarno_compiler / zarno_forms) and ZARNO_MODULE_LIBS (external
# libraries). Folders are declared in an order where every dependency comes first; folders
# that depend on each other in a circle stop the configuration. The libraries are listed in
# the global property ZARNO_MODULE_LIBRARIES.
function(zarno_add_module_folders)
  set(pending ${ARGN})
  while(pending)
    set(waiting "")
    set(progress FALSE)
    foreach(path ${pending})
      get_filename_component(name ${path} NAME)
      get_filename_component(parent ${path} DIRECTORY)
      get_filename_component(group ${parent} NAME)
      set(ZARNO_MODULE_DEPS "")
      set(ZARNO_MODULE_LIBS "")
      if(EXISTS ${ZARNO_SOURCE_DIR}/src/${path}/module.cmake)
        include(${ZARNO_SOURCE_DIR}/src/${path}/module.cmake)
      endif()
      set(ready TRUE)
      foreach(dep ${ZARNO_MODULE_DEPS})
        if(NOT TARGET ${dep})
          set(ready FALSE)
        endif()
      endforeach()
      if(ready)
        zarno_library(zarno_${group}_${name} ${path}
                      DEPS zarno_runtime zarno_vm ${ZARNO_MODULE_DEPS} LIBS ${ZARNO_MODULE_LIBS})
        set_property(GLOBAL APPEND PROPERTY ZARNO_MODULE_LIBRARIES zarno_${group}_${name})
        set(progress TRUE)
      else()
        list(APPEND waiting ${path})
      endif()
    endforeach()
    if(NOT progress)
      message(FATAL_ERROR "module folders that depend on each other in a circle or on a "
                          "library that does not exist: ${waiting}")
    endif()
    set(pending ${waiting})
  endwhile()
endfunction()

# The module folders: every subfolder of src/modules, src/database, src/network and src/forms.
function(zarno_module_folder_list out)
  set(found "")
  foreach(group modules database network forms)
    file(GLOB children LIST_DIRECTORIES true RELATIVE ${ZARNO_SOURCE_DIR}/src
         ${ZARNO_SOURCE_DIR}/src/${group}/*)
    foreach(child ${children})
      if(IS_DIRECTORY ${ZARNO_SOURCE_DIR}/src/${child})
        list(APPEND found ${child})
      endif()
    endforeach()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# zarno_add_test_support(<folder> [LIBS <target>...])
# The helpers of tests/<folder>/support/*.cpp, compiled once into the static library
# zarno_test_support_<folder> rather than into every test executable that uses them. LIBS are
# what the helpers themselves call: the project libraries and the support libraries of other
# folders whose helpers they build on. A test links only the support libraries it names, so each
# one has to carry its own dependencies instead of leaning on what the test happens to link.
function(zarno_add_test_support folder)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  foreach(lib ${ARG_LIBS})
    if(NOT TARGET ${lib})
      message(FATAL_ERROR "zarno_test_support_${folder} links ${lib}, which is not declared")
    endif()
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${ZARNO_SOURCE_DIR}/tests/${folder}/support/*.cpp)
  if(NOT sources)
    message(FATAL_ERROR "tests/${folder}/support holds no source")
  endif()
  set(target zarno_test_support_${folder})
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${ZARNO_SOURCE_DIR}/tests ${ZARNO_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_LIBS} GTest::gtest)
  target_compile_definitions(${target} PRIVATE ZARNO_TEST_DATA="${ZARNO_SOURCE_DIR}/tests/data"
                                               ZARNO_BUILD_DIR="${CMAKE_BINARY_DIR}")
endfunction()

# zarno_test_parts(<test target> <parts>)
# A test program whose cases take long runs as <parts> CTest entries <target>_part<i>, each a
# GoogleTest shard of its cases (GTEST_TOTAL_SHARDS, GTEST_SHARD_INDEX), so that CTest runs them
# side by side and each part's time-out covers a part. Call it before the zarno_add_tests that
# makes the target; the program deals its cases so that each shard gets some.
function(zarno_test_parts target parts)
  set_property(GLOBAL PROPERTY ZARNO_TEST_PARTS_${target} ${parts})
endfunction()

# zarno_add_tests(<folder> <library> [SUPPORT <folder>...])
# Every tests/<folder>/**/*_test.cpp becomes its own executable linked with <library>, so that
# one test file that does not build yet does not hold back the others. The executables link the
# support library of <folder>, where there is one, and those of the SUPPORT folders. A program given parts with
# zarno_test_parts is run in those parts.
function(zarno_add_tests folder library)
  cmake_parse_arguments(ARG "" "" "SUPPORT" ${ARGN})
  if(NOT TARGET ${library})
    return()
  endif()
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${ZARNO_SOURCE_DIR}/tests/${folder}/*_test.cpp)
  list(FILTER tests EXCLUDE REGEX "/support/")
  set(support "")
  if(TARGET zarno_test_support_${folder})
    list(APPEND support zarno_test_support_${folder})
  endif()
  foreach(from ${ARG_SUPPORT})
    if(NOT TARGET zarno_test_support_${from})
      message(FATAL_ERROR "the ${folder} tests name the support of ${from}, which is not declared")
    endif()
    list(APPEND support zarno_test_support_${from})
  endforeach()
  foreach(test ${tests})
    file(RELATIVE_PATH relative ${ZARNO_SOURCE_DIR}/tests ${test})
    string(REGEX REPLACE "_test\\.cpp$" "_test" target ${relative})
    string(REPLACE "/" "_" target ${target})
    add_executable(${target} ${test})
    target_include_directories(${target} PRIVATE ${ZARNO_SOURCE_DIR}/tests ${ZARNO_SOURCE_DIR}/src)
    target_link_libraries(${target} PRIVATE ${support} ${library} GTest::gtest GTest::gmock
                                            GTest::gtest_main)
    target_compile_definitions(${target} PRIVATE ZARNO_TEST_DATA="${ZARNO_SOURCE_DIR}/tests/data"
                                                 ZARNO_BUILD_DIR="${CMAKE_BINARY_DIR}")
    # One CTest entry per executable: a process per test case would spend most of
    # a sanitizer run starting processes.
    get_property(parts GLOBAL PROPERTY ZARNO_TEST_PARTS_${target})
    if(parts)
      math(EXPR last "${parts} - 1")
      foreach(index RANGE ${last})
        math(EXPR part "${index} + 1")
        add_test(NAME ${target}_part${part} COMMAND ${target} --gtest_brief=1)
        set_tests_properties(${target}_part${part} PROPERTIES LABELS ${folder}
          ENVIRONMENT "GTEST_TOTAL_SHARDS=${parts};GTEST_SHARD_INDEX=${index}")
      endforeach()
    else()
      add_test(NAME ${target} COMMAND ${target} --gtest_brief=1)
      set_tests_properties(${target} PROPERTIES LABELS ${folder})
    endif()
  endforeach()
endfunction()

# A fuzz target is tests/fuzz/<name>_fuzz.cpp defining LLVMFuzzerTestOneInput. In
# the check build it is linked with a replay driver and run over its committed
# corpus tests/data/fuzz/<name>/ as an ordinary test; scripts/fuzz.sh builds the
# same source with libFuzzer for real fuzzing runs.
function(zarno_add_fuzz_target name library)
  if(NOT TARGET ${library})
    return()
  endif()
  set(target fuzz_${name}_replay)
  add_executable(${target} ${ZARNO_SOURCE_DIR}/tests/fuzz/${name}_fuzz.cpp ${ZARNO_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
  target_include_directories(${target} PRIVATE ${ZARNO_SOURCE_DIR}/src)
  target_link_libraries(${target} PRIVATE ${library})
  add_test(NAME fuzz_${name}_corpus COMMAND ${target} ${ZARNO_SOURCE_DIR}/tests/data/fuzz/${name})
  set_tests_properties(fuzz_${name}_corpus PROPERTIES LABELS fuzz)
endfunction()

# zarno_builtin_table()
# Joins the built-in rows of src/vm/builtins.def and of every module folder's builtins.def (and
# builtins_<part>.def, for a folder that holds more than one module) into one table in id order,
# generated/builtin_rows.def under the build tree's include folder, which vm/builtins.h includes
# (the row format is described in src/vm/builtins.def). An id given twice or left out stops the
# configuration; the file is rewritten only when the table changes, so a
# reconfiguration rebuilds nothing that did not change.
function(zarno_builtin_table)
  file(GLOB row_files CONFIGURE_DEPENDS
       ${ZARNO_SOURCE_DIR}/src/modules/*/builtins*.def ${ZARNO_SOURCE_DIR}/src/database/*/builtins*.def
       ${ZARNO_SOURCE_DIR}/src/network/*/builtins*.def ${ZARNO_SOURCE_DIR}/src/forms/*/builtins*.def)
  list(SORT row_files)
  set(row_files ${ZARNO_SOURCE_DIR}/src/vm/builtins.def ${row_files})
  set(last 0)
  foreach(path ${row_files})
    set_property(DIRECTORY ${ZARNO_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
    file(RELATIVE_PATH from ${ZARNO_SOURCE_DIR}/src ${path})
    file(STRINGS ${path} lines REGEX "^[ \t]*OV_BUILTIN[ \t]*\\(")
    foreach(line ${lines})
      if(NOT line MATCHES "^[ \t]*OV_BUILTIN[ \t]*\\([ \t]*([0-9]+)[ \t]*,[ \t]*([A-Z0-9_]+)[ \t]*,")
        message(FATAL_ERROR "${from}: a row that does not start with an id and a name: ${line}")
      endif()
      set(id ${CMAKE_MATCH_1})
      if(DEFINED zarno_builtin_row_${id})
        message(FATAL_ERROR "built-in id ${id} is given twice: ${from} (${CMAKE_MATCH_2}) and "
                            "${zarno_builtin_from_${id}}")
      endif()
      set(zarno_builtin_row_${id} "${line}")
      set(zarno_builtin_from_${id} "${from} (${CMAKE_MATCH_2})")
      if(id GREATER last)
        set(last ${id})
      endif()
    endforeach()
  endforeach()
  set(table "// Generated by zarno_builtin_table (cmake/zarno.cmake) from every builtins.def under\n")
  string(APPEND table "// src/; edit those, not this. One row per built-in, in id order.\n")
  string(APPEND table "#ifndef OV_BUILTIN\n#error \"define OV_BUILTIN(id, NAME, min_args, max_args, "
                      "result, vm_minor, function) before including generated/builtin_rows.def\"\n#endif\n")
  if(last GREATER 0)
    foreach(id RANGE 1 ${last})
      if(NOT DEFINED zarno_builtin_row_${id})
        message(FATAL_ERROR "no builtins.def gives built-in id ${id}: ids run from 1 without a gap "
                            "(ids are stored in compiled modules, so none is ever dropped)")
      endif()
      string(APPEND table "${zarno_builtin_row_${id}}\n")
    endforeach()
  endif()
  string(APPEND table "#undef OV_BUILTIN\n")
  set(out ${CMAKE_BINARY_DIR}/include/generated/builtin_rows.def)
  file(WRITE ${out}.next "${table}")
  configure_file(${out}.next ${out} COPYONLY)
  set(ZARNO_GENERATED_INCLUDE_DIR ${CMAKE_BINARY_DIR}/include PARENT_SCOPE)
endfunction()
