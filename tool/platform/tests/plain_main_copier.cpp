// Started by the process tests in the place of a helper built with a plain
// main(), as an outside program (the maker's cipher tool) may be: it copies
// the file named by its first argument to the file named by its second
// through the C library's own 8-bit calls, so a path reaches it only as
// the system's 8-bit code page can carry it. Ends with 0 when the copy is
// whole, 1 when a file would not open.
#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    std::FILE* in = std::fopen(argv[1], "rb");
    if (!in)
        return 1;
    std::FILE* out = std::fopen(argv[2], "wb");
    if (!out) {
        std::fclose(in);
        return 1;
    }
    char block[4096];
    std::size_t n;
    while ((n = std::fread(block, 1, sizeof block, in)) > 0)
        std::fwrite(block, 1, n, out);
    std::fclose(in);
    return std::fclose(out) == 0 ? 0 : 1;
}
