/*
 * Makes repeatable mbedTLS keys for tests: a xorshift byte source seeds a CTR-DRBG, which
 * generates an RSA key with exponent 65537 or a P-256 EC key, so a given seed repeats its key.
 * TestKey owns its pk context through a unique_ptr whose deleter both frees and deletes it.
 * Signing hashes the data and signs with a second generator seeded from seed_ + 1, so PSS salts
 * repeat too. Each mbedTLS failure becomes a runtime_error naming the call and its code.
 */
#include "test_keys.h"

#include <stdexcept>
#include <vector>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/md.h>
#include <mbedtls/rsa.h>

#include "libcommon/t_common.h"
#include "package_builder.h"
#include "rsa_verify.h"

namespace windlass_testing {

namespace {

void check(int ret, const char* what)
{
    if (ret != 0)
        throw std::runtime_error(std::string(what) + " failed: " + std::to_string(ret));
}

// Seeded byte source for the generator, so that keys repeat from run to run.
int seeded_entropy(void* state, unsigned char* out, std::size_t len)
{
    // Each byte takes one full xorshift step and keeps the low byte. Example: state 1 becomes
    // 8193, stays 8193, then becomes 270369 (0x42021), so the byte is 0x21.
    auto* x = static_cast<std::uint32_t*>(state);
    for (std::size_t i = 0; i < len; ++i) {
        *x ^= *x << 13;
        *x ^= *x >> 17;
        *x ^= *x << 5;
        out[i] = static_cast<unsigned char>(*x);
    }
    return 0;
}

// A deterministic random generator for key making and for PSS salts.
class Drbg {
public:
    // A zero state would stay zero through every xorshift step, so seed 0 becomes 1.
    explicit Drbg(std::uint32_t seed) : state_(seed ? seed : 1)
    {
        mbedtls_ctr_drbg_init(&ctx_);
        check(mbedtls_ctr_drbg_seed(&ctx_, seeded_entropy, &state_, nullptr, 0), "mbedtls_ctr_drbg_seed");
    }
    ~Drbg() { mbedtls_ctr_drbg_free(&ctx_); }
    // ctx_ holds a pointer to state_ as its entropy source, so a copy would keep drawing from the
    // original's state.
    Drbg(const Drbg&) = delete;
    Drbg& operator=(const Drbg&) = delete;
    mbedtls_ctr_drbg_context* get() { return &ctx_; }

private:
    std::uint32_t state_;
    mbedtls_ctr_drbg_context ctx_;
};

std::vector<unsigned char> digest(mbedtls_md_type_t type, const std::string& data)
{
    const mbedtls_md_info_t* info = mbedtls_md_info_from_type(type);
    // Sized to the algorithm's digest length, for example 32 bytes for SHA-256.
    std::vector<unsigned char> out(mbedtls_md_get_size(info));
    check(mbedtls_md(info, reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data()), "mbedtls_md");
    return out;
}

}  // namespace

void TestKey::Free::operator()(mbedtls_pk_context* pk) const
{
    mbedtls_pk_free(pk);
    // Pairs with the new in the private constructor.
    delete pk;
}

TestKey::TestKey() : pk_(new mbedtls_pk_context), seed_(0) { mbedtls_pk_init(pk_.get()); }

TestKey TestKey::rsa(unsigned bits, std::uint32_t seed)
{
    TestKey key;
    key.seed_ = seed;
    // The generator lives only while the key is made; the key keeps just the seed, for signing.
    Drbg drbg(seed);
    check(mbedtls_pk_setup(key.pk_.get(), mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)), "mbedtls_pk_setup");
    check(mbedtls_rsa_gen_key(mbedtls_pk_rsa(*key.pk_), mbedtls_ctr_drbg_random, drbg.get(), bits, 65537),
          "mbedtls_rsa_gen_key");
    return key;
}

TestKey TestKey::ec(std::uint32_t seed)
{
    TestKey key;
    key.seed_ = seed;
    Drbg drbg(seed);
    check(mbedtls_pk_setup(key.pk_.get(), mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)), "mbedtls_pk_setup");
    check(mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(*key.pk_), mbedtls_ctr_drbg_random, drbg.get()),
          "mbedtls_ecp_gen_key");
    return key;
}

std::string TestKey::public_pem() const
{
    std::vector<unsigned char> buf(8192);
    check(mbedtls_pk_write_pubkey_pem(pk_.get(), buf.data(), buf.size()), "mbedtls_pk_write_pubkey_pem");
    // The PEM writer ends its output with a NUL, so the string stops there.
    return std::string(reinterpret_cast<const char*>(buf.data()));
}

std::string TestKey::public_der() const
{
    // The DER form is written at the end of the buffer.
    std::vector<unsigned char> buf(8192);
    // Returns the number of bytes written at the buffer's end, or a negative error.
    const int len = mbedtls_pk_write_pubkey_der(pk_.get(), buf.data(), buf.size());
    if (len < 0)
        check(len, "mbedtls_pk_write_pubkey_der");
    return std::string(reinterpret_cast<const char*>(buf.data() + buf.size() - len), static_cast<std::size_t>(len));
}

std::size_t TestKey::length() const { return mbedtls_rsa_get_len(mbedtls_pk_rsa(*pk_)); }

std::string TestKey::sign_with(mbedtls_md_type_t md, bool pss, const std::string& data) const
{
    const auto hash = digest(md, data);
    // Every signature is exactly the modulus length.
    std::string sig(length(), '\0');
    // A seed of 0xFFFFFFFF wraps to 0 here, which Drbg turns into 1.
    Drbg drbg(seed_ + 1);
    auto* out = reinterpret_cast<unsigned char*>(&sig[0]);
    const auto hash_len = static_cast<unsigned>(hash.size());
    mbedtls_rsa_context* rsa = mbedtls_pk_rsa(*pk_);
    if (pss) {
        // mbedTLS signs PSS only with a context set to that padding.
        mbedtls_rsa_set_padding(rsa, MBEDTLS_RSA_PKCS_V21, md);
        const int ret = mbedtls_rsa_rsassa_pss_sign(rsa, mbedtls_ctr_drbg_random, drbg.get(), MBEDTLS_RSA_PRIVATE, md,
                                                    hash_len, hash.data(), out);
        // Padding goes back to v1.5 before check can throw, so later non-PSS signatures use v1.5
        // even after a failed PSS signing.
        mbedtls_rsa_set_padding(rsa, MBEDTLS_RSA_PKCS_V15, MBEDTLS_MD_NONE);
        check(ret, "mbedtls_rsa_rsassa_pss_sign");
    } else {
        check(mbedtls_rsa_pkcs1_sign(rsa, mbedtls_ctr_drbg_random, drbg.get(), MBEDTLS_RSA_PRIVATE, md, hash_len,
                                     hash.data(), out),
              "mbedtls_rsa_pkcs1_sign");
    }
    return sig;
}

std::string TestKey::sign(const std::string& data) const { return sign_with(MBEDTLS_MD_SHA256, false, data); }
std::string TestKey::sign_sha1(const std::string& data) const { return sign_with(MBEDTLS_MD_SHA1, false, data); }
std::string TestKey::sign_pss(const std::string& data) const { return sign_with(MBEDTLS_MD_SHA256, true, data); }

void install_public_key(const std::string& pem)
{
    const std::string path = kUpdatePublicKey;
    // Example: "/a/b/key.pem" gives the folder "/a/b/", while a path with no '/' gives an empty
    // folder name.
    T_comm_mkdir(path.substr(0, path.rfind('/') + 1));
    camera_testing::write_file(path, pem);
}

}  // namespace windlass_testing
