#include "rsa_verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_set>

#include <mbedtls/bignum.h>
#include <mbedtls/md.h>
#include <mbedtls/sha256.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <zlib.h>

#include "daemon_lock.h"
#include "logger/logger.h"
#include "run_program.h"
#include "unique_fd.h"
#include "unpack_record.h"
#include "upgrade.h"
#include "zlib_uncompress.h"

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the opened package is one of the daemon's own files under "/var/":
// its lock, the unpack record and where a damaged one was set aside, or a
// decryption's intermediates. Known by what the file is, so that every
// spelling of their paths and every link to them is caught: the file at the
// name, and the file a link at the name leads to. Taken for a package, the
// lock would be removed once "decrypted" (and a second daemon could start),
// the record with it (and no clean-up could find what it must remove), and
// an intermediate would be written over while it is read. One that does
// not exist yet cannot be the opened package: `cipher`'s output is removed
// before it runs and so is always a new file, and the archive is written
// only once the package has been decrypted, closed and removed.
bool is_working_file(const struct stat& package)
{
    const std::string lock = std::string("/var/") + kDaemonLockName;
    const std::string record = std::string("/var/") + kUnpackRecordName;
    const std::string set_aside = std::string("/var/") + kSetAsideRecordName;
    for (const char* working : {lock.c_str(), record.c_str(), set_aside.c_str(), kDecryptedPackage, kPackageArchive}) {
        struct stat st {};
        if ((::lstat(working, &st) == 0 && same_file(st, package)) ||
            (::stat(working, &st) == 0 && same_file(st, package)))
            return true;
    }
    return false;
}

// Opens the package named by `path` for `cipher`: never through a link, and
// without waiting on a FIFO's writer. Only a regular file is taken; a FIFO,
// a device or a folder would hold `cipher`, and with it every later install.
// None of the daemon's own files is taken either. The descriptor is what
// `cipher` then reads, and what was checked, so nothing put at the name
// after this check reaches it.
int open_package(const char* path, struct stat& package)
{
    UniqueFd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0 || ::fstat(fd.get(), &package) != 0 || !S_ISREG(package.st_mode) || is_working_file(package))
        return -1;
    return fd.release();
}

// Removes the firmware package once it is decrypted, but only while `path`
// still names the file that was decrypted: whatever has taken its name since
// is not the daemon's to remove.
void remove_package(const char* path, const struct stat& package)
{
    struct stat now {};
    if (::lstat(path, &now) == 0 && same_file(now, package))
        std::remove(path);
}

}  // namespace

