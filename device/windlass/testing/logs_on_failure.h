#pragma once
// A failed daemon test explains itself: as it ends, the tail of every log the
// daemon wrote during it is printed, just ahead of gtest's verdict on it. No
// expectation needs to carry the log itself, and a ctest failure in CI shows
// what the daemon did without a rerun.
//
// Always printed: what the daemon code run inside the test process logged
// during the test (kTestLogFile) and the calls the stand-in programs
// recorded. A test that starts the daemon program names its log files.

#include <string>

namespace windlass_testing {

// Adds the printer to gtest's listeners. Call once, after InitGoogleTest.
void print_logs_of_failed_tests();

// A file the running test's daemon writes (its log, its standard output):
// printed too should the test fail. Forgotten when the test ends.
void print_on_failure(const std::string& path);

}  // namespace windlass_testing
