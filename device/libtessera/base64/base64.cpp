#include "base64/base64.h"

#include <array>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kFill = '-';
constexpr int kInvalid = -1;

// The reverse table covers every byte value, so a text with bytes above 0x7F
// never reads outside it. It is built at compile time: no first-use race
// between threads that decode at the same moment.
constexpr std::array<int8_t, 256> makeReverseTable()
{
    std::array<int8_t, 256> table{};
    for (auto& entry : table)
        entry = kInvalid;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    // The fill character stands for zero bits.
    table[static_cast<unsigned char>(kFill)] = 0;
    return table;
}

constexpr std::array<int8_t, 256> kReverse = makeReverseTable();

unsigned sextet(char c)
{
    const int value = kReverse[static_cast<unsigned char>(c)];
    return value == kInvalid ? 0u : static_cast<unsigned>(value);
}

}  // namespace

char* T_comm_url_base64Encode(const unsigned char* data, unsigned int size)
{
    if (!data)
        return nullptr;

    // Sized in 64 bits: on the camera's 32-bit size_t, 4/3 of a large count
    // would wrap around to a small buffer.
    const uint64_t groups = (static_cast<uint64_t>(size) + 2) / 3;
    const uint64_t textSize = groups * 4 + 1;
    if (textSize > static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()))
        return nullptr;

    char* text = new (std::nothrow) char[static_cast<std::size_t>(textSize)];
    if (!text)
        return nullptr;

    char* out = text;
    unsigned int i = 0;
    for (; size - i >= 3; i += 3) {
        const uint32_t bits = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        *out++ = kAlphabet[(bits >> 18) & 0x3F];
        *out++ = kAlphabet[(bits >> 12) & 0x3F];
        *out++ = kAlphabet[(bits >> 6) & 0x3F];
        *out++ = kAlphabet[bits & 0x3F];
    }
    const unsigned int rest = size - i;
    if (rest > 0) {
        uint32_t bits = uint32_t{data[i]} << 16;
        if (rest == 2)
            bits |= uint32_t{data[i + 1]} << 8;
        *out++ = kAlphabet[(bits >> 18) & 0x3F];
        *out++ = kAlphabet[(bits >> 12) & 0x3F];
        *out++ = rest == 2 ? kAlphabet[(bits >> 6) & 0x3F] : kFill;
        *out++ = kFill;
    }
    *out = '\0';
    return text;
}

unsigned char* T_comm_url_base64Decode(const char* text, unsigned int& size)
{
    if (!text)
        return nullptr;

    const std::size_t length = std::strlen(text);
    const std::size_t groups = length / 4;
    // The decoded count must fit the caller's unsigned length.
    if (groups > std::numeric_limits<unsigned int>::max() / 3)
        return nullptr;

    std::vector<unsigned char> bytes;
    bytes.reserve(groups * 3);
    std::size_t fills = 0;
    for (std::size_t g = 0; g < groups; ++g) {
        const char* in = text + g * 4;
        uint32_t bits = 0;
        for (int k = 0; k < 4; ++k) {
            bits = (bits << 6) | sextet(in[k]);
            if (in[k] == kFill)
                ++fills;
        }
        bytes.push_back(static_cast<unsigned char>(bits >> 16));
        bytes.push_back(static_cast<unsigned char>(bits >> 8));
        bytes.push_back(static_cast<unsigned char>(bits));
    }

    // Every fill character stood for one padding byte, which decodes as zero.
    while (fills > 0 && !bytes.empty() && bytes.back() == 0) {
        bytes.pop_back();
        --fills;
    }

    unsigned char* result = new (std::nothrow) unsigned char[bytes.size() + 1];
    if (!result)
        return nullptr;
    if (!bytes.empty())
        std::memcpy(result, bytes.data(), bytes.size());
    result[bytes.size()] = '\0';
    size = static_cast<unsigned int>(bytes.size());
    return result;
}
