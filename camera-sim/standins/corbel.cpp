// Stand-in for the maker's signature tool Corbel: makes RSA keys and signs
// package files the way the camera's daemon checks them (RSASSA-PKCS1-v1_5
// over SHA-256, the raw signature in FILE.sig). The tool only carries it;
// tests use it to make signed packages.
//
//   corbel genkey <private.pem> <public.pem> [bits]
//   corbel sign <private.pem> <file>...        writes <file>.sig for each
//
// On any error it exits non-zero.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

namespace {

// Prints the message with the mbedtls return code (0 when there is none, as after a failed file
// write) and gives exit status 1.
int fail(const std::string& what, int code = 0)
{
    std::fprintf(stderr, "corbel (stand-in): %s (%d)\n", what.c_str(), code);
    return 1;
}

// Entropy source and CTR-DRBG generator, set up in the constructor and freed in the destructor so
// every return path releases them; seed must succeed before drbg is used.
struct Random {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    Random()
    {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
    }
    ~Random()
    {
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
    int seed()
    {
        static const unsigned char label[] = "corbel";
        return mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, label, sizeof label - 1);
    }
};

struct Key {
    mbedtls_pk_context pk;
    Key() { mbedtls_pk_init(&pk); }
    ~Key() { mbedtls_pk_free(&pk); }
};

// Closes the file even when the write fell short; true only if every byte went out and the close
// succeeded.
bool writeFile(const std::string& path, const unsigned char* data, std::size_t size)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    bool ok = std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && ok;
}

int genkey(const std::string& privatePath, const std::string& publicPath, unsigned bits)
{
    Random random;
    Key key;
    int rc = random.seed();
    if (rc == 0)
        rc = mbedtls_pk_setup(&key.pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA));
    // RSA with public exponent 65537 and the bit count from the command line.
    if (rc == 0)
        rc = mbedtls_rsa_gen_key(mbedtls_pk_rsa(key.pk), mbedtls_ctr_drbg_random, &random.drbg, bits, 65537);
    if (rc != 0)
        return fail("cannot make a key", rc);
    // The PEM writers leave NUL-terminated text in this buffer, reused for both keys, so the
    // std::string built from it stops at that NUL and gives the byte count to write.
    std::vector<unsigned char> pem(16000);
    if ((rc = mbedtls_pk_write_key_pem(&key.pk, pem.data(), pem.size())) != 0 ||
        !writeFile(privatePath, pem.data(), std::string(reinterpret_cast<char*>(pem.data())).size()))
        return fail("cannot write " + privatePath, rc);
    if ((rc = mbedtls_pk_write_pubkey_pem(&key.pk, pem.data(), pem.size())) != 0 ||
        !writeFile(publicPath, pem.data(), std::string(reinterpret_cast<char*>(pem.data())).size()))
        return fail("cannot write " + publicPath, rc);
    return 0;
}

int sign(const std::string& privatePath, const std::vector<std::string>& files)
{
    Random random;
    Key key;
    int rc = random.seed();
    if (rc == 0)
        rc = mbedtls_pk_parse_keyfile(&key.pk, privatePath.c_str(), nullptr);
    // A key that parses but is not RSA is refused as well.
    if (rc != 0 || mbedtls_pk_get_type(&key.pk) != MBEDTLS_PK_RSA)
        return fail("cannot read the RSA key " + privatePath, rc);
    // Files are signed in the given order; the first failure ends the run, and .sig files already
    // written for earlier files stay.
    for (const std::string& file : files) {
        unsigned char hash[32];
        // SHA-256 of the whole file as read from disk, 32 bytes.
        rc = mbedtls_md_file(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), file.c_str(), hash);
        if (rc != 0)
            return fail("cannot read " + file, rc);
        std::vector<unsigned char> signature(MBEDTLS_PK_SIGNATURE_MAX_SIZE);
        std::size_t length = 0;
        // Signs the digest with the key's RSA padding; length receives the signature size, the key
        // size in bytes (128 for 1024 bits).
        rc = mbedtls_pk_sign(&key.pk, MBEDTLS_MD_SHA256, hash, sizeof hash, signature.data(), &length,
                             mbedtls_ctr_drbg_random, &random.drbg);
        if (rc != 0 || !writeFile(file + ".sig", signature.data(), length))
            return fail("cannot sign " + file, rc);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // genkey takes two paths and an optional bit count (default 2048; atoi turns text that is not
    // a number into 0); sign takes a key and at least one file. Anything else exits 2, apart from
    // the failure status 1.
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 3 && args.size() <= 4 && args[0] == "genkey")
        return genkey(args[1], args[2], args.size() == 4 ? static_cast<unsigned>(std::atoi(args[3].c_str())) : 2048);
    if (args.size() >= 3 && args[0] == "sign")
        return sign(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
    std::fprintf(stderr, "usage: corbel genkey <private.pem> <public.pem> [bits]\n"
                         "       corbel sign <private.pem> <file>...\n");
    return 2;
}
