#pragma once
// A firmware package from encrypted file to unpacked files, and the checks
// that every unpacked file must pass before anything of it is installed.

#include <cstddef>
#include <string>
#include <vector>

// Working files of an install, all under "/var/".
constexpr const char* kDecryptedPackage = "/var/upgrade.bin";
constexpr const char* kPackageArchive = "/var/upgrade.tar";

// Decrypts the package at `path` with the camera's `cipher` program, reads
// its type byte and unpacks the gzip'd ustar archive behind it under "/var/",
// appending the unpacked files' paths to `list`. The package file is removed
// once it has been decrypted. A path that leads to no regular file, or to
// one of the daemon's own working files (its lock, the unpack record, the
// intermediates below), is refused as a missing package: "file no found",
// and nothing is decrypted or removed. The type (0-3), or -1 after logging why. An
// unpack that stopped before something it could not record in the unpack
// record (a full "/var/") fails, and has removed what it created by then;
// without a record, nothing is even decrypted.
int aes_decompress(const char* path, std::vector<std::string>& list);

// The maker's public key, part of the camera's installed firmware. It is read
// afresh for every check: once per file check, once per list check.
constexpr const char* kUpdatePublicKey = "/customer/tamvel/certs/tamvel_update_public.pem";
// A system-on-chip package's own test of the camera it is meant for; run
// before the install, never installed itself.
constexpr const char* kCheckChipScript = "/var/check_chip.sh";

// A signature file: the text after the last "." of the whole path is exactly
// "sig". Every other unpacked file is a payload file that needs one.
bool is_signature_file(const std::string& path);

// Checks `file` against the RSA PKCS#1 v1.5 signature over its SHA-256 digest,
// with the public key in `key_file`. `sig` must hold as many bytes as the
// key's modulus. 0 when valid; otherwise the mbedTLS code of the step that
// failed, logged.
int rsa_verify(const char* key_file, const char* file, unsigned char* sig);

// The same check for a signature of `sig_len` bytes: a signature whose length
// is not the key's never counts as valid, and no byte past `sig_len` is read.
int rsa_verify(const char* key_file, const char* file, const unsigned char* sig, std::size_t sig_len);

// Every payload file of an unpacked package against its signature file (the
// same path with ".sig" appended) and the camera's public key. 0 when all are
// valid; -1 at the first that is not, or for an empty list.
int rsa_verify(std::vector<std::string> list);

// For a system-on-chip package (`type` FILE_TYPE_SOC) that carries the
// chip-check script in `list`: runs it, and -1 when it refuses this camera
// or cannot run. 0 otherwise; a script this package did not bring is never
// run.
int check_soc_valid(int type, const std::vector<std::string>& list);
