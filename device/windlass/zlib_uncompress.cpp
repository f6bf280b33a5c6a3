#include "zlib_uncompress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "daemon_lock.h"
#include "logger/logger.h"
#include "unique_fd.h"
#include "unpack_record.h"
#include "write_all.h"

namespace {

// Large steps keep the system calls per megabyte few; both buffers live only
// while their step runs, so the daemon's memory stays flat at any size.
constexpr std::size_t kInflateChunk = 128 * 1024;
constexpr std::size_t kCopyChunk = 128 * 1024;
constexpr std::uint64_t kBlock = 512;
// Only the fields up to the magic are read of each header block.
constexpr std::size_t kHeaderRead = 500;

// ustar header fields: offset and width.
constexpr std::size_t kNameOff = 0, kNameLen = 100;
constexpr std::size_t kModeOff = 100, kModeLen = 8;
constexpr std::size_t kSizeOff = 124, kSizeLen = 12;
constexpr std::size_t kTypeOff = 156;
constexpr std::size_t kMagicOff = 257, kMagicLen = 6;

const char kUnpackRoot[] = "/var";

// The daemon's own working files live beside the unpacked files; an entry of
// the same name would overwrite them in the middle of an install, one that
// wrote the unpack record could make a clean-up remove what it names, and
// one in the lock file's place (removed by the clean-up) would let a second
// daemon start beside the first.
const char* const kWorkingFiles[] = {"upgrade.tar.gz",  "upgrade.bin",       "upgrade.tar",
                                     kUnpackRecordName, kSetAsideRecordName, kDaemonLockName};

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Octal number within the field's own bytes: leading blanks, an optional
// sign (as the C library accepts one), digits up to the first other byte.
// False when there is no digit.
bool parse_octal(const char* field, std::size_t width, std::uint64_t& value)
{
    std::size_t i = 0;
    while (i < width && is_blank(field[i]))
        ++i;
    bool negative = false;
    if (i < width && (field[i] == '+' || field[i] == '-'))
        negative = field[i++] == '-';
    std::uint64_t number = 0;
    bool any = false;
    for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) {
        number = number * 8 + static_cast<std::uint64_t>(field[i] - '0');
        any = true;
    }
    if (!any)
        return false;
    value = negative ? ~number + 1 : number;
    return true;
}

std::vector<std::string> split_path(const std::string& name)
{
    std::vector<std::string> parts;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t slash = name.find('/', begin);
        parts.push_back(name.substr(begin, slash - begin));
        if (slash == std::string::npos)
            return parts;
        begin = slash + 1;
    }
}

// An entry may only ever land below "/var/": no empty or absolute name, no
// ".." anywhere, a file name at the end, and none of the working files, nor
// a folder in their place (which would make every later transfer or unpack
// fail). Returns the path's components without "." and empty ones, or
// nothing.
bool safe_components(const std::string& name, std::vector<std::string>& components)
{
    components.clear();
    if (name.empty() || name.front() == '/' || name.back() == '/')
        return false;
    for (auto& part : split_path(name)) {
        if (part == "..")
            return false;
        if (!part.empty() && part != ".")
            components.push_back(std::move(part));
    }
    if (components.empty())
        return false;
    for (const char* working : kWorkingFiles)
        if (components[0] == working)
            return false;
    return true;
}

// The path an entry is written to, and so listed as: "." components and
// repeated "/" are gone, so every later comparison (the chip-check script,
// ".sig" names, "mcu") sees the file as it stands under "/var/".
std::string unpacked_path(const std::vector<std::string>& components)
{
    std::string path = kUnpackRoot;
    for (const auto& part : components)
        path += "/" + part;
    return path;
}

enum class Open { ok, refused, failed, unrecorded };