int aes_decompress(const char* path, std::vector<std::string>& list)
{
    struct stat package {};
    UniqueFd opened(open_package(path, package));
    if (opened.get() < 0) {
        LOG_ERROR("file no found {}", path);
        return -1;
    }
    // Without a record of what unpacks create, nothing unpacked could ever
    // be removed: the package is left as it is, not even decrypted.
    if (!unpack_record_ready()) {
        LOG_ERROR("no unpack record, {} is not unpacked", path);
        return -1;
    }
    // A decrypted package left by an earlier install must never be taken for
    // this one's when `cipher` fails.
    std::remove(kDecryptedPackage);
    const auto bound = bound_for_bytes(static_cast<std::uint64_t>(package.st_size));
    const int deciphered =
        run_program_on_file({"cipher", "0", kHandedFilePath, kDecryptedPackage}, opened.get(), bound);
    // Closed at once: once the package is removed below, its blocks go back
    // to "/var/" only when nothing holds it open, and the inflate and the
    // walk need that room (without it a package needs three times its size
    // free rather than two). The file's identity stays in `package`.
    opened.reset();
    if (deciphered == -1) {
        // Cut short at its bound, it may have left part of its output.
        std::remove(kDecryptedPackage);
    }
    if (::access(kDecryptedPackage, F_OK) != 0) {
        LOG_ERROR("file no found {}", kDecryptedPackage);
        return -1;
    }
    remove_package(path, package);

    unsigned type = 0;
    if (FILE* bin = std::fopen(kDecryptedPackage, "rb")) {
        const int first = std::fgetc(bin);
        type = first == EOF ? 0 : static_cast<unsigned>(first);
        std::fclose(bin);
    }
    LOG_INFO("file type {}", type);
    if (type > 3) {
        LOG_ERROR("invalid file type {}", type);
        return -1;
    }

    const int fd = ::open(kDecryptedPackage, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        LOG_ERROR("tar file {} is invalid", kDecryptedPackage);
        return -1;
    }
    // The gzip stream follows the type byte. From gzdopen on the reader owns
    // the descriptor and closes it.
    ::lseek(fd, 1, SEEK_SET);
    gzFile in = gzdopen(fd, "rb");
    if (!in) {
        LOG_ERROR("gzopen {} failed", kDecryptedPackage);
        ::close(fd);
        return -1;
    }
    FILE* out = std::fopen(kPackageArchive, "wb");
    if (!out) {
        LOG_ERROR("fopen {} failed", kPackageArchive);
        gzclose(in);
        return -1;
    }
    if (gz_uncompress(in, out) != 0) {
        // A damaged package fails this install only; the daemon goes on.
        std::remove(kDecryptedPackage);
        std::remove(kPackageArchive);
        return -1;
    }
    std::remove(kDecryptedPackage);

    // An archive that cannot be read leaves the list empty, which the
    // signature check then refuses.
    const std::uint64_t unpacked = unpack_mark();
    const std::size_t listed = list.size();
    const int walked = tar_uncompress(kPackageArchive, list);
    std::remove(kPackageArchive);
    if (walked == kWalkUnrecorded) {
        // Stopped before something it could not record, most likely in a
        // "/var/" the package filled: all it created goes at once, and the
        // package fails as a damaged one does.
        remove_unpacked_since(unpacked);
        list.resize(listed);
        return -1;
    }
    LOG_INFO("uncompress success. {}", type);
    return static_cast<int>(type);
}

namespace {

constexpr unsigned kSha256Len = 32;
// Files are hashed in large reads: the digest, not the system calls, should
// bound the check.
constexpr std::size_t kHashChunk = 128 * 1024;
// Files of one package are hashed side by side on this many threads at most.
constexpr unsigned kMaxHashThreads = 4;

using Digest = std::array<unsigned char, kSha256Len>;

// A parsed key, released on every road out of the check.
class PublicKey {
public:
    PublicKey() { mbedtls_pk_init(&ctx_); }
    ~PublicKey() { mbedtls_pk_free(&ctx_); }
    PublicKey(const PublicKey&) = delete;
    PublicKey& operator=(const PublicKey&) = delete;
    mbedtls_pk_context* get() { return &ctx_; }

private:
    mbedtls_pk_context ctx_;
};

// The key file, parsed at its first use and then kept for the rest of one
// check; a failure is logged once and remembered.
class CheckKey {
public:
    explicit CheckKey(const char* key_file) : key_file_(key_file) {}

