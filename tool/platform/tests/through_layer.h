#pragma once
// Whole files written and read through the layer's own file calls, so that
// a test sees a UTF-8 path (outside the code page, beyond 260 characters)
// as the layer's callers do.
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/files.h"

namespace throughlayer {

inline bool writeFile(const std::string& path, const std::string& bytes)
{
    std::FILE* file = platform::openFile(path, "wb");
    if (!file)
        return false;
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

// The file's bytes; empty when it does not open.
inline std::string readFile(const std::string& path)
{
    std::string bytes;
    if (std::FILE* file = platform::openFile(path, "rb")) {
        char block[4096];
        std::size_t n;
        while ((n = std::fread(block, 1, sizeof block, file)) > 0)
            bytes.append(block, n);
        std::fclose(file);
    }
    return bytes;
}

// The program's current folder, for as long as the object lives: what a
// relative path, or any argument a helper might read as one, is taken
// against. An ASCII path, as the temporary folder's is.
class InFolder {
public:
    explicit InFolder(const std::string& path) : saved_(std::filesystem::current_path())
    {
        std::filesystem::current_path(path);
    }
    ~InFolder()
    {
        std::error_code error;
        std::filesystem::current_path(saved_, error);
    }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

private:
    std::filesystem::path saved_;
};

}  // namespace throughlayer
