#include "rsa_verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include <mbedtls/bignum.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <zlib.h>

#include "logger/logger.h"
#include "run_program.h"
#include "upgrade.h"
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

namespace {

constexpr unsigned kSha256Len = 32;

// A parsed key, released on every road out of the check.
class PublicKey {
public:
    PublicKey() { mbedtls_pk_init(&ctx_); }
    ~PublicKey() { mbedtls_pk_free(&ctx_); }
    PublicKey(const PublicKey&) = delete;
    PublicKey& operator=(const PublicKey&) = delete;
    mbedtls_pk_context* get() { return &ctx_; }

private:
    mbedtls_pk_context ctx_;
};

// `sig_len` null: the caller vouches for the key's length of signature bytes.
int verify_file(const char* key_file, const char* file, const unsigned char* sig, const std::size_t* sig_len)
{
    PublicKey key;
    int ret = mbedtls_pk_parse_public_keyfile(key.get(), key_file);
    if (ret != 0) {
        LOG_ERROR("err: {}", ret);
        return ret;
    }
    // Only the maker's RSA key can have made the signature; a key of any
    // other kind in the key file fails every file.
    if (mbedtls_pk_get_type(key.get()) != MBEDTLS_PK_RSA)
        return MBEDTLS_ERR_PK_TYPE_MISMATCH;
    mbedtls_rsa_context* rsa = mbedtls_pk_rsa(*key.get());
    const std::size_t rsa_len = mbedtls_rsa_get_len(rsa);
    // mbedTLS reads exactly rsa_len bytes of signature: a shorter one would be
    // read past its end, a longer one would be taken only in part.
    if (sig_len && *sig_len != rsa_len) {
        LOG_ERROR("signature of {} bytes, rsa_len:{}", *sig_len, rsa_len);
        return MBEDTLS_ERR_RSA_VERIFY_FAILED;
    }

    unsigned char digest[kSha256Len];
    ret = mbedtls_md_file(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), file, digest);
    if (ret != 0) {
        LOG_ERROR("err: {}", ret);
        return ret;
    }
    ret = mbedtls_rsa_pkcs1_verify(rsa, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, MBEDTLS_MD_SHA256, kSha256Len, digest,
                                   sig);
    if (ret != 0) {
        LOG_ERROR("mbedtls_rsa_pkcs1_verify err:{}, rsa_len:{}", -ret, rsa_len);
        return ret;
    }
    return 0;
}

// The signature file's bytes, only when the whole file was read. No modulus
// that mbedTLS can use is longer than MBEDTLS_MPI_MAX_SIZE, so a larger file
// is refused unread.
bool read_signature(const std::string& path, std::vector<unsigned char>& sig)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || st.st_size < 0 || st.st_size > MBEDTLS_MPI_MAX_SIZE) {
        LOG_ERROR("signature file {} cannot be used", path);
        return false;
    }
    sig.resize(static_cast<std::size_t>(st.st_size));
    std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!in || std::fread(sig.data(), 1, sig.size(), in.get()) != sig.size()) {
        LOG_ERROR("signature file {} cannot be read", path);
        return false;
    }
    return true;
}

}  // namespace

bool is_signature_file(const std::string& path)
{
    const auto dot = path.rfind('.');
    return dot != std::string::npos && path.compare(dot + 1, std::string::npos, "sig") == 0;
}

int rsa_verify(const char* key_file, const char* file, unsigned char* sig)
{
    return verify_file(key_file, file, sig, nullptr);
}

int rsa_verify(const char* key_file, const char* file, const unsigned char* sig, std::size_t sig_len)
{
    return verify_file(key_file, file, sig, &sig_len);
}

int rsa_verify(std::vector<std::string> list)
{
    // A package that unpacked to nothing has nothing the maker signed.
    if (list.empty()) {
        LOG_ERROR("no file.");
        return -1;
    }
    for (const auto& path : list) {
        if (is_signature_file(path))
            continue;
        const std::string sig_path = path + ".sig";
        if (std::find(list.begin(), list.end(), sig_path) == list.end()) {
            LOG_ERROR("file {}.sig cannot find.", path);
            return -1;
        }
        std::vector<unsigned char> sig;
        if (!read_signature(sig_path, sig) || rsa_verify(kUpdatePublicKey, path.c_str(), sig.data(), sig.size()) != 0) {
            LOG_ERROR("file {} signature fail", path);
            return -1;
        }
    }
    return 0;
}

int check_soc_valid(int type, const std::vector<std::string>& list)
{
    // Controller images have no chip check; a list package's system-on-chip
    // sub-package is checked on its own.
    if (type != FILE_TYPE_SOC)
        return 0;
    // Only a script that came with this package, and so has just passed the
    // signature check, may decide; one an earlier package left is ignored.
    struct stat st {};
    if (::lstat(kCheckChipScript, &st) != 0 || std::find(list.begin(), list.end(), kCheckChipScript) == list.end())
        return 0;
    if (run_program({kCheckChipScript}) != 0) {
        LOG_ERROR("check soc invalid.");
        return -1;
    }
    return 0;
}
