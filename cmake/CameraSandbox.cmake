# Tests that need the camera's absolute paths ("/var", "/customer", "/config")
# or start the camera's programs by name run inside the camera sandbox: fresh
# mount, PID and network namespaces with tmpfs over those folders and the
# stand-in programs first on PATH. Each test case gets a sandbox of its own.
#
#   camera_add_sandboxed_gtest(<target>)

set(CAMERA_SANDBOX ${CMAKE_BINARY_DIR}/camera-sim/camera-sandbox
    CACHE INTERNAL "Runner that starts a command inside the camera sandbox")

# Under the emulator every program of a test runs several times slower: the
# longest daemon cases (a package of 300,000 entries, a list of 100,000
# sub-packages) need more than two minutes there on a busy machine.
if(CMAKE_CROSSCOMPILING)
  set(CAMERA_SANDBOX_TEST_TIMEOUT 300)
else()
  set(CAMERA_SANDBOX_TEST_TIMEOUT 120)
endif()

function(camera_add_sandboxed_gtest target)
  set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR ${CAMERA_SANDBOX})
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
                       PROPERTIES LABELS "sandbox" TIMEOUT ${CAMERA_SANDBOX_TEST_TIMEOUT})
endfunction()

# The device side's unit tests. The test command builds and runs them in the
# sanitizer build only; a build with CAMERA_BUILD_DEVICE_TESTS off leaves
# them out of `all` and registers no test for them.
#
#   camera_add_device_unit_tests(<target>)

option(CAMERA_BUILD_DEVICE_TESTS "Build and register the device side's unit tests" ON)

function(camera_add_device_unit_tests target)
  if(CAMERA_BUILD_DEVICE_TESTS)
    camera_add_sandboxed_gtest(${target})
  else()
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()
