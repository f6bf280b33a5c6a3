#include <gtest/gtest.h>

#include "log_watch.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    windlass_testing::use_test_log();
    return RUN_ALL_TESTS();
}
