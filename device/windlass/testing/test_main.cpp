#include <gtest/gtest.h>

#include "log_watch.h"
#include "logs_on_failure.h"
#include "sandbox_guard.h"
#include "serial_guard.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the cases runs none of them, and so needs neither the sandbox
    // nor the test's log (which would be written on the host).
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    windlass_testing::refuse_to_run_outside_camera_sandbox(argv[0]);
    windlass_testing::cover_host_serial_ports();
    windlass_testing::use_test_log();
    windlass_testing::print_logs_of_failed_tests();
    return RUN_ALL_TESTS();
}
