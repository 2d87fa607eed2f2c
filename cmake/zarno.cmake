# Build helpers shared by every folder of the tree.
#
# A folder under src/ is one library, zarno_<folder>, made from every .cpp in it;
# headers are included by folder ("runtime/value.h"). Dependencies between the
# libraries are declared in ZARNO_DEPS_<folder> below, in build order.
#
# The virtual machine calls the entry points of the library modules and of the
# first-run module (built-in routing, member reads, method calls, ASYNC), and
# those are built on the virtual machine: static libraries may depend on each
# other in a cycle, and a dependency on a folder made later is linked when that
# folder's library appears.

set(ZARNO_DEPS_runtime "")
set(ZARNO_DEPS_vm runtime forms database modules network host)
set(ZARNO_DEPS_compiler runtime vm)
set(ZARNO_DEPS_host runtime vm compiler)
set(ZARNO_DEPS_forms runtime vm compiler)
set(ZARNO_DEPS_database runtime vm)
set(ZARNO_DEPS_modules runtime vm)
set(ZARNO_DEPS_network runtime vm)
set(ZARNO_DEPS_web runtime vm)
set(ZARNO_DEPS_backend runtime vm)

function(zarno_add_subsystem folder)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.cpp ${CMAKE_SOURCE_DIR}/src/${folder}/*.c)
  if(NOT sources)
    return()
  endif()
  add_library(zarno_${folder} STATIC ${sources})
  if(folder STREQUAL "vm" AND CMAKE_BUILD_TYPE STREQUAL "Fuzz")
    # No fuzz target runs VM code, and clang's instrumentation of the dispatch loop (one function
    # with some four hundred computed-goto labels) takes many minutes: built uninstrumented.
    set_source_files_properties(${CMAKE_SOURCE_DIR}/src/vm/interp.cpp PROPERTIES
      COMPILE_OPTIONS "-fno-sanitize=all")
  endif()
  target_include_directories(zarno_${folder} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  foreach(dep ${ZARNO_DEPS_${folder}})
    if(TARGET zarno_${dep})
      target_link_libraries(zarno_${folder} PUBLIC zarno_${dep})
    endif()
  endforeach()
  get_property(made GLOBAL PROPERTY ZARNO_FOLDERS_MADE)
  foreach(other ${made})
    if(folder IN_LIST ZARNO_DEPS_${other})
      target_link_libraries(zarno_${other} PUBLIC zarno_${folder})
      # A cycle of static libraries is repeated on the link line; three passes cover the
      # longest chain (vm -> host -> compiler -> vm).
      set_property(TARGET zarno_${other} PROPERTY LINK_INTERFACE_MULTIPLICITY 3)
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY ZARNO_FOLDERS_MADE ${folder})
  target_link_libraries(zarno_${folder} PUBLIC Threads::Threads ${CMAKE_DL_LIBS})
  if(DEFINED ZARNO_EXTRA_LIBS_${folder})
    target_link_libraries(zarno_${folder} PUBLIC ${ZARNO_EXTRA_LIBS_${folder}})
  endif()
endfunction()

# Every tests/<folder>/*_test.cpp becomes its own executable, so that one test
# file that does not build yet does not hold back the others.
function(zarno_add_tests folder)
  if(NOT TARGET zarno_${folder})
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/support/*.cpp)
  foreach(test ${tests})
    get_filename_component(name ${test} NAME_WE)
    set(target ${folder}_${name})
    add_executable(${target} ${test} ${support})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} PRIVATE zarno_${folder} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target} PRIVATE ZARNO_TEST_DATA="${CMAKE_SOURCE_DIR}/tests/data"
                                                 ZARNO_BUILD_DIR="${CMAKE_BINARY_DIR}")
    # One CTest entry per executable: a process per test case would spend most of
    # a sanitizer run starting processes.
    add_test(NAME ${target} COMMAND ${target} --gtest_brief=1)
    set_tests_properties(${target} PROPERTIES LABELS ${folder})
  endforeach()
endfunction()

# A fuzz target is tests/fuzz/<name>_fuzz.cpp defining LLVMFuzzerTestOneInput. In
# the check build it is linked with a replay driver and run over its committed
# corpus tests/data/fuzz/<name>/ as an ordinary test; scripts/fuzz.sh builds the
# same source with libFuzzer for real fuzzing runs.
function(zarno_add_fuzz_target name folder)
  if(NOT TARGET zarno_${folder})
    return()
  endif()
  set(target fuzz_${name}_replay)
  add_executable(${target} ${CMAKE_SOURCE_DIR}/tests/fuzz/${name}_fuzz.cpp ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PRIVATE zarno_${folder})
  add_test(NAME fuzz_${name}_corpus COMMAND ${target} ${CMAKE_SOURCE_DIR}/tests/data/fuzz/${name})
  set_tests_properties(fuzz_${name}_corpus PROPERTIES LABELS fuzz)
endfunction()
