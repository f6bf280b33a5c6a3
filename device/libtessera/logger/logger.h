#pragma once
// The device programs' one way to write diagnostics: a thin facade over
// spdlog that builds a single named logger on a rotating file, hands it to
// every caller and changes its level at run time.
//
// Log through the LOG_* macros below: they pass the call site, so every line
// of the log names the source file and line after the level.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/spdlog.h>
#include <spdlog/sinks/rotating_file_sink.h>

struct LoggerConfig {
    std::string name;
    std::string level;
    std::string sink;  // kept for the configuration format; not used
    std::string file;
    int max_size;
    int max_count;
};

class Logger {
public:
    Logger() = delete;

    // Builds the logger from `config` and returns it. Sink failures are
    // spdlog's exceptions and propagate to the caller.
    static std::shared_ptr<spdlog::logger> create_logger(const LoggerConfig& config);

    // The process's logger, made from the default configuration on first use.
    static std::shared_ptr<spdlog::logger> get_logger();

    // Overrides the non-empty / positive parts of the default configuration
    // and makes the logger if none exists yet. Once a logger runs, a later
    // call changes only the stored defaults.
    static void set_log_file(std::string file, std::string name, std::string level,
                             int max_size, int max_count);

    // Changes the level of the sink and of every registered logger at once.
    static void set_level(int level);

    static int get_level();

    // Level number for a level name; unknown names (case matters) are 6, off.
    static int level_from_name(const std::string& name);

private:
    static std::shared_ptr<spdlog::logger> create_logger_locked(const LoggerConfig& config);

    static LoggerConfig default_config_;
    static std::shared_ptr<spdlog::logger> logger_;
    static std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> rotatingLogger_;
    static std::atomic<int> level_;
    // Guards lazy creation: several threads may log for the first time at once.
    static std::mutex create_mutex_;
};

#define LOG_TRACE(...) SPDLOG_LOGGER_TRACE(Logger::get_logger(), __VA_ARGS__)
#define LOG_DEBUG(...) SPDLOG_LOGGER_DEBUG(Logger::get_logger(), __VA_ARGS__)
#define LOG_INFO(...) SPDLOG_LOGGER_INFO(Logger::get_logger(), __VA_ARGS__)
#define LOG_WARN(...) SPDLOG_LOGGER_WARN(Logger::get_logger(), __VA_ARGS__)
#define LOG_ERROR(...) SPDLOG_LOGGER_ERROR(Logger::get_logger(), __VA_ARGS__)
#define LOG_CRITICAL(...) SPDLOG_LOGGER_CRITICAL(Logger::get_logger(), __VA_ARGS__)
