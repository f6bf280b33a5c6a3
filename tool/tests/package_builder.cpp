/*
 * Builds encrypted firmware packages for tests in a fixed order. ustarArchive lays the entries out
 * as a tar archive with folder entries, and gzipped compresses that in gzip format. writePackage
 * then puts the type byte in front and runs the cipher program to write the final file. When a key
 * is given, each entry's data is signed and the signature is added as a further entry;
 * makeSigningKey makes that key pair.
 */
#include "package_builder.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <zlib.h>

#include "test_network.h"

namespace testsupport {
namespace {

// Writes value as zero-padded octal of width - 1 digits plus the NUL that snprintf adds; width 8
// and 0644 give "0000644". A longer value is cut by snprintf.
void octal(char* field, std::size_t width, unsigned long value)
{
    std::snprintf(field, width, "%0*lo", static_cast<int>(width - 1), value);
}

std::string header(const std::string& name, std::size_t size, char type)
{
    if (name.size() > 100)
        throw std::runtime_error("name too long for ustar: " + name);
    char block[512] = {};
    std::memcpy(block, name.data(), name.size());
    // Fields at their ustar offsets: mode, owner and group ids, size and modification time from
    // 100 to 136, type at 156, magic and version at 257 and 263, owner and group names at 265 and
    // 297.
    octal(block + 100, 8, type == '5' ? 0755 : 0644);
    octal(block + 108, 8, 0);
    octal(block + 116, 8, 0);
    octal(block + 124, 12, size);
    octal(block + 136, 12, 1700000000);
    block[156] = type;
    std::memcpy(block + 257, "ustar", 6);
    std::memcpy(block + 263, "00", 2);
    std::memcpy(block + 265, "root", 4);
    std::memcpy(block + 297, "root", 4);
    // The checksum is summed with its own eight bytes set to spaces, then stored as six octal
    // digits and a NUL, which leaves the eighth byte a space.
    std::memset(block + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : block)
        sum += c;
    std::snprintf(block + 148, 8, "%06o", sum);
    return std::string(block, sizeof block);
}

}  // namespace

std::string ustarArchive(const std::vector<PackageEntry>& entries)
{
    std::string archive;
    std::set<std::string> folders;
    for (const PackageEntry& entry : entries) {
        // Folder entries first, as tar writes them.
        for (std::size_t slash = entry.name.find('/'); slash != std::string::npos;
             slash = entry.name.find('/', slash + 1)) {
            std::string folder = entry.name.substr(0, slash + 1);
            // "a/b/f" yields "a/" and then "a/b/"; the set makes each folder header appear only
            // once across all entries.
            if (folders.insert(folder).second)
                archive += header(folder, 0, '5');
        }
        archive += header(entry.name, entry.data.size(), '0');
        archive += entry.data;
        // Pads the data to whole 512-byte blocks: 100000 bytes leave 160 over, so 352 zeros
        // follow, and empty data gets none.
        archive.append((512 - entry.data.size() % 512) % 512, '\0');
    }
    // Two zero blocks mark the end of the archive.
    archive.append(1024, '\0');
    return archive;
}

std::string gzipped(const std::string& data)
{
    z_stream stream{};
    // Window bits of 15 + 16 ask zlib for a gzip header and trailer instead of the zlib wrapper.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // The output room comes from deflateBound so that one Z_FINISH call should end the stream; any
    // other result throws after deflateEnd has freed the state.
    std::string out(deflateBound(&stream, data.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (rc != Z_STREAM_END)
        throw std::runtime_error("deflate");
    return out;
}

std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(file), {});
}

void writeFile(const std::string& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

void makeSigningKey(const std::string& privateKey, const std::string& publicKey)
{
    if (run({CAMERA_CORBEL, "genkey", privateKey, publicKey, "1024"}) != 0)
        throw std::runtime_error("corbel genkey failed");
}

void writePackage(const std::string& path, int type, const std::vector<PackageEntry>& entries,
                  const std::string& privateKey)
{
    std::vector<PackageEntry> all;
    for (const PackageEntry& entry : entries) {
        all.push_back(entry);
        // Each signature entry directly follows its own entry.
        if (privateKey.empty())
            continue;
        const std::string scratch = path + ".to-sign";
        writeFile(scratch, entry.data);
        // The signing program is expected to write scratch + ".sig"; that is read back, and both
        // scratch files are then removed.
        if (run({CAMERA_CORBEL, "sign", privateKey, scratch}) != 0)
            throw std::runtime_error("corbel sign failed");
        all.push_back({entry.name + ".sig", readFile(scratch + ".sig")});
        std::remove(scratch.c_str());
        std::remove((scratch + ".sig").c_str());
    }
    const std::string plain = path + ".plain";
    writeFile(plain, std::string(1, static_cast<char>(type)) + gzipped(ustarArchive(all)));
    // The plain file is removed before rc is checked, so it does not remain after a failure
    // either.
    int rc = run({CAMERA_CIPHER, "1", plain, path});
    std::remove(plain.c_str());
    if (rc != 0)
        throw std::runtime_error("cipher failed");
}

}  // namespace testsupport
