# The standalone tests run an executable made by zarno_add_standalone from a
# bundle built here: tests/data/host/bundle/echo_args.zarno compiled, packed by
# the make_bundle helper, then embedded.
if(TARGET cli_standalone_test AND COMMAND zarno_add_standalone AND COMMAND zarno_compile_source)
  set(dir ${CMAKE_BINARY_DIR}/tests/host/bundle)
  file(MAKE_DIRECTORY ${dir})
  zarno_compile_source(host_bundle_echo_args ${CMAKE_SOURCE_DIR}/tests/data/host/bundle/echo_args.zarno
                       ${dir}/echo_args.zbc)
  add_executable(zarno_test_make_bundle ${CMAKE_SOURCE_DIR}/tests/host/tools/make_bundle.cpp)
  target_link_libraries(zarno_test_make_bundle PRIVATE zarno_host)
  add_custom_command(
    OUTPUT ${dir}/echo_args.zapp
    COMMAND zarno_test_make_bundle ${dir}/echo_args.zapp Echo 1.2.3 echo_args ${dir}/echo_args.zbc
    DEPENDS zarno_test_make_bundle ${dir}/echo_args.zbc host_bundle_echo_args
    VERBATIM)
  zarno_add_standalone(host_standalone_echo ${dir}/echo_args.zapp OUTPUT_NAME echo_standalone)
  add_dependencies(cli_standalone_test host_standalone_echo zarnovm)
  target_compile_definitions(cli_standalone_test PRIVATE
    ZARNO_STANDALONE_APP="$<TARGET_FILE:host_standalone_echo>"
    ZARNO_STANDALONE_BUNDLE="${dir}/echo_args.zapp")
endif()

# An application's own project takes the tree in with add_subdirectory and calls
# zarno_add_standalone (tests/data/cli/standalone_project, the project docs/hosts.md shows):
# configuring it catches a path taken from the application's folder instead of the tree's.
# Building it would compile every source of the tree a second time, so the test only configures.
add_test(NAME cli_standalone_project_configures
         COMMAND ${CMAKE_COMMAND} --fresh -S ${ZARNO_SOURCE_DIR}/tests/data/cli/standalone_project
                 -B ${CMAKE_BINARY_DIR}/tests/cli/standalone_project -G ${CMAKE_GENERATOR}
                 -DZARNO_DIR=${ZARNO_SOURCE_DIR} -DCMAKE_BUILD_TYPE=Release
                 -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER} -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER})
set_tests_properties(cli_standalone_project_configures PROPERTIES LABELS cli)
