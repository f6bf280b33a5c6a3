/*
 * Keeps one process-wide spdlog logger writing to a rotating file, created lazily from a default
 * configuration that set_log_file can change before first use. Every creation runs
 * create_logger_locked under create_mutex_. level_ mirrors the last level applied, so get_level
 * takes no lock. Levels use spdlog's numbers, from 0 (trace) to 6 (off).
 */
#include "logger.h"

#include <chrono>
#include <map>

// Default level info, 1048576 bytes (1 MiB) per file, and a file count of 1.
LoggerConfig Logger::default_config_{"tamvel", "info", "stdout", "logs/tamvel.log", 1048576, 1};
std::shared_ptr<spdlog::logger> Logger::logger_;
std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> Logger::rotatingLogger_;
// Starts at 6, off, until a level is applied.
std::atomic<int> Logger::level_{6};
std::mutex Logger::create_mutex_;

int Logger::level_from_name(const std::string& name)
{
    static const std::map<std::string, int> levels = {
        {"trace", 0}, {"debug", 1},    {"info", 2}, {"warning", 3}, {"warn", 3},
        {"error", 4}, {"err", 4}, {"critical", 5}, {"off", 6},
    };
    const auto found = levels.find(name);
    // An unknown name maps to 6, so a misspelt level turns logging off rather than failing.
    return found == levels.end() ? 6 : found->second;
}

std::shared_ptr<spdlog::logger> Logger::create_logger(const LoggerConfig& config)
{
    std::lock_guard<std::mutex> lock(create_mutex_);
    return create_logger_locked(config);
}

// The caller must hold create_mutex_. With an empty file name no logger is made: the global level
// and flush are still set, and the previous logger_, possibly null, is returned.
std::shared_ptr<spdlog::logger> Logger::create_logger_locked(const LoggerConfig& config)
{
    const auto level = static_cast<spdlog::level::level_enum>(level_from_name(config.level));

    std::shared_ptr<spdlog::logger> made;
    if (!config.file.empty()) {
        // Appends to an existing file; rotation happens only when it fills.
        auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            config.file, static_cast<std::size_t>(config.max_size),
            static_cast<std::size_t>(config.max_count), false);
        // The level is set on both the sink and the logger, so a message must pass both.
        sink->set_level(level);
        made = std::make_shared<spdlog::logger>(config.name, sink);
        made->set_level(level);
        rotatingLogger_ = sink;
        logger_ = made;
    }

    spdlog::set_level(level);
    // One background thread flushes every registered logger, so a message
    // reaches the file within 3 s without flushing on every line.
    spdlog::flush_every(std::chrono::seconds(3));

    if (made) {
        // Never two loggers under one name: a new one replaces the old.
        spdlog::drop(config.name);
        spdlog::register_logger(made);
    }
    level_ = static_cast<int>(level);
    return logger_;
}

std::shared_ptr<spdlog::logger> Logger::get_logger()
{
    std::lock_guard<std::mutex> lock(create_mutex_);
    // Created under the lock, so two first callers cannot both build a logger.
    if (!logger_)
        create_logger_locked(default_config_);
    return logger_;
}

// Empty strings and non-positive sizes keep the current defaults. A logger is created only if none
// exists yet; later calls change the defaults without rebuilding the running logger.
void Logger::set_log_file(std::string file, std::string name, std::string level,
                          int max_size, int max_count)
{
    std::lock_guard<std::mutex> lock(create_mutex_);
    if (!level.empty())
        default_config_.level = std::move(level);
    if (!file.empty())
        default_config_.file = std::move(file);
    if (!name.empty())
        default_config_.name = std::move(name);
    if (max_size > 0)
        default_config_.max_size = max_size;
    if (max_count > 0)
        default_config_.max_count = max_count;
    if (!logger_)
        create_logger_locked(default_config_);
}

void Logger::set_level(int level)
{
    // Stored without a range check: above 6 silences everything, below 0
    // lets everything through.
    const auto value = static_cast<spdlog::level::level_enum>(level);
    {
        std::lock_guard<std::mutex> lock(create_mutex_);
        // Read under the lock because a concurrent creation may replace rotatingLogger_.
        if (rotatingLogger_)
            rotatingLogger_->set_level(value);
    }
    spdlog::set_level(value);
    level_ = level;
}

int Logger::get_level()
{
    return level_;
}
