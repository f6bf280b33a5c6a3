// Started by the process tests: writes the arguments it received after the
// first (the file to write) to that file, each as its length, a line feed,
// its bytes and a line feed, so that a test can compare them byte for byte.
// With "--read-input" first it records how many bytes standard input held.
// It always ends with status 7, which the caller must not mind.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    std::FILE* out = std::fopen(argv[1], "wb");
    if (!out)
        return 2;
    int first = 2;
    if (argc > 2 && std::strcmp(argv[2], "--read-input") == 0) {
        long bytes = 0;
        while (std::fgetc(stdin) != EOF)
            ++bytes;
        std::fprintf(out, "input %ld\n", bytes);
        first = 3;
    }
    for (int i = first; i < argc; ++i)
        std::fprintf(out, "%lu\n%s\n", static_cast<unsigned long>(std::strlen(argv[i])), argv[i]);
    std::fclose(out);
    return 7;
}
