// The signature stand-in must sign exactly as the camera checks: RSASSA-
// PKCS1-v1_5 over the SHA-256 of the whole file, raw signature in FILE.sig.

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

namespace {

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Returns 0 only when the key parses, the file hashes and the signature checks out. The first
// nonzero mbedtls code skips the later steps, and the key context is freed on every path.
int verify(const std::string& publicKey, const std::string& file, const std::string& signature)
{
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    int rc = mbedtls_pk_parse_public_keyfile(&pk, publicKey.c_str());
    unsigned char hash[32];
    if (rc == 0)
        rc = mbedtls_md_file(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), file.c_str(), hash);
    if (rc == 0)
        rc = mbedtls_rsa_pkcs1_verify(mbedtls_pk_rsa(pk), nullptr, nullptr, MBEDTLS_RSA_PUBLIC, MBEDTLS_MD_SHA256, 32,
                                      hash, reinterpret_cast<const unsigned char*>(signature.data()));
    mbedtls_pk_free(&pk);
    return rc;
}

// The arguments go through the shell, so they may carry redirections. The result is the raw status
// from system, which is zero when the tool exits with 0.
int corbel(const std::string& args) { return std::system((std::string(CORBEL) + " " + args).c_str()); }

}  // namespace

TEST(Corbel, SignsFilesTheWayTheCameraVerifiesThem)
{
    const std::string dir = "/tmp/corbel-test";
    // Starting from an empty directory keeps signatures left in it from passing the checks below.
    std::system(("rm -rf " + dir + " && mkdir -p " + dir).c_str());
    ASSERT_EQ(corbel("genkey " + dir + "/key.pem " + dir + "/public.pem 1024"), 0);
    std::ofstream(dir + "/a.bin", std::ios::binary) << std::string(5000, 'a');
    std::ofstream(dir + "/b.bin", std::ios::binary) << "";
    ASSERT_EQ(corbel("sign " + dir + "/key.pem " + dir + "/a.bin " + dir + "/b.bin"), 0);

    const std::string signature = readFile(dir + "/a.bin.sig");
    // A 1024-bit key gives a raw signature of 128 bytes.
    EXPECT_EQ(signature.size(), 128u);
    EXPECT_EQ(verify(dir + "/public.pem", dir + "/a.bin", signature), 0);
    // b.bin is empty, so this checks that a zero-byte file is signed too.
    EXPECT_EQ(verify(dir + "/public.pem", dir + "/b.bin", readFile(dir + "/b.bin.sig")), 0);
    // The signature of a.bin must fail on b.bin, since it covers that file's hash.
    EXPECT_NE(verify(dir + "/public.pem", dir + "/b.bin", signature), 0);

    // A missing key or a missing input file must make the tool exit nonzero.
    EXPECT_NE(corbel("sign " + dir + "/missing.pem " + dir + "/a.bin 2>/dev/null"), 0);
    EXPECT_NE(corbel("sign " + dir + "/key.pem " + dir + "/missing.bin 2>/dev/null"), 0);
}
