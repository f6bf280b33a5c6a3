#pragma once
// Real keys for the signature tests, made with mbedTLS when a test asks for
// them: RSA keys that sign like the maker's tools (PKCS#1 v1.5 over SHA-256)
// and, to be refused, with SHA-1 or PSS; and an EC key, which the camera must
// never accept. Keys come from a seeded generator, so a failure can be
// reproduced with the same key.

#include <cstdint>
#include <memory>
#include <string>

#include <mbedtls/md.h>
#include <mbedtls/pk.h>

namespace windlass_testing {

class TestKey {
public:
    static TestKey rsa(unsigned bits, std::uint32_t seed);
    static TestKey ec(std::uint32_t seed);

    // The public half, as the camera's key file holds it.
    std::string public_pem() const;
    std::string public_der() const;

    // Modulus length in bytes (RSA keys only): the length of every signature.
    std::size_t length() const;

    // Raw signatures over `data` (RSA keys only).
    std::string sign(const std::string& data) const;       // PKCS#1 v1.5, SHA-256
    std::string sign_sha1(const std::string& data) const;  // PKCS#1 v1.5, SHA-1
    std::string sign_pss(const std::string& data) const;   // PSS, SHA-256

private:
    struct Free {
        void operator()(mbedtls_pk_context* pk) const;
    };
    TestKey();
    std::string sign_with(mbedtls_md_type_t md, bool pss, const std::string& data) const;
    std::unique_ptr<mbedtls_pk_context, Free> pk_;
    std::uint32_t seed_;
};

// The camera's key file, written with `pem` (creating its folders).
void install_public_key(const std::string& pem);

}  // namespace windlass_testing
