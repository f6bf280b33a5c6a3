// Stand-in for the maker's package cipher (the camera's `cipher` program and
// the tool's Quillon). It is NOT encryption: it only lets tests and the
// simulated camera produce and read "encrypted" packages without the maker's
// tools. The transform is a fixed XOR behind a magic header, so a file that
// was not made by this stand-in is refused the way a real cipher would refuse
// a package it cannot decrypt.
//
//   cipher 0 <input> <output>   decrypt: check the header, undo the XOR
//   cipher 1 <input> <output>   encrypt: write the header, apply the XOR
//
// On any error it exits non-zero and leaves no output file behind.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const char kMagic[] = "STANDIN-CIPHER\n";  // 15 bytes, no terminating NUL stored
const std::size_t kMagicSize = sizeof(kMagic) - 1;
const unsigned char kKey = 0xA5;

int fail(const char* what)
{
    std::fprintf(stderr, "cipher (stand-in): %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
        return fail("usage: cipher <0|1> <input> <output>");
    const std::string mode = argv[1];
    if (mode != "0" && mode != "1")
        return fail("mode must be 0 (decrypt) or 1 (encrypt)");

    std::ifstream in(argv[2], std::ios::binary);
    if (!in)
        return fail("cannot open input");
    std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return fail("cannot read input");

    std::vector<char> out;
    if (mode == "0") {
        if (data.size() < kMagicSize || std::memcmp(data.data(), kMagic, kMagicSize) != 0)
            return fail("input is not a package made by this stand-in");
        out.assign(data.begin() + kMagicSize, data.end());
    } else {
        out.assign(kMagic, kMagic + kMagicSize);
        out.insert(out.end(), data.begin(), data.end());
    }
    for (std::size_t i = (mode == "0" ? 0 : kMagicSize); i < out.size(); ++i)
        out[i] = static_cast<char>(static_cast<unsigned char>(out[i]) ^ kKey);

    std::ofstream file(argv[3], std::ios::binary | std::ios::trunc);
    if (file && file.write(out.data(), static_cast<std::streamsize>(out.size())) && file.flush())
        return 0;
    file.close();
    std::remove(argv[3]);
    return fail("cannot write output");
}
