#pragma once
// Builds firmware packages for tests the way the maker's tools lay them out:
// a ustar archive, gzip'd, behind one type byte, encrypted by the cipher
// stand-in. Every layer can also be had on its own, and archive entries can be
// crafted wrong on purpose (bad names, links, odd sizes or magic). Files can
// be signed for real by the signature tool stand-in.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace camera_testing {

struct TarEntry {
    std::string name;              // stored as given; 100 bytes fill the field with no NUL
    std::string data;
    char type = '0';               // '0' file, '5' folder, '1' hard link, '2' symlink, 'L' long name...
    unsigned mode = 0644;
    std::string linkname;
    std::string magic = std::string("ustar\0", 6);  // "ustar " + " " for the old GNU form
    std::optional<std::string> size_field;          // raw 12-byte size field instead of the octal size
};

// The archive: each entry's header and data padded to 512-byte blocks, then
// two zero blocks unless `end_blocks` is false.
std::string make_tar(const std::vector<TarEntry>& entries, bool end_blocks = true);

// A real gzip stream (zlib, gzip header and trailer) of `data`.
std::string gzip(const std::string& data, int level = 6);

// The decrypted package: the type byte followed by `body` (normally gzip(tar)).
std::string make_decrypted(std::uint8_t type, const std::string& body);

// Encrypts `plain` with the cipher stand-in (mode 1). Throws on failure.
std::string encrypt(const std::string& plain);

// All layers at once: tar, gzip, type byte, encryption.
std::string make_package(std::uint8_t type, const std::vector<TarEntry>& entries);

// A file entry and its signature-file entry ("name.sig"); the signature bytes
// are placeholders until a test signs for real.
std::vector<TarEntry> with_signature(const std::string& name, const std::string& data,
                                     const std::string& signature = "signature");

// The entries with a folder entry ahead of each folder their names pass
// through, the first time it appears, as tar writes them.
std::vector<TarEntry> with_folders(const std::vector<TarEntry>& entries);

// Each file entry followed by its signature entry ("name.sig") made by the
// signature tool stand-in with the PEM private key. Throws on failure.
std::vector<TarEntry> signed_entries(const std::string& private_key, const std::vector<TarEntry>& entries);

// A fresh RSA key pair (PEM files) from the signature tool stand-in; the
// default size is quick to make. Throws on failure.
void make_signing_key(const std::string& private_key, const std::string& public_key, unsigned bits = 1024);

// Deterministic bytes that gzip cannot shrink (xorshift), for large packages.
std::string noise(std::size_t size, std::uint32_t seed = 1);

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
// Whether anything stands at `path`, a link that leads nowhere included.
bool exists(const std::string& path);

// A plain file entry.
TarEntry file_entry(const std::string& name, const std::string& data, unsigned mode = 0644);

// Path of the cipher stand-in program used by `encrypt`.
const char* cipher_program();

// Path of the signature tool stand-in used for signing and keys.
const char* signature_program();

}  // namespace camera_testing
