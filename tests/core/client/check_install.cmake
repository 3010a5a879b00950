# cmake -DBUILD_DIR= -DWORK= -DCONSUMER= -DC_COMPILER= -DSANITIZE= -P check_install.cmake
# Installs libpelk from BUILD_DIR into WORK/prefix, then builds the consumer
# against it with find_package and with pkg-config, and runs both.
file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component pelk)
foreach(f include/pelk/pelk.h include/pelk/core/flow/pelk_media_info.h)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

set(flags "")
if(SANITIZE)
  set(flags "-fsanitize=${SANITIZE}")
endif()

# find_package(pelk) from the installed tree.
run(${CMAKE_COMMAND} -S ${CONSUMER} -B ${WORK}/cmake_build -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${flags}" "-DCMAKE_EXE_LINKER_FLAGS=${flags}"
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run(${CMAKE_COMMAND} --build ${WORK}/cmake_build)
# Found without a loader path: the build tree's run path names the library.
unset(ENV{LD_LIBRARY_PATH})
run(${WORK}/cmake_build/consumer)
if(NOT last_output MATCHES "pelk 1\\.11\\.0\\.30334")
  message(FATAL_ERROR "consumer said: ${last_output}")
endif()

# pkg-config from the installed tree.
file(GLOB_RECURSE pc_files ${prefix}/*/pelk.pc)
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
run(pkg-config --cflags --libs pelk)
string(STRIP "${last_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(san UNIX_COMMAND "${flags}")
run(${C_COMPILER} -std=c99 -pedantic-errors ${san} ${CONSUMER}/consumer.c ${pc_flags} -o ${WORK}/pc_consumer)
# Linked with pkg-config's flags alone the program carries no run path: the
# loader does not find libpelk under the prefix until it is told, by the
# loader path or by an rpath at link time.
get_filename_component(lib_dir ${pc_dir} DIRECTORY)
run(pkg-config --variable=libdir pelk)
string(STRIP "${last_output}" pc_libdir)
file(REAL_PATH ${pc_libdir} pc_libdir)
file(REAL_PATH ${lib_dir} real_lib_dir)
if(NOT pc_libdir STREQUAL real_lib_dir)
  message(FATAL_ERROR "pkg-config libdir ${pc_libdir}, library in ${real_lib_dir}")
endif()
unset(ENV{LD_LIBRARY_PATH})
execute_process(COMMAND ${WORK}/pc_consumer RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(rc EQUAL 0)
  message(FATAL_ERROR "the pkg-config consumer ran without being told where libpelk is")
endif()
set(ENV{LD_LIBRARY_PATH} ${lib_dir})
run(${WORK}/pc_consumer)
if(NOT last_output MATCHES "pelk 1\\.11\\.0\\.30334")
  message(FATAL_ERROR "pkg-config consumer said: ${last_output}")
endif()
unset(ENV{LD_LIBRARY_PATH})
run(${C_COMPILER} -std=c99 -pedantic-errors ${san} ${CONSUMER}/consumer.c ${pc_flags} -Wl,-rpath,${pc_libdir}
    -o ${WORK}/pc_rpath_consumer)
run(${WORK}/pc_rpath_consumer)
if(NOT last_output MATCHES "pelk 1\\.11\\.0\\.30334")
  message(FATAL_ERROR "pkg-config consumer with an rpath said: ${last_output}")
endif()
message(STATUS "installed libpelk serves find_package and pkg-config")
