/*
 * Parses the device programs' common command line into a T_ArgOption_t, creates the folders on a
 * path, deletes configuration override files, converts zoom values to and from lens positions, and
 * provides fixed speed ranges, a monotonic deadline and a hex dump to the log. The
 * unnamed-namespace helpers keep results in int range. Every zoom map runs through zoom or
 * clamp_to_int, so the product is formed in 64 bits before it is clamped.
 */
#include "libcommon/t_common.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <spdlog/fmt/bin_to_hex.h>

#include "logger/logger.h"

// Every entry requires an argument, help included, so "--help" alone makes getopt_long complain
// and return '?', which still ends in the usage text; the short "-h" takes none.
const struct option g_long_opts[] = {
    {"log", required_argument, nullptr, 'l'},
    {"level", required_argument, nullptr, 'L'},
    {"size", required_argument, nullptr, 's'},
    {"count", required_argument, nullptr, 'c'},
    {"help", required_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

namespace {

// Decimal text as an int: text that is no number reads as 0, and numbers
// beyond int are clamped instead of overflowing.
int parse_int(const char* text)
{
    // With no end pointer, text that is no number reads as 0, so "-L abc" gives "trace". A
    // saturated strtol result is then clamped, so "99999999999" becomes INT_MAX.
    const long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

const char* level_name(int number)
{
    static const char* const names[] = {"trace", "debug", "info", "warn", "err", "critical", "off"};
    if (number < 0 || number > 6)
        return "info";
    return names[number];
}

void print_usage(const char* program)
{
    std::printf("\n"
                "usage: %s \n"
                " -l,--log       log file path\n"
                " -L,--level     process log level num: 0-trace, 1-debug, 2-info, 3-warn, 4-err, 5-critical, 6-off\n"
                " -s,--size      log file max size\n"
                " -c,--count     log file max count\n"
                " -h,--help      help message\n"
                "\n"
                "Example:\n"
                "\n"
                "1: %s -l /tmp/logs -L 2 -s 1048576 -c 1\n"
                "\n"
                "2: %s --log /tmp/logs --level 2 --size 1048576 --count 1\n"
                "\n",
                program, program, program);
    std::fflush(stdout);
}

int clamp_to_int(std::int64_t value)
{
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

// v * mul / div + add, with the product in 64 bits; C++ division truncates
// toward zero as the lens tables expect.
int zoom(int v, std::int64_t mul, std::int64_t div, std::int64_t add = 0)
{
    // Example: the 12X_5589 map of 100 is 100 * 16372 / 100 + 12 = 16384, and the s1020 map of -1
    // is -1559 / 100 = -15, truncated toward zero.
    return clamp_to_int(static_cast<std::int64_t>(v) * mul / div + add);
}

}  // namespace

// Starts from the struct's defaults, so size stays 0 when -s is absent. It returns at the first
// default case, so options after a help request or a bad option are never read.
T_ArgOption_t T_comm_get_option(int argc, char** argv)
{
    T_ArgOption_t option;
    // Start a fresh scan: a program (or a test) may parse more than one
    // command line, and glibc keeps its scan position in globals.
    optind = 0;
    for (;;) {
        const int c = getopt_long(argc, argv, "l:L:s:c:h", g_long_opts, nullptr);
        switch (c) {
        case -1:
            // Words that are no options do not end the scan: getopt_long moves them aside, so
            // "stray -c 3 words" still sets count 3.
            return option;
        case 'l':
            option.log = optarg;
            break;
        case 'L':
            option.level = level_name(parse_int(optarg));
            break;
        case 's': {
            const int size = parse_int(optarg);
            // Sizes below 1, such as "0", "-5" or "-99999999999", fall back to 1048576.
            option.size = size >= 1 ? size : 1048576;
            break;
        }
        case 'c': {
            const int count = parse_int(optarg);
            option.count = count >= 1 ? count : 1;
            break;
        }
        default:
            // Reached for 'h' and for the '?' that getopt_long returns on an unknown option or a
            // missing argument; size -1 tells the caller to stop.
            option.size = -1;
            print_usage(argc > 0 && argv[0] ? argv[0] : "");
            return option;
        }
    }
}

int T_comm_mkdir(std::string path)
{
    // Each slash ends one prefix to create, so "/var/a/b/c.txt" tries "", "/var", "/var/a" and
    // "/var/a/b". The part after the last slash is never created, and a path without a slash
    // creates nothing. The result of mkdir is ignored.
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        // Existing folders (and the empty name before a leading "/") fail
        // harmlessly.
        ::mkdir(folder.c_str(), 0755);
    }
    return 0;
}

int T_comm_restore_default(const T_RestoreDefault_t* which)
{
    struct Override {
        const char* path;
        bool wanted;
    };
    const Override files[] = {
        {"/customer/tamvel/config/system/language.override.config", true},
        {"/customer/tamvel/config/setting/image_stream.override.json", true},
        {"/customer/tamvel/config/setting/image_list.override.json", true},
        {"/customer/tamvel/config/setting/video.override.config", which && which->video},
        {"/customer/tamvel/config/setting/eth.override.config", which && which->eth},
        {"/customer/tamvel/config/setting/image.override.config", which && which->image},
    };
    // Each wanted file overwrites result, so only the last one considered decides the return
    // value. With only eth asked for, eth's removal alone sets it.
    int result = -1;
    for (const auto& file : files) {
        if (!file.wanted)
            continue;
        result = (::access(file.path, F_OK) == 0 && std::remove(file.path) == 0) ? 0 : -1;
    }
    return result;
}

std::string T_comm_get_arg(int argc, char** argv)
{
    std::string joined;
    for (int i = 1; i < argc; ++i) {
        joined += ' ';
        joined += argv[i];
    }
    return joined;
}

int T_comm_get_zoom_map_af_vl10x_1001(int v) { return zoom(v, 8860, 100, 456); }
int T_comm_get_zoom_map_af_vl20x_t5095(int v) { return zoom(v, 10972, 100, 432); }
int T_comm_get_zoom_map_af_12X_5589(int v) { return zoom(v, 16372, 100, 12); }
int T_comm_get_zoom_unmap_af_12X_5589(int v)
{
    // Inverse of the 12X_5589 map: 16384 goes back to 100, and 11 gives -100 / 16372, which
    // truncates to 0.
    return clamp_to_int((static_cast<std::int64_t>(v) - 12) * 100 / 16372);
}
int T_comm_get_zoom_map_af_12X_s1020(int v) { return zoom(v, 1559, 100); }
int T_comm_get_zoom_unmap_af_12X_1020(int v) { return zoom(v, 100, 1559); }
int T_comm_get_zoom_map_af_20X_5095(int v) { return zoom(v, 1394, 100); }
int T_comm_get_zoom_unmap_af_20X_5095(int v) { return zoom(v, 100, 1394); }
int T_comm_get_zoom_map_af_10X_5724(int v) { return zoom(v, 996, 100); }
int T_comm_get_zoom_unmap_af_10X_5724(int v) { return zoom(v, 100, 996); }

int T_comm_zoom_rate_range(int v)
{
    // The bounds are inclusive: 160 and 200 give 0, 159 gives -1 and 201 gives 1.
    if (v < 160)
        return -1;
    if (v > 200)
        return 1;
    return 0;
}

void T_comm_pan_range(int* min, int* max)
{
    *min = 1;
    *max = 24;
}

void T_comm_tilt_range(int* min, int* max)
{
    *min = 1;
    *max = 23;
}

void T_comm_zoom_range(int* min, int* max)
{
    *min = 0;
    *max = 7;
}

void T_comm_focus_range(int* min, int* max)
{
    *min = 0;
    *max = 7;
}

int T_comm_get_timeout_spec(struct timespec& deadline)
{
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // Only tv_sec is advanced, so tv_nsec stays below one second as clock_gettime left it.
    deadline.tv_sec += 5;
    return 0;
}

void T_comm_printx(const unsigned char* buf, int len, int level)
{
    std::vector<unsigned char> bytes;
    // The copy gives to_hex a valid empty range for a null buffer or a non-positive len, while len
    // itself is still logged as passed.
    if (buf && len > 0)
        bytes.assign(buf, buf + len);

    switch (level) {
    case 0:
        // Only levels 0 and 1 check Logger::get_level here: level 0 needs trace, and level 1 needs
        // trace or debug. Levels 2 to 5 are left to the logger's own filtering.
        if (Logger::get_level() == 0)
            LOG_TRACE("rx_len {} hex {:x}", len, spdlog::to_hex(bytes));
        break;
    case 1:
        if (Logger::get_level() <= 1)
            LOG_DEBUG("rx_len {} hex {:x}", len, spdlog::to_hex(bytes));
        break;
    case 2:
        LOG_INFO("rx_len {} hex {:x}", len, spdlog::to_hex(bytes));
        break;
    case 3:
        LOG_WARN("rx_len {} hex {:x}", len, spdlog::to_hex(bytes));
        break;
    case 4:
        LOG_ERROR("rx_len {} hex {:x}", len, spdlog::to_hex(bytes));
        break;
    case 5:
        LOG_CRITICAL("rx_len {} hex {:x}", len, spdlog::to_hex(bytes));
        break;
    default:
        break;
    }
}