    // 0 with the key, or the mbedTLS code of the failed parse.
    int get(mbedtls_pk_context*& key)
    {
        if (!parsed_) {
            parsed_ = true;
            code_ = mbedtls_pk_parse_public_keyfile(key_.get(), key_file_);
            if (code_ != 0)
                LOG_ERROR("err: {}", code_);
        }
        key = key_.get();
        return code_;
    }

private:
    const char* key_file_;
    PublicKey key_;
    bool parsed_ = false;
    int code_ = 0;
};

struct DigestResult {
    int code = 0;  // 0, or the mbedTLS code of a file that cannot be read
    Digest digest{};
};

// Only a regular file that stands at the listed path itself can be what the
// package carried: a path the unpack could not write (a folder, a link or a
// FIFO stood there) fails, and never holds the check.
FILE* open_listed_file(const char* path)
{
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    FILE* file = nullptr;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        file = ::fdopen(fd, "rb");
    if (!file)
        ::close(fd);
    return file;
}

DigestResult sha256_file(const char* path, char* buffer)
{
    DigestResult result;
    std::unique_ptr<FILE, int (*)(FILE*)> in(open_listed_file(path), &std::fclose);
    if (!in) {
        result.code = MBEDTLS_ERR_MD_FILE_IO_ERROR;
        return result;
    }
    mbedtls_sha256_context ctx;
    mbedtls_sha256_init(&ctx);
    mbedtls_sha256_starts_ret(&ctx, 0);
    std::size_t n;
    while ((n = std::fread(buffer, 1, kHashChunk, in.get())) > 0)
        mbedtls_sha256_update_ret(&ctx, reinterpret_cast<const unsigned char*>(buffer), n);
    if (std::ferror(in.get()))
        result.code = MBEDTLS_ERR_MD_FILE_IO_ERROR;
    else
        mbedtls_sha256_finish_ret(&ctx, result.digest.data());
    mbedtls_sha256_free(&ctx);
    return result;
}

// The digests of a package's payload files, worked out ahead of the check on
// a few threads: the check still takes the files one by one in list order,
// and stops the work that is left when it ends early.
class DigestsAhead {
public:
    explicit DigestsAhead(std::vector<const std::string*> files)
        : files_(std::move(files)), results_(files_.size()), ready_(files_.size(), false)
    {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        const auto threads = std::min<std::size_t>({cores, kMaxHashThreads, files_.size()});
        if (threads < 2)
            return;  // one file or one core: hashed on the checking thread
        for (std::size_t i = 0; i < threads; ++i)
            workers_.emplace_back([this] { work(); });
    }

    ~DigestsAhead()
    {
        stop_ = true;
        for (auto& worker : workers_)
            worker.join();
    }

    DigestsAhead(const DigestsAhead&) = delete;
    DigestsAhead& operator=(const DigestsAhead&) = delete;

    // The digest of the i-th file, once it is there.
    const DigestResult& get(std::size_t i)
    {
        if (workers_.empty()) {
            std::unique_ptr<char[]> buffer(new char[kHashChunk]);
            results_[i] = sha256_file(files_[i]->c_str(), buffer.get());
            return results_[i];
        }
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return static_cast<bool>(ready_[i]); });
        return results_[i];
    }

private:
    void work()
    {
        std::unique_ptr<char[]> buffer(new char[kHashChunk]);
        for (std::size_t i = next_++; i < files_.size() && !stop_; i = next_++) {
            DigestResult result = sha256_file(files_[i]->c_str(), buffer.get());
            std::lock_guard<std::mutex> lock(mutex_);
            results_[i] = result;
            ready_[i] = true;
            done_.notify_all();
        }
    }

    std::vector<const std::string*> files_;
    std::vector<DigestResult> results_;
    std::vector<bool> ready_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stop_{false};
    std::vector<std::thread> workers_;
};

// One file against its signature with the key. `sig_len` null: the caller
// vouches for the key's length of signature bytes. `digest` null: the file
// is hashed here.
int verify_with(CheckKey& check_key, const char* file, const unsigned char* sig, const std::size_t* sig_len,
                const DigestResult* digest)
{
    mbedtls_pk_context* key = nullptr;
    int ret = check_key.get(key);
    if (ret != 0)
        return ret;
    // Only the maker's RSA key can have made the signature; a key of any
    // other kind in the key file fails every file.
    if (mbedtls_pk_get_type(key) != MBEDTLS_PK_RSA)
        return MBEDTLS_ERR_PK_TYPE_MISMATCH;
    mbedtls_rsa_context* rsa = mbedtls_pk_rsa(*key);
    const std::size_t rsa_len = mbedtls_rsa_get_len(rsa);
    // mbedTLS reads exactly rsa_len bytes of signature: a shorter one would be
    // read past its end, a longer one would be taken only in part.
    if (sig_len && *sig_len != rsa_len) {
        LOG_ERROR("signature of {} bytes, rsa_len:{}", *sig_len, rsa_len);
        return MBEDTLS_ERR_RSA_VERIFY_FAILED;
    }

    DigestResult own;
    if (!digest) {
        std::unique_ptr<char[]> buffer(new char[kHashChunk]);
        own = sha256_file(file, buffer.get());
        digest = &own;
    }
    if (digest->code != 0) {
        LOG_ERROR("err: {}", digest->code);
        return digest->code;
    }
    ret = mbedtls_rsa_pkcs1_verify(rsa, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, MBEDTLS_MD_SHA256, kSha256Len,
                                   digest->digest.data(), sig);
    if (ret != 0) {
        LOG_ERROR("mbedtls_rsa_pkcs1_verify err:{}, rsa_len:{}", -ret, rsa_len);
        return ret;
    }
    return 0;
}

