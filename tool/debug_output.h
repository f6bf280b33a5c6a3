#pragma once
// The diagnostics channel beside standard output and standard error: Qt's
// debug output in the tool itself.

#include <string>

// Writes one line of text (in the local 8-bit encoding) to the debug output.
void debugLine(const std::string& text);
