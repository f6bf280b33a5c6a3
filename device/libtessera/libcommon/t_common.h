#pragma once
// Small helpers shared by the device programs: the common command line, folder
// creation, restoring default configuration, the zoom maps of the supported
// autofocus lenses, the VISCA speed ranges, a timed-wait deadline and a hex
// dump to the log.

#include <getopt.h>
#include <time.h>

#include <string>

// What a device program's command line asked for. `size` is -1 once the usage
// text was printed: the program is expected to end then.
struct T_ArgOption_t {
    std::string log = "/tmp/logs";
    std::string level = "info";
    int size = 0;
    int count = 1;
};

// Which optional override files T_comm_restore_default removes besides the
// ones it always removes.
struct T_RestoreDefault_t {
    bool video;
    bool eth;
    bool image;
};

// The long options of every device program, ended by an all-zero entry.
extern const struct option g_long_opts[];

// Parses -l/--log, -L/--level, -s/--size, -c/--count and -h/--help. Help, an
// unknown option or a missing argument print the usage text to standard
// output and set `size` to -1.
T_ArgOption_t T_comm_get_option(int argc, char** argv);

// Creates every folder of `path` that ends before a "/" (mode 0755); folders
// that exist already are no error. Always 0.
int T_comm_mkdir(std::string path);

// Removes the configuration override files; 0 when the last one considered
// existed and was removed, else -1.
int T_comm_restore_default(const T_RestoreDefault_t* which);

// The arguments after the program name, each preceded by one blank.
std::string T_comm_get_arg(int argc, char** argv);

// Zoom value <-> lens zoom position. The product is formed in 64 bits, the
// division truncates toward zero, and a result beyond int is clamped.
int T_comm_get_zoom_map_af_vl10x_1001(int v);
int T_comm_get_zoom_map_af_vl20x_t5095(int v);
int T_comm_get_zoom_map_af_12X_5589(int v);
int T_comm_get_zoom_unmap_af_12X_5589(int v);
int T_comm_get_zoom_map_af_12X_s1020(int v);
int T_comm_get_zoom_unmap_af_12X_1020(int v);
int T_comm_get_zoom_map_af_20X_5095(int v);
int T_comm_get_zoom_unmap_af_20X_5095(int v);
int T_comm_get_zoom_map_af_10X_5724(int v);
int T_comm_get_zoom_unmap_af_10X_5724(int v);

// -1 below 160, 1 above 200, else 0.
int T_comm_zoom_rate_range(int v);

// Speed ranges of the VISCA pan-tilt, zoom and focus drive commands.
void T_comm_pan_range(int* min, int* max);
void T_comm_tilt_range(int* min, int* max);
void T_comm_zoom_range(int* min, int* max);
void T_comm_focus_range(int* min, int* max);

// Now on the monotonic clock plus 5 seconds: a deadline for timed waits. 0.
int T_comm_get_timeout_spec(struct timespec& deadline);

// Hex dump of `len` bytes to the log. Levels 0-5 are trace..critical; 0 and 1
// log only while the logger itself is that verbose; other levels log nothing.
void T_comm_printx(const unsigned char* buf, int len, int level);
