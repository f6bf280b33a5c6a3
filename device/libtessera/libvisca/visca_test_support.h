#pragma once
// What the parser and display tests share: messages written as hex text.

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace visca_test {

using Bytes = std::vector<unsigned char>;

// "81 09 04 4F FF" -> the five bytes.
inline Bytes bytes(const std::string& hexText)
{
    Bytes out;
    std::istringstream in(hexText);
    std::string part;
    while (in >> part)
        out.push_back(static_cast<unsigned char>(std::stoul(part, nullptr, 16)));
    return out;
}

inline std::string hex(const unsigned char* data, std::size_t size)
{
    std::string text;
    char part[4];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(part, sizeof part, "%02X ", data[i]);
        text += part;
    }
    if (!text.empty())
        text.pop_back();
    return text;
}

inline std::string hex(const Bytes& data)
{
    return hex(data.data(), data.size());
}

}  // namespace visca_test