// The signature file's bytes, only when the whole file was read. No modulus
// that mbedTLS can use is longer than MBEDTLS_MPI_MAX_SIZE, so a larger file
// is refused unread.
bool read_signature(const std::string& path, std::vector<unsigned char>& sig)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > MBEDTLS_MPI_MAX_SIZE) {
        LOG_ERROR("signature file {} cannot be used", path);
        return false;
    }
    sig.resize(static_cast<std::size_t>(st.st_size));
    std::unique_ptr<FILE, int (*)(FILE*)> in(open_listed_file(path.c_str()), &std::fclose);
    if (!in || std::fread(sig.data(), 1, sig.size(), in.get()) != sig.size()) {
        LOG_ERROR("signature file {} cannot be read", path);
        return false;
    }
    return true;
}

}  // namespace

bool is_signature_file(const std::string& path)
{
    const auto dot = path.rfind('.');
    return dot != std::string::npos && path.compare(dot + 1, std::string::npos, "sig") == 0;
}

int rsa_verify(const char* key_file, const char* file, unsigned char* sig)
{
    CheckKey key(key_file);
    return verify_with(key, file, sig, nullptr, nullptr);
}

int rsa_verify(const char* key_file, const char* file, const unsigned char* sig, std::size_t sig_len)
{
    CheckKey key(key_file);
    return verify_with(key, file, sig, &sig_len, nullptr);
}

int rsa_verify(std::vector<std::string> list)
{
    // A package that unpacked to nothing has nothing the maker signed.
    if (list.empty()) {
        LOG_ERROR("no file.");
        return -1;
    }
    const std::unordered_set<std::string_view> listed(list.begin(), list.end());
    const auto has_signature = [&](const std::string& path) { return listed.count(path + ".sig") > 0; };

    // The payload files up to the first without a signature file, which ends
    // the check before anything after it is looked at.
    std::vector<const std::string*> payload;
    for (const auto& path : list) {
        if (is_signature_file(path))
            continue;
        if (!has_signature(path))
            break;
        payload.push_back(&path);
    }
    DigestsAhead digests(payload);

    CheckKey key(kUpdatePublicKey);
    std::size_t next = 0;
    for (const auto& path : list) {
        if (is_signature_file(path))
            continue;
        if (next == payload.size()) {
            LOG_ERROR("file {}.sig cannot find.", path);
            return -1;
        }
        const std::size_t index = next++;
        std::vector<unsigned char> sig;
        bool valid = read_signature(path + ".sig", sig);
        if (valid) {
            const std::size_t sig_len = sig.size();
            valid = verify_with(key, path.c_str(), sig.data(), &sig_len, &digests.get(index)) == 0;
        }
        if (!valid) {
            LOG_ERROR("file {} signature fail", path);
            return -1;
        }
    }
    return 0;
}

int check_soc_valid(int type, const std::vector<std::string>& list)
{
    // Controller images have no chip check; a list package's system-on-chip
    // sub-package is checked on its own.
    if (type != FILE_TYPE_SOC)
        return 0;
    // Only a script that came with this package, and so has just passed the
    // signature check, may decide; one an earlier package left is ignored.
    struct stat st {};
    if (::lstat(kCheckChipScript, &st) != 0 || std::find(list.begin(), list.end(), kCheckChipScript) == list.end())
        return 0;
    if (run_program({kCheckChipScript}) != 0) {
        LOG_ERROR("check soc invalid.");
        return -1;
    }
    return 0;
}
