#include "platform/process.h"

namespace platform {
namespace {

bool needsQuotes(const std::string& arg)
{
    if (arg.empty())
        return true;
    for (char c : arg) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_' || c == '.';
        if (!plain)
            return true;
    }
    return false;
}

// Backslashes are literal except before a double quote, where they escape
// it; so a run of them before a quote (ours or the argument's) is doubled.
void appendQuoted(std::string& line, const std::string& arg)
{
    line += '"';
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            line.append(backslashes * 2 + 1, '\\');
        } else {
            line.append(backslashes, '\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, '\\');
    line += '"';
}

}  // namespace

bool fitsCommandLine(const std::string& line) { return line.size() + 1 <= kMaxCommandLine; }

std::string quotedCommandLine(const std::vector<std::string>& argv)
{
    std::string line;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i > 0)
            line += ' ';
        if (needsQuotes(argv[i]))
            appendQuoted(line, argv[i]);
        else
            line += argv[i];
    }
    return line;
}

}  // namespace platform
