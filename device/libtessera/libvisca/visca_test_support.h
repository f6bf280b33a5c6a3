#pragma once
// What the parser and display tests share: messages written as hex text, and
// a capture of the lines the process's logger writes.

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "logger/logger.h"

namespace visca_test {

using Bytes = std::vector<unsigned char>;

// "81 09 04 4F FF" -> the five bytes.
inline Bytes bytes(const std::string& hexText)
{
    Bytes out;
    std::istringstream in(hexText);
    std::string part;
    while (in >> part)
        out.push_back(static_cast<unsigned char>(std::stoul(part, nullptr, 16)));
    return out;
}

inline std::string hex(const unsigned char* data, std::size_t size)
{
    std::string text;
    char part[4];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(part, sizeof part, "%02X ", data[i]);
        text += part;
    }
    if (!text.empty())
        text.pop_back();
    return text;
}

inline std::string hex(const Bytes& data)
{
    return hex(data.data(), data.size());
}

// Collects what the process's logger writes while it lives; the file behind
// the logger goes to the sandbox's /tmp.
class LogCapture {
public:
    LogCapture()
    {
        Logger::set_log_file("/tmp/tessera-visca-parse-test.log", "", "info", 0, 0);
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

}  // namespace visca_test
