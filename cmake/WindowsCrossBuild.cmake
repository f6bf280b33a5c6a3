# What the Windows cross build takes from the build machine instead of the
# target's own packages, which Debian does not have for mingw-w64:
# GoogleTest built from the sources Debian ships, and the header-only JSON
# library, whose headers are the same for every target.

set(CAMERA_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources to build for the target")
if(NOT EXISTS ${CAMERA_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources in ${CAMERA_GOOGLETEST_SOURCE} (Debian package googletest)")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(${CAMERA_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
# Newer GoogleTest sources name their targets this way themselves.
if(NOT TARGET GTest::gtest)
  add_library(GTest::gtest ALIAS gtest)
  add_library(GTest::gtest_main ALIAS gtest_main)
endif()

# Only the JSON headers are copied: adding the build machine's /usr/include
# would put its C library's headers in front of the target's.
set(CAMERA_JSON_HEADERS /usr/include/nlohmann CACHE PATH "Headers of nlohmann-json3-dev")
file(COPY ${CAMERA_JSON_HEADERS} DESTINATION ${CMAKE_BINARY_DIR}/build-machine-headers)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR}/build-machine-headers)
