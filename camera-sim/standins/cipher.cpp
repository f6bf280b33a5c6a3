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
//
// A test can make it hang as a stuck decryption would: while the file named
// by $CAMERA_CIPHER_STALL (default /run/camera-sim/cipher.stall) exists, a
// decryption creates its output and then never ends.
//
// A test can make it copy, as a cipher that writes an output for any input
// would: while the file named by $CAMERA_CIPHER_COPY (default
// /run/camera-sim/cipher.copy) exists, a decryption writes its input to its
// output unchanged, whatever it holds (an empty input included).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

const char kMagic[] = "STANDIN-CIPHER\n";  // 15 bytes, no terminating NUL stored
const std::size_t kMagicSize = sizeof(kMagic) - 1;
const unsigned char kKey = 0xA5;
// Packages run to hundreds of megabytes; they pass through in steps of this.
const std::size_t kChunk = 128 * 1024;

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

// Whether the file named by `variable`, or by default `fallback`, exists.
bool told_by(const char* variable, const char* fallback)
{
    const char* file = std::getenv(variable);
    return ::access(file ? file : fallback, F_OK) == 0;
}

bool told_to_stall() { return told_by("CAMERA_CIPHER_STALL", "/run/camera-sim/cipher.stall"); }

bool told_to_copy() { return told_by("CAMERA_CIPHER_COPY", "/run/camera-sim/cipher.copy"); }

int fail(const char* what)
{
    std::fprintf(stderr, "cipher (stand-in): %s\n", what);
    return 1;
}

// Applies the XOR (with `key` 0: nothing) to the rest of `in` and appends it
// to `out`.
bool transform(FILE* in, FILE* out, unsigned char key = kKey)
{
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kChunk]);
    std::size_t n;
    while ((n = std::fread(buffer.get(), 1, kChunk, in)) > 0) {
        for (std::size_t i = 0; i < n; ++i)
            buffer[i] ^= key;
        if (std::fwrite(buffer.get(), 1, n, out) != n)
            return false;
    }
    return !std::ferror(in);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
        return fail("usage: cipher <0|1> <input> <output>");
    const std::string mode = argv[1];
    if (mode != "0" && mode != "1")
        return fail("mode must be 0 (decrypt) or 1 (encrypt)");

    File in(std::fopen(argv[2], "rb"), &std::fclose);
    if (!in)
        return fail("cannot open input");
    const bool copy = mode == "0" && told_to_copy();
    if (mode == "0" && !copy) {
        char magic[kMagicSize];
        if (std::fread(magic, 1, kMagicSize, in.get()) != kMagicSize || std::memcmp(magic, kMagic, kMagicSize) != 0)
            return std::ferror(in.get()) ? fail("cannot read input")
                                         : fail("input is not a package made by this stand-in");
    }

    File out(std::fopen(argv[3], "wb"), &std::fclose);
    if (mode == "0" && told_to_stall()) {
        for (;;)
            ::pause();
    }
    bool written = out != nullptr;
    if (written && mode == "1")
        written = std::fwrite(kMagic, 1, kMagicSize, out.get()) == kMagicSize;
    written = written && transform(in.get(), out.get(), copy ? 0 : kKey) && std::fclose(out.release()) == 0;
    if (written)
        return 0;
    out.reset();
    std::remove(argv[3]);
    return fail(std::ferror(in.get()) ? "cannot read input" : "cannot write output");
}
