/*
 * Tests that protectBytes seals a string so that unprotectBytes gives back exactly those bytes.
 * They also test that unprotectBytes refuses bytes it did not make and bytes altered after
 * sealing. Outside Windows, each test points the data folder at a fresh temporary folder, so the
 * key is made there.
 */
#include "platform/secret_bytes.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "test_network.h"

using platform::protectBytes;
using platform::unprotectBytes;

class SecretBytes : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifndef _WIN32
        // The user's key goes to the data folder: this test's own.
        setenv("XDG_DATA_HOME", home.path().c_str(), 1);
#endif
    }
    testsupport::TempFolder home;
};

TEST_F(SecretBytes, RoundTripsAnySecretWithoutShowingIt)
{
    // The secrets are an ordinary text, an empty string, a NUL kept inside by the length 11, a
    // long run and multi-byte UTF-8.
    const std::string secrets[] = {
        "Qx7mR2vK9pL4sT1", "", std::string("zero\0inside", 11), std::string(300, 'p'), "\xC3\xA4\xE2\x82\xAC",
    };
    for (const std::string& secret : secrets) {
        SCOPED_TRACE(secret.size());
        auto sealed = protectBytes(secret);
        ASSERT_TRUE(sealed.has_value());
        // An empty secret is found at position 0 of any string, and very short ones could appear
        // by chance, so only four or more bytes are searched.
        if (secret.size() >= 4) {
            EXPECT_EQ(sealed->find(secret), std::string::npos) << "the clear text is in the protected form";
        }
        auto opened = unprotectBytes(*sealed);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(*opened, secret);
        // Each protection is a fresh one.
        EXPECT_NE(protectBytes(secret), sealed);
    }
}

TEST_F(SecretBytes, RefusesWhatItDidNotMake)
{
    for (const std::string& foreign : {std::string(), std::string("Qx7mR2vK9pL4sT1"), std::string(64, '\0')})
        EXPECT_FALSE(unprotectBytes(foreign).has_value()) << foreign.size();
}

TEST_F(SecretBytes, RefusesAlteredBytes)
{
    if (testsupport::underWine())
        GTEST_SKIP() << "wine's data protection does not check its bytes; tamper detection needs Windows";
    auto sealed = protectBytes("Qx7mR2vK9pL4sT1");
    ASSERT_TRUE(sealed.has_value());
    // The first, middle and last bytes each get their lowest bit flipped in their own copy, so
    // each change is refused on its own.
    for (std::size_t at : {std::size_t(0), sealed->size() / 2, sealed->size() - 1}) {
        std::string altered = *sealed;
        altered[at] = static_cast<char>(altered[at] ^ 0x01);
        EXPECT_FALSE(unprotectBytes(altered).has_value()) << "byte " << at;
    }
    // A sealed form cut short by one byte must be refused too.
    EXPECT_FALSE(unprotectBytes(sealed->substr(0, sealed->size() - 1)).has_value());
}
