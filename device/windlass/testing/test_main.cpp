#include <gtest/gtest.h>

#include "log_watch.h"
#include "serial_guard.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    windlass_testing::cover_host_serial_ports();
    windlass_testing::use_test_log();
    return RUN_ALL_TESTS();
}
