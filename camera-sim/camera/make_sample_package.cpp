// Makes a signed system-on-chip package for the simulated camera.
//
//   make-sample-package --key PRIVATE.pem --version 1.0.101 [--payload-kib N] OUTPUT.bin

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "sample_package.h"

int main(int argc, char** argv)
{
    camera_sim::SamplePackage package;
    std::string output;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option takes the next argument only when there is one. A trailing option falls into
        // the last branch and so leads to the usage message.
        if (arg == "--key" && i + 1 < argc)
            package.signingKey = argv[++i];
        else if (arg == "--version" && i + 1 < argc)
            package.version = argv[++i];
        else if (arg == "--payload-kib" && i + 1 < argc)
            package.payloadSize = static_cast<std::size_t>(std::strtoul(argv[++i], nullptr, 10)) * 1024;
        else if (output.empty() && !arg.empty() && arg[0] != '-')
            output = arg;
        else
            output.clear(), i = argc;
    }
    if (output.empty() || package.signingKey.empty()) {
        std::fprintf(stderr,
                     "usage: make-sample-package --key PRIVATE.pem [--version V] [--payload-kib N] OUTPUT.bin\n");
        return 2;
    }
    try {
        // The size printed is that of the bytes returned, which are the bytes written to the file.
        const std::string bytes = camera_sim::writeSamplePackage(output, package);
        std::printf("%s: version %s, %zu bytes\n", output.c_str(), package.version.c_str(), bytes.size());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make-sample-package: %s\n", error.what());
        return 1;
    }
    return 0;
}
