# What `cmake --install` puts under the prefix, for programs that build on the library:
#
#   lib/libvesk.so.X.Y.Z, lib/libtessim.so.X.Y.Z   with their SONAME and development links
#   bin/tessim                                     the command-line tool
#   include/tessim/framework/*.h                   the framework's headers
#   include/tessim/archive/*.h                     tessim's public headers (never the *_p.h ones)
#   lib/cmake/tessim/                              find_package(tessim CONFIG): tessim::tessim, tessim::vesk
#   lib/pkgconfig/tessim.pc                        pkg-config --cflags --libs tessim
#
# Both libraries share the include directory include/tessim, so that consumers write the same
# `#include <archive/ZipReader.h>` and `#include <framework/URI.h>` as this tree does, without
# the generic names framework/ and archive/ landing directly in the prefix's include/.
#
# The CMake package is written by hand rather than with install(EXPORT), which would copy the
# build's own targets: their include directory is the source tree and their wxBase is this
# machine's wx-config output. The package instead finds the dependencies again on the
# consumer's machine (minizip through pkg-config, wxBase through wx-config, zlib
# and threads through CMake's modules).

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TESSIM_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/tessim)
set(TESSIM_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/tessim)

# Public headers: every framework header, and every archive header but the internal *_p.h ones.
file(GLOB TESSIM_FRAMEWORK_PUBLIC_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/framework/*.h)
list(FILTER TESSIM_FRAMEWORK_PUBLIC_HEADERS EXCLUDE REGEX "_p\\.h$")
file(GLOB TESSIM_ARCHIVE_PUBLIC_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/archive/*.h)
list(FILTER TESSIM_ARCHIVE_PUBLIC_HEADERS EXCLUDE REGEX "_p\\.h$")
list(APPEND TESSIM_ARCHIVE_PUBLIC_HEADERS ${PROJECT_BINARY_DIR}/generated/archive/Version.h)

# libtessim finds libvesk beside itself, and the tool finds both, wherever the prefix is moved.
file(RELATIVE_PATH tessim_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(tessim PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(tessim_tool PROPERTIES INSTALL_RPATH "$ORIGIN/${tessim_bin_to_lib}")

install(TARGETS vesk tessim
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(TARGETS tessim_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES ${TESSIM_FRAMEWORK_PUBLIC_HEADERS}
  DESTINATION ${TESSIM_INSTALL_INCLUDEDIR}/framework COMPONENT development)
install(FILES ${TESSIM_ARCHIVE_PUBLIC_HEADERS}
  DESTINATION ${TESSIM_INSTALL_INCLUDEDIR}/archive COMPONENT development)

# The CMake package. tessimTargets.cmake names the installed files; the libraries' file names
# are only known at generation time, hence the second, generated step.
get_filename_component(TESSIM_WX_CONFIG_DIR ${WX_CONFIG} DIRECTORY)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tessimConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/tessimConfig.cmake
  INSTALL_DESTINATION ${TESSIM_INSTALL_CMAKEDIR}
  PATH_VARS TESSIM_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR)
# Compatible means the same major version, as the SONAME (libtessim.so.MAJOR) says.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/tessimConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
configure_file(${CMAKE_CURRENT_LIST_DIR}/tessimTargets.cmake.in
  ${PROJECT_BINARY_DIR}/package/tessimTargets.cmake.gen @ONLY)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/package/tessimTargets.cmake
  INPUT ${PROJECT_BINARY_DIR}/package/tessimTargets.cmake.gen)
install(FILES
  ${PROJECT_BINARY_DIR}/package/tessimConfig.cmake
  ${PROJECT_BINARY_DIR}/package/tessimConfigVersion.cmake
  ${PROJECT_BINARY_DIR}/package/tessimTargets.cmake
  DESTINATION ${TESSIM_INSTALL_CMAKEDIR} COMPONENT development)

# The pkg-config file. wxBase has no .pc file of its own, so its flags are wx-config's of this
# build; minizip and zlib are named as pkg-config modules.
file(RELATIVE_PATH TESSIM_PC_PREFIX_FROM_PCDIR ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" TESSIM_PC_PREFIX_FROM_PCDIR "${TESSIM_PC_PREFIX_FROM_PCDIR}")
string(JOIN " " TESSIM_PC_WX_CFLAGS ${WX_CXXFLAGS})
string(JOIN " " TESSIM_PC_WX_LIBS ${WX_LIBS})
configure_file(${CMAKE_CURRENT_LIST_DIR}/tessim.pc.in ${PROJECT_BINARY_DIR}/package/tessim.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/tessim.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# The API reference: `cmake --build BUILD --target docs` (scripts/check-docs.sh fails on any
# warning). Only the installed headers are documented, so an undocumented public member warns
# and an internal one cannot.
find_package(Doxygen QUIET)
if(DOXYGEN_FOUND)
  list(JOIN TESSIM_FRAMEWORK_PUBLIC_HEADERS " " TESSIM_DOXYGEN_FRAMEWORK_INPUT)
  list(JOIN TESSIM_ARCHIVE_PUBLIC_HEADERS " " TESSIM_DOXYGEN_ARCHIVE_INPUT)
  set(TESSIM_DOXYGEN_OUTPUT ${PROJECT_BINARY_DIR}/docs)
  configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${PROJECT_BINARY_DIR}/docs/Doxyfile @ONLY)
  add_custom_target(docs
    COMMAND ${CMAKE_COMMAND} -E rm -f ${TESSIM_DOXYGEN_OUTPUT}/warnings.log
    COMMAND Doxygen::doxygen ${PROJECT_BINARY_DIR}/docs/Doxyfile
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "API reference in ${TESSIM_DOXYGEN_OUTPUT}/html"
    VERBATIM)
endif()

# The exported symbols of libtessim: the public classes and nothing internal.
if(TESSIM_BUILD_TESTS)
  add_test(NAME package.exports
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-exports.py $<TARGET_FILE:tessim>
            ${PROJECT_SOURCE_DIR}/archive ${PROJECT_BINARY_DIR}/generated/archive)
  set_tests_properties(package.exports PROPERTIES LABELS package)
endif()
