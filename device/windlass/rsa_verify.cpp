#include "rsa_verify.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <zlib.h>

#include "logger/logger.h"
#include "run_program.h"
#include "zlib_uncompress.h"

int aes_decompress(const char* path, std::vector<std::string>& list)
{
    // A decrypted package left by an earlier install must never be taken for
    // this one's when `cipher` fails.
    std::remove(kDecryptedPackage);
    run_program({"cipher", "0", path, kDecryptedPackage});
    if (::access(kDecryptedPackage, F_OK) != 0) {
        LOG_ERROR("file no found {}", kDecryptedPackage);
        return -1;
    }
    std::remove(path);

    unsigned type = 0;
    if (FILE* bin = std::fopen(kDecryptedPackage, "rb")) {
        const int first = std::fgetc(bin);
        type = first == EOF ? 0 : static_cast<unsigned>(first);
        std::fclose(bin);
    }
    LOG_INFO("file type {}", type);
    if (type > 3) {
        LOG_ERROR("invalid file type {}", type);
        return -1;
    }

    const int fd = ::open(kDecryptedPackage, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        LOG_ERROR("tar file {} is invalid", kDecryptedPackage);
        return -1;
    }
    // The gzip stream follows the type byte. From gzdopen on the reader owns
    // the descriptor and closes it.
    ::lseek(fd, 1, SEEK_SET);
    gzFile in = gzdopen(fd, "rb");
    if (!in) {
        LOG_ERROR("gzopen {} failed", kDecryptedPackage);
        ::close(fd);
        return -1;
    }
    FILE* out = std::fopen(kPackageArchive, "wb");
    if (!out) {
        LOG_ERROR("fopen {} failed", kPackageArchive);
        gzclose(in);
        return -1;
    }
    if (gz_uncompress(in, out) != 0) {
        // A damaged package fails this install only; the daemon goes on.
        std::remove(kDecryptedPackage);
        std::remove(kPackageArchive);
        return -1;
    }
    std::remove(kDecryptedPackage);

    // An archive that cannot be read leaves the list empty, which the
    // signature check then refuses.
    tar_uncompress(kPackageArchive, list);
    LOG_INFO("uncompress success. {}", type);
    std::remove(kPackageArchive);
    return static_cast<int>(type);
}
