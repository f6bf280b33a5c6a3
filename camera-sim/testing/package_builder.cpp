/*
 * Builds test firmware packages layer by layer: make_tar writes ustar headers and block-padded
 * data, gzip wraps the archive with zlib, make_decrypted puts the type byte in front, and encrypt
 * runs the cipher program on files in a scratch folder. Signing follows the same route, writing
 * each entry's data to a scratch file, running the signature program once over all of them and
 * reading each .sig back. Child programs go through run_program, which spawns without a shell and
 * kills any that overrun a time bound. ScratchFolder removes every temporary path it handed out
 * when it leaves scope, also when an exception is thrown.
 */
#include "package_builder.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <zlib.h>

extern char** environ;

namespace camera_testing {

namespace {

// Tar's unit: each header is one block and data is padded to whole blocks.
constexpr std::size_t kBlock = 512;

// Copies at most width bytes of text over the field at offset; shorter text leaves the rest of the
// field as it was (NUL in a fresh header), so a 100-byte name fills the name field with no
// terminator.
void put_field(std::string& header, std::size_t offset, std::size_t width, const std::string& text)
{
    header.replace(offset, std::min(width, text.size()), text.substr(0, width));
}

// Zero-padded octal of at least digits digits, e.g. octal(0644, 7) gives "0000644".
std::string octal(std::uint64_t value, std::size_t digits)
{
    char text[32];
    std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(digits),
                  static_cast<unsigned long long>(value));
    return text;
}

// ustar offsets: name 0, mode 100, uid 108, gid 116, size 124, mtime 136, checksum 148, type 156,
// link name 157, magic 257, version 263, user and group names 265 and 297.
std::string header_block(const TarEntry& entry)
{
    std::string header(kBlock, '\0');
    put_field(header, 0, 100, entry.name);
    // The mask keeps the mode to seven octal digits, leaving the field's eighth byte NUL.
    put_field(header, 100, 8, octal(entry.mode & 07777777, 7));
    put_field(header, 108, 8, octal(0, 7));
    put_field(header, 116, 8, octal(0, 7));
    // A raw size field is padded with NULs or cut to exactly 12 bytes, so tests can store sizes
    // the octal writer would never produce.
    if (entry.size_field) {
        std::string raw = *entry.size_field;
        raw.resize(12, '\0');
        header.replace(124, 12, raw);
    } else {
        put_field(header, 124, 12, octal(entry.data.size(), 11));
    }
    // A fixed modification time, so the same entries always give the same archive bytes.
    put_field(header, 136, 12, octal(1700000000, 11));
    header[156] = entry.type;
    put_field(header, 157, 100, entry.linkname);
    put_field(header, 257, 6, entry.magic);
    put_field(header, 263, 2, "00");
    put_field(header, 265, 32, "root");
    put_field(header, 297, 32, "root");
    // The checksum counts its own field as blanks.
    header.replace(148, 8, 8, ' ');
    // Sums all 512 header bytes with the checksum field as eight spaces, then stores six octal
    // digits, a NUL and a space.
    unsigned sum = 0;
    for (unsigned char c : header)
        sum += c;
    put_field(header, 148, 8, octal(sum, 6));
    header[154] = '\0';
    header[155] = ' ';
    return header;
}

// How long a stand-in may take for one call: far beyond the largest package
// a test encrypts or signs, and well inside ctest's time-out. The cross
// build's test run names its emulator in CAMERA_EMULATOR; everything runs
// several times slower there.
std::chrono::seconds program_bound()
{
    return std::chrono::seconds(std::getenv("CAMERA_EMULATOR") ? 150 : 45);
}

// Runs a program from an argument vector (no shell); true when it exits 0.
// One that outlives its bound is killed and counts as failed.
bool run_program(std::vector<std::string> args)
{
    // argv points into the by-value copy args, which lives until the child has been spawned.
    // posix_spawn takes a path and does no PATH search, so argv[0] must be a path; environ passes
    // the CAMERA_* variables on.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int status = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + program_bound();
    // Polls with WNOHANG every 10 ms until the child ends or the deadline passes; EINTR just
    // retries.
    for (;;) {
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid)
            break;
        if (ended < 0 && errno != EINTR)
            return false;
        if (std::chrono::steady_clock::now() >= deadline) {
            std::fprintf(stderr, "%s did not end within %lld s; killed\n", argv[0],
                         static_cast<long long>(program_bound().count()));
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            // The child was killed and reaped above, so no zombie stays behind.
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A child ended by a signal, or exiting non-zero, counts as failed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A private scratch folder, removed with the files it was given.
class ScratchFolder {
public:
    // mkdtemp makes a folder only the owner can enter, under TMPDIR when it is set and not empty,
    // otherwise /tmp.
    ScratchFolder()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/package-builder-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("cannot make a scratch folder");
        path_ = pattern;
    }
    // Removes only the registered paths, missing ones included, then the folder; any other file
    // left inside makes rmdir fail and the folder stays.
    ~ScratchFolder()
    {
        for (const std::string& file : files_)
            std::remove(file.c_str());
        ::rmdir(path_.c_str());
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    // A path in the folder that is removed with it.
    std::string file(const std::string& name)
    {
        // Registering does not create the file; the caller or a child program does.
        files_.push_back(path_ + "/" + name);
        return files_.back();
    }

private:
    std::string path_;
    std::vector<std::string> files_;
};

}  // namespace

std::string make_tar(const std::vector<TarEntry>& entries, bool end_blocks)
{
    std::string archive;
    for (const auto& entry : entries) {
        archive += header_block(entry);
        archive += entry.data;
        // Pads data to a whole block: 700 bytes get (512 − 188) % 512 = 324 zeros, 512 bytes get
        // none.
        archive.append((kBlock - entry.data.size() % kBlock) % kBlock, '\0');
    }
    // Without end_blocks the archive lacks the two zero blocks that mark its end.
    if (end_blocks)
        archive.append(2 * kBlock, '\0');
    return archive;
}

std::string gzip(const std::string& data, int level)
{
    z_stream zs{};
    // 16 + 15 window bits: a gzip header and trailer instead of zlib's.
    if (deflateInit2(&zs, level, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::string out;
    char buf[65536];
    // The whole input is handed over at once and Z_FINISH asked on each call; every pass drains up
    // to 64 KiB of output until deflate reports the stream's end.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    int ret = Z_OK;
    do {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        ret = deflate(&zs, Z_FINISH);
        out.append(buf, sizeof buf - zs.avail_out);
    } while (ret == Z_OK);
    deflateEnd(&zs);
    // Any result other than Z_STREAM_END throws, after deflateEnd has freed the stream.
    if (ret != Z_STREAM_END)
        throw std::runtime_error("deflate failed");
    return out;
}

std::string make_decrypted(std::uint8_t type, const std::string& body)
{
    std::string plain(1, static_cast<char>(type));
    plain += body;
    return plain;
}

const char* cipher_program()
{
    // The CAMERA_CIPHER_STANDIN variable, when set, wins over the path compiled in.
    if (const char* overridden = std::getenv("CAMERA_CIPHER_STANDIN"))
        return overridden;
    return CAMERA_CIPHER_STANDIN;
}

std::string encrypt(const std::string& plain)
{
    ScratchFolder scratch;
    const std::string in = scratch.file("plain");
    const std::string out = scratch.file("encrypted");
    write_file(in, plain);
    const char* program = cipher_program();
    // Runs "program 1 in out"; the scratch folder and both files go away on return or throw.
    if (!run_program({program, "1", in, out}))
        throw std::runtime_error(std::string("cipher stand-in failed: ") + program);
    return read_file(out);
}

std::string make_package(std::uint8_t type, const std::vector<TarEntry>& entries)
{
    // Layer order: tar, then gzip, then the type byte, then encryption.
    return encrypt(make_decrypted(type, gzip(make_tar(entries))));
}

std::vector<TarEntry> with_signature(const std::string& name, const std::string& data,
                                     const std::string& signature)
{
    TarEntry file;
    file.name = name;
    file.data = data;
    TarEntry sig;
    sig.name = name + ".sig";
    sig.data = signature;
    return {file, sig};
}

std::vector<TarEntry> with_folders(const std::vector<TarEntry>& entries)
{
    std::vector<TarEntry> all;
    // For "a/b/c" the slashes give "a/" and "a/b/" ahead of the file; a later "a/d" adds nothing,
    // since "a/" is already in the set.
    std::set<std::string> folders;
    for (const TarEntry& entry : entries) {
        for (std::size_t slash = entry.name.find('/'); slash != std::string::npos;
             slash = entry.name.find('/', slash + 1)) {
            TarEntry folder;
            folder.name = entry.name.substr(0, slash + 1);
            folder.type = '5';
            folder.mode = 0755;
            if (folders.insert(folder.name).second)
                all.push_back(folder);
        }
        all.push_back(entry);
    }
    return all;
}

const char* signature_program()
{
    return CAMERA_SIGNATURE_STANDIN;
}

std::vector<TarEntry> signed_entries(const std::string& private_key, const std::vector<TarEntry>& entries)
{
    // One run of the signature tool signs every file; it writes FILE.sig beside each.
    ScratchFolder scratch;
    // The first three arguments are program, "sign" and key, so file i is args[3 + i].
    std::vector<std::string> args{signature_program(), "sign", private_key};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string file = scratch.file("file" + std::to_string(i));
        // Registers the .sig path only so the scratch folder removes what the signature program
        // writes.
        scratch.file("file" + std::to_string(i) + ".sig");
        write_file(file, entries[i].data);
        args.push_back(file);
    }
    // With no entries the program is not run and the result is empty.
    if (!entries.empty() && !run_program(args))
        throw std::runtime_error("the signature tool failed");

    std::vector<TarEntry> all;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string signature = read_file(args[3 + i] + ".sig");
        for (TarEntry& entry : with_signature(entries[i].name, entries[i].data, signature))
            all.push_back(std::move(entry));
    }
    return all;
}

void make_signing_key(const std::string& private_key, const std::string& public_key, unsigned bits)
{
    if (!run_program({signature_program(), "genkey", private_key, public_key, std::to_string(bits)}))
        throw std::runtime_error("the signature tool could not make a key");
}

std::string noise(std::size_t size, std::uint32_t seed)
{
    std::string bytes(size, '\0');
    // xorshift32 never leaves 0, so a zero seed is replaced by 1. Each step gives four bytes, low
    // byte first, and the last word is cut to size.
    std::uint32_t x = seed ? seed : 1;
    for (std::size_t i = 0; i < size; i += 4) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        for (std::size_t k = 0; k < 4 && i + k < size; ++k)
            bytes[i + k] = static_cast<char>(x >> (8 * k));
    }
    return bytes;
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file that could not be opened leaves the stream failed, so it throws here too.
    if (!out.flush())
        throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file gives an empty string, not an exception.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path)
{
    struct stat st {};
    // lstat does not follow a symbolic link, so a dangling link still counts.
    return ::lstat(path.c_str(), &st) == 0;
}

TarEntry file_entry(const std::string& name, const std::string& data, unsigned mode)
{
    TarEntry entry;
    entry.name = name;
    entry.data = data;
    entry.mode = mode;
    return entry;
}

}  // namespace camera_testing
