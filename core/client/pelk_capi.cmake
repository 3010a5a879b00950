include(GNUInstallDirs)

# The exported C API. Its objects go into a static library (tests link it)
# and into the shared libpelk, which exports the pelk_ functions of pelk.h and
# nothing else (version script made from the header).
add_library(pelk_capi_objects OBJECT
  pelk_handle.cpp
  pelk_api_connect.cpp
  pelk_api_read.cpp
  pelk_api_config.cpp)
target_link_libraries(pelk_capi_objects PUBLIC pelk_client)
target_compile_options(pelk_capi_objects PRIVATE -fno-exceptions)

add_library(pelk_capi STATIC $<TARGET_OBJECTS:pelk_capi_objects>)
target_link_libraries(pelk_capi PUBLIC pelk_client)

include(${PROJECT_SOURCE_DIR}/cmake/pelk_exports.cmake)
pelk_exported_functions(${CMAKE_CURRENT_SOURCE_DIR}/pelk.h PELK_EXPORTED_FUNCTIONS)
list(JOIN PELK_EXPORTED_FUNCTIONS ";\n    " pelk_exports)
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/pelk.map
     CONTENT "{\n  global:\n    ${pelk_exports};\n  local: *;\n};\n")

add_library(pelk SHARED $<TARGET_OBJECTS:pelk_capi_objects>)
target_link_libraries(pelk PRIVATE pelk_client)
target_include_directories(pelk INTERFACE
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}>
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/pelk>)
target_link_options(pelk PRIVATE -Wl,--version-script=${CMAKE_CURRENT_BINARY_DIR}/pelk.map)
set_target_properties(pelk PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  LINK_DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/pelk.map)

# Install: the library, the C header (with the media record it includes, in
# the same relative place), the CMake package and a pkg-config file.
include(CMakePackageConfigHelpers)
install(TARGETS pelk EXPORT pelkTargets COMPONENT pelk
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES pelk.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/pelk COMPONENT pelk)
install(FILES ${PROJECT_SOURCE_DIR}/core/flow/pelk_media_info.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/pelk/core/flow COMPONENT pelk)
install(EXPORT pelkTargets NAMESPACE pelk:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/pelk COMPONENT pelk)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/pelkConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/pelkConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/pelk)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/pelkConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pelkConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/pelkConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/pelk COMPONENT pelk)
# pkg-config: the prefix is found from the file's own place, so an installed
# tree can be moved.
string(REGEX MATCHALL "[^/]+" pelk_libdir_parts "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
list(LENGTH pelk_libdir_parts pelk_depth)
string(REPEAT "../" ${pelk_depth} PELK_PC_TO_PREFIX)
configure_file(${PROJECT_SOURCE_DIR}/cmake/pelk.pc.in ${CMAKE_CURRENT_BINARY_DIR}/pelk.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pelk.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT pelk)
