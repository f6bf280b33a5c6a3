#include "debug_output.h"

#include <cstdio>

// Builds without Qt are console programs: Qt's own handler would write the
// line to standard error there too.
void debugLine(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }
