#include <gtest/gtest.h>

#include "log_watch.h"
#include "logs_on_failure.h"
#include "serial_guard.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    windlass_testing::cover_host_serial_ports();
    windlass_testing::use_test_log();
    windlass_testing::print_logs_of_failed_tests();
    return RUN_ALL_TESTS();
}
