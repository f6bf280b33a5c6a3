#pragma once
// The diagnostics channel beside standard output and standard error: Qt's
// debug output in the tool itself.

#include <string>

// Writes one line of UTF-8 text to the debug output.
void debugLine(const std::string& text);
