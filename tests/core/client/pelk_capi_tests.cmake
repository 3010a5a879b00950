# The exported C API: the guard table of every function, logging, version.
pelk_add_test(pelk_client_capi_test
  SOURCES
    pelk_capi_guard_test.cpp
  LIBS pelk_capi)

# A C99 application of libpelk, run by the end-to-end test against the test
# broadcaster; the asynchronous connect's callbacks.
add_executable(pelk_capi_c99_pull pelk_capi_c99_pull.c)
set_target_properties(pelk_capi_c99_pull PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_compile_options(pelk_capi_c99_pull PRIVATE -pedantic-errors)
target_link_libraries(pelk_capi_c99_pull PRIVATE pelk)
pelk_add_test(pelk_client_capi_e2e_test
  SOURCES
    pelk_capi_e2e_test.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/udp_test_peer.cpp
  LIBS pelk_capi pelk_broadcaster)
add_dependencies(pelk_client_capi_e2e_test pelk_capi_c99_pull)
target_compile_definitions(pelk_client_capi_e2e_test PRIVATE
  PELK_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
  PELK_C99_PULL="$<TARGET_FILE:pelk_capi_c99_pull>")

# Loss end to end where a real path differs from loopback: a round trip made
# by a delaying relay (a transport stream and an MMT session), a stream whose
# first packet is lost.
pelk_add_test(pelk_client_capi_stream_recovery_e2e_test
  SOURCES
    pelk_capi_stream_recovery_e2e_test.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/udp_delay_relay.cpp
  LIBS pelk_capi pelk_broadcaster)
target_compile_definitions(pelk_client_capi_stream_recovery_e2e_test PRIVATE
  PELK_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")

# libpelk exports exactly the functions of its header.
include(${PROJECT_SOURCE_DIR}/cmake/pelk_exports.cmake)
pelk_exported_functions(${PROJECT_SOURCE_DIR}/core/client/pelk.h pelk_header_functions)
add_test(NAME pelk_exports_only_its_functions
  COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:pelk> "-DEXPECTED=${pelk_header_functions}"
          -P ${CMAKE_CURRENT_SOURCE_DIR}/check_exports.cmake)

# An installed tree serves find_package(pelk) and pkg-config: installs to a
# temporary prefix, builds a C consumer both ways, offline, and runs it.
add_test(NAME pelk_install_and_consume
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DWORK=${CMAKE_CURRENT_BINARY_DIR}/install_test
          -DCONSUMER=${CMAKE_CURRENT_SOURCE_DIR}/install_consumer -DC_COMPILER=${CMAKE_C_COMPILER}
          "-DSANITIZE=${PELK_SANITIZE}"
          -P ${CMAKE_CURRENT_SOURCE_DIR}/check_install.cmake)
set_tests_properties(pelk_install_and_consume PROPERTIES TIMEOUT 240)

# Progressive download end to end against the test broadcaster.
pelk_add_test(pelk_client_capi_progressive_test
  SOURCES
    pelk_capi_progressive_test.cpp
  LIBS pelk_capi pelk_broadcaster)
target_compile_definitions(pelk_client_capi_progressive_test PRIVATE
  PELK_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")

# The packets' header form against the way the client takes the stream:
# each combination of server mode and client mode, end to end.
pelk_add_test(pelk_client_capi_modes_e2e_test
  SOURCES
    pelk_capi_modes_e2e_test.cpp
  LIBS pelk_capi pelk_broadcaster)
target_compile_definitions(pelk_client_capi_modes_e2e_test PRIVATE
  PELK_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
