#include "base64/base64.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct TextDeleter {
    void operator()(char* p) const { delete[] p; }
};
struct BytesDeleter {
    void operator()(unsigned char* p) const { delete[] p; }
};
using Text = std::unique_ptr<char, TextDeleter>;
using Bytes = std::unique_ptr<unsigned char, BytesDeleter>;

std::string encode(const std::string& bytes)
{
    Text text(T_comm_url_base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<unsigned int>(bytes.size())));
    return text ? std::string(text.get()) : std::string("<null>");
}

// Decodes and checks the NUL behind the result on the way.
std::string decode(const char* text)
{
    unsigned int size = 12345;
    Bytes bytes(T_comm_url_base64Decode(text, size));
    if (!bytes)
        return "<null>";
    EXPECT_EQ(bytes.get()[size], '\0') << "no NUL after the decoded bytes of " << text;
    return std::string(reinterpret_cast<const char*>(bytes.get()), size);
}

}  // namespace

TEST(Base64, EncodesWithDashFill)
{
    struct Case {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"", ""},
        {"a", "YQ--"},
        {"ab", "YWI-"},
        {"abc", "YWJj"},
        {"abcd", "YWJjZA--"},
        {"Man is", "TWFuIGlz"},
        {std::string("\x00", 1), "AA--"},
        {std::string("\x00\x00\x00", 3), "AAAA"},
        {"\xff\xfe\xfd", "//79"},
        {"\xfb\xff", "+/8-"},
        {"\x80", "gA--"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encode(c.bytes), c.text) << "bytes of size " << c.bytes.size();
}

TEST(Base64, DecodesWholeGroupsAndDropsOneZeroPerFill)
{
    struct Case {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"YQ--", "a"},
        {"YWI-", "ab"},
        {"YWJj", "abc"},
        // "=" is not the fill character: it decodes as zero bits and stays.
        {"YQ==", std::string("a\0\0", 3)},
        // A trailing part of fewer than four characters is ignored.
        {"YWJjZA", "abc"},
        {"YWJjZ", "abc"},
        {"YWJjZAx", "abc"},
        {"", ""},
        {"Y", ""},
        {"YQ-", ""},
        // Fill characters drop trailing zero bytes only, and only as many
        // as there are fills.
        {"AA--", std::string("\0", 1)},
        {"AAA-", std::string("\0\0", 2)},
        {"AAAA", std::string("\0\0\0", 3)},
        {"AAAAAA--", std::string("\0\0\0\0", 4)},
        // A fill in the middle still counts, but a non-zero byte stops it.
        {"YQ--YWJj", std::string("a\0\0abc", 6)},
        {"YQ--AAAA", std::string("a\0\0\0", 4)},
        // Characters outside the alphabet count as zero bits.
        {"Y*Jj", std::string("`\x02\x63", 3)},
        {"//79", "\xff\xfe\xfd"},
        {"gA--", "\x80"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode(c.text), c.bytes) << "text \"" << c.text << "\"";
}

TEST(Base64, BytesAboveAsciiInTheTextDecodeAsZeroBits)
{
    // Every byte value, as the text, must stay inside the reverse table.
    for (int high = 0x80; high <= 0xFF; ++high) {
        const char text[] = {static_cast<char>(high), 'A', 'A', 'A', '\0'};
        EXPECT_EQ(decode(text), std::string("\0\0\0", 3)) << "byte " << high;
    }
}

TEST(Base64, RoundTripsEveryByteValueAtEveryLength)
{
    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(255 - i));
    for (std::size_t len = 0; len <= all.size(); ++len) {
        // The fill characters stand exactly for the zero padding, so even
        // samples that end in zero bytes come back whole.
        const std::string sample = all.substr(0, len);
        const std::string text = encode(sample);
        EXPECT_EQ(decode(text.c_str()), sample) << "length " << len;
    }
}

TEST(Base64, NullInputs)
{
    EXPECT_EQ(T_comm_url_base64Encode(nullptr, 3), nullptr);
    unsigned int size = 77;
    EXPECT_EQ(T_comm_url_base64Decode(nullptr, size), nullptr);
    EXPECT_EQ(size, 77u);
}

TEST(Base64, FirstDecodesOnSeveralThreadsAgree)
{
    std::vector<std::thread> threads;
    std::vector<std::string> results(8);
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&results, i] {
            unsigned int size = 0;
            Bytes bytes(T_comm_url_base64Decode("TWFuIGlz", size));
            results[i].assign(reinterpret_cast<const char*>(bytes.get()), size);
        });
    for (auto& t : threads)
        t.join();
    for (const auto& r : results)
        EXPECT_EQ(r, "Man is");
}