// Opens "/var/<components>" for writing without ever following a symbolic
// link: each folder is opened relative to the one before it, created when
// missing, and a link or anything but a folder (or, at the end, anything but
// a regular file) refuses the entry. The folders it creates and the file it
// opens are recorded, so that a clean-up can take them away again; one whose
// entry cannot be written is not created (unrecorded).
Open open_below_root(const std::vector<std::string>& components, unsigned mode, UniqueFd& out)
{
    UniqueFd dir(::open(kUnpackRoot, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        return Open::failed;
    std::string folder = kUnpackRoot;
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        const char* part = components[i].c_str();
        folder += "/" + components[i];
        int next = ::openat(dir.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT) {
            // Recorded first: a daemon that ends in between leaves a record
            // that names it, never a folder no record names.
            if (!record_unpacked_folder(folder))
                return Open::unrecorded;
            ::mkdirat(dir.get(), part, 0755);
            next = ::openat(dir.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0)
            return (errno == ELOOP || errno == ENOTDIR) ? Open::refused : Open::failed;
        dir.reset(next);
    }

    const char* leaf = components.back().c_str();
    struct stat st {};
    if (::fstatat(dir.get(), leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
        return Open::refused;
    // Recorded before it is created or truncated, for the same reason.
    if (!record_unpacked_file(folder + "/" + components.back()))
        return Open::unrecorded;
    // O_NONBLOCK: should a FIFO appear in between, the open must not hang.
    const int fd = ::openat(dir.get(), leaf, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                            static_cast<mode_t>(mode & 0777));
    if (fd < 0)
        return errno == ELOOP ? Open::refused : Open::failed;
    out.reset(fd);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        out.reset();
        return Open::refused;
    }
    // Truncate only now that it is known to be a regular file; an existing
    // file keeps its permissions.
    if (::ftruncate(fd, 0) != 0) {
        out.reset();
        return Open::failed;
    }
    return Open::ok;
}

// Copies an entry's size bytes from the archive's position to fd (none when
// fd is -1: the data is only read past). A truncated archive leaves the file
// short; a failed write is reported once and the rest read past.
void copy_entry_data(FILE* archive, int fd, std::uint64_t size, char* buffer, const std::string& path)
{
    bool write_failed = false;
    for (std::uint64_t left = size; left > 0;) {
        const std::size_t want = left < kCopyChunk ? static_cast<std::size_t>(left) : kCopyChunk;
        const std::size_t got = std::fread(buffer, 1, want, archive);
        if (got == 0)
            break;
        if (fd >= 0 && !write_failed && !write_all(fd, buffer, got)) {
            write_failed = true;
            LOG_ERROR("write {} failed: {}", path, std::strerror(errno));
        }
        left -= got;
    }
}

const char* gzclose_text(int ret)
{
    switch (ret) {
    case Z_BUF_ERROR:
        return "the gzip stream ended early";
    case Z_STREAM_ERROR:
        return "not a valid gzip reader";
    case Z_ERRNO:
        return std::strerror(errno);
    case Z_MEM_ERROR:
        return "out of memory";
    default:
        return "unknown failure";
    }
}

}  // namespace

void error(const char* msg)
{
    LOG_ERROR("{}", msg);
    Logger::get_logger()->flush();
}

int gz_uncompress(gzFile in, FILE* out)
{
    // The reader's own input buffer grows with the output step; this only
    // takes effect before the first read, which is here.
    gzbuffer(in, kInflateChunk);
    std::unique_ptr<char[]> buffer(new char[kInflateChunk]);
    char* const buf = buffer.get();
    for (;;) {
        const int n = gzread(in, buf, kInflateChunk);
        if (n < 0) {
            int errnum = 0;
            error(gzerror(in, &errnum));
            std::fclose(out);
            gzclose(in);
            return -1;
        }
        if (n == 0)
            break;
        if (std::fwrite(buf, 1, static_cast<std::size_t>(n), out) != static_cast<std::size_t>(n)) {
            error("failed fwrite");
            std::fclose(out);
            gzclose(in);
            return -1;
        }
    }
    if (std::fclose(out) != 0) {
        error("failed fclose");
        gzclose(in);
        return -1;
    }
    const int ret = gzclose(in);
    if (ret != Z_OK) {
        LOG_ERROR("gzclose: {} {}", "ret:" + std::to_string(ret), gzclose_text(ret));
        error("failed gzclose");
        return -1;
    }
    return 0;
}

int tar_uncompress(const char* tar, std::vector<std::string>& list)
{
    File archive(std::fopen(tar, "rb"));
    if (!archive) {
        LOG_ERROR("open {} fail.", tar);
        return -1;
    }
    if (!unpack_record_ready()) {
        LOG_ERROR("nothing of {} is unpacked: what it created could never be removed", tar);
        return kWalkUnrecorded;
    }

    std::uint64_t header = 0;
    std::uint64_t size = 0;  // kept when an entry's size field does not parse
    char block[kHeaderRead];
    std::unique_ptr<char[]> copy(new char[kCopyChunk]);
    std::vector<std::string> components;

    for (;;) {
        if (::fseeko(archive.get(), static_cast<off_t>(header), SEEK_SET) != 0 ||
            std::fread(block, 1, sizeof block, archive.get()) != sizeof block) {
            LOG_INFO("tar end!");
            return 0;
        }
        if (std::memcmp(block + kMagicOff, "ustar", 5) != 0) {
            const char* magic = block + kMagicOff;
            LOG_INFO("magic wrong {}", std::string(magic, ::strnlen(magic, kMagicLen)));
            return 0;
        }

        std::uint64_t mode = 0;
        parse_octal(block + kModeOff, kModeLen, mode);
        parse_octal(block + kSizeOff, kSizeLen, size);
        const std::string name(block + kNameOff, ::strnlen(block + kNameOff, kNameLen));
        LOG_INFO("mode: {} file_size: {} file name {}", mode, size, name);

        const char type = block[kTypeOff];
        if (type == '0' || type == '\0') {
            if (!safe_components(name, components)) {
                LOG_WARN("entry {} is not a safe name under {}/, skipped", name, kUnpackRoot);
            } else {
                UniqueFd file;
                const Open opened = open_below_root(components, static_cast<unsigned>(mode & 0777), file);
                if (opened == Open::unrecorded) {
                    LOG_ERROR("unpack of {} stopped at entry {}", tar, name);
                    return kWalkUnrecorded;
                }
                // Listed even when it could not be written: the package then
                // fails its signature check as a whole, where leaving the
                // path out would let the rest of it install without it (a
                // chip-check script that never runs, a missing firmware
                // file, a controller image never sent).
                const std::string path = unpacked_path(components);
                list.push_back(path);
                if (opened == Open::refused)
                    LOG_WARN("entry {} meets a link or a non-regular file, not written", name);
                else if (opened == Open::failed)
                    LOG_WARN("fw error");
                if (file.get() >= 0 && ::fseeko(archive.get(), static_cast<off_t>(header + kBlock), SEEK_SET) == 0)
                    copy_entry_data(archive.get(), file.get(), size, copy.get(), path);
            }
        }

        // Data padded to whole blocks; a size so large that the next header
        // would not lie beyond this one ends the walk.
        constexpr auto kLimit = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
        const bool impossible = size > kLimit - 2 * kBlock || header > kLimit - 2 * kBlock - size;
        if (impossible) {
            LOG_ERROR("entry {} has an impossible size {}", name, size);
            return 0;
        }
        header += kBlock + (size + kBlock - 1) / kBlock * kBlock;
    }
}
