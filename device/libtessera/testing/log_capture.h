#pragma once
// A capture of the lines the process's logger writes, for the library's tests.

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "logger/logger.h"

namespace tessera_test {

// Collects what the process's logger writes while it lives; the file behind
// the logger goes to the sandbox's /tmp.
class LogCapture {
public:
    LogCapture()
    {
        Logger::set_log_file("/tmp/tessera-test.log", "", "info", 0, 0);
        logger_ = Logger::get_logger();
        logger_->sinks().push_back(sink_);
    }
    ~LogCapture()
    {
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const { return sink_->last_formatted(); }

    // The one line written, when it is `text` at `level`.
    bool only(const std::string& level, const std::string& text) const
    {
        const auto all = lines();
        return all.size() == 1 && all[0].find("[" + level + "]") != std::string::npos &&
               all[0].find(text) != std::string::npos;
    }

private:
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32);
};

}  // namespace tessera_test
