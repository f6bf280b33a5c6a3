// Started by the process tests: writes the arguments it received after the
// first (the file to write) to that file, each as its length, a line feed,
// its bytes and a line feed, so that a test can compare them byte for byte.
// With "--read-input" first it records how many bytes standard input held.
// It always ends with status 7, which the caller must not mind.
//
// On Windows it takes its arguments as the system's wide text and records
// them as UTF-8, so a test can see that names outside the code page arrive
// intact; the file it writes may lie in such a folder, or beyond 260
// characters.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/files.h"

#ifdef _WIN32
#include "platform/win32/wide.h"
#endif

namespace {

int record(const std::vector<std::string>& args)
{
    if (args.size() < 2)
        return 2;
    std::FILE* out = platform::openFile(args[1], "wb");
    if (!out)
        return 2;
    std::size_t first = 2;
    if (args.size() > 2 && args[2] == "--read-input") {
        long bytes = 0;
        while (std::fgetc(stdin) != EOF)
            ++bytes;
        std::fprintf(out, "input %ld\n", bytes);
        first = 3;
    }
    for (std::size_t i = first; i < args.size(); ++i) {
        std::fprintf(out, "%lu\n", static_cast<unsigned long>(args[i].size()));
        std::fwrite(args[i].data(), 1, args[i].size(), out);
        std::fputc('\n', out);
    }
    std::fclose(out);
    return 7;
}

}  // namespace

#ifdef _WIN32
// The C runtime splits the wide command line by the same rules as the 8-bit one.
int wmain(int argc, wchar_t** argv)
{
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i)
        args.push_back(platform::win32::narrow(argv[i]));
    return record(args);
}
#else
int main(int argc, char** argv) { return record(std::vector<std::string>(argv, argv + argc)); }
#endif
