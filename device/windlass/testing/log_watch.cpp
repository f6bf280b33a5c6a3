/*
 * Each LogWatch notes the flushed log's length when it is made, and later returns what lies past
 * that offset.
 */
#include "log_watch.h"

#include <fstream>
#include <iterator>

#include "logger/logger.h"

namespace windlass_testing {

namespace {

std::string whole_log()
{
    Logger::get_logger()->flush();
    std::ifstream in(kTestLogFile, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

void use_test_log()
{
    Logger::set_log_file(kTestLogFile, "upgrade", "trace", 64 * 1024 * 1024, 1);
}

LogWatch::LogWatch() : start_(whole_log().size()) {}

std::string LogWatch::text() const
{
    const std::string all = whole_log();
    // A log shorter than the offset was replaced or emptied since, so all of it is new.
    return start_ <= all.size() ? all.substr(start_) : all;
}

}  // namespace windlass_testing
