/*
 * Tests the signature half of an install and the chip-check gate that follows it. Three fixed RSA
 * keys are built once and shared: the camera's, another of the same size, and a short one. The
 * fixture puts the camera key where the install reads it before every test. Single-file checks run
 * each case through both rsa_verify overloads. List checks and chip checks first build and unpack
 * a real package with aes_decompress, so the lists arrive in the order and form an install sees.
 * Each call is judged by its result and by the text it logs.
 */
#include "rsa_verify.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include "log_watch.h"
#include "package_builder.h"
#include "test_keys.h"
#include "upgrade.h"

using namespace camera_testing;
using windlass_testing::install_public_key;
using windlass_testing::LogWatch;
using windlass_testing::TestKey;

// These run in the camera sandbox: the key file, "/var" and the packages are
// on private tmpfs.
namespace {

// The camera's key, another maker's key of the same size, and a short one.
const TestKey& camera_key()
{
    // A 2048-bit key, whose signatures are 256 bytes: the rsa_len every log below expects. The
    // static builds it on first use, and every test then signs and checks with the same pair.
    static const TestKey key = TestKey::rsa(2048, 11);
    return key;
}
const TestKey& other_key()
{
    // Its signatures have the right length, so they pass the length test and fail only at the
    // verify step itself.
    static const TestKey key = TestKey::rsa(2048, 23);
    return key;
}
const TestKey& short_key()
{
    // At 1024 bits its signatures are 128 bytes, which the length test refuses against the
    // 256-byte camera key.
    static const TestKey key = TestKey::rsa(1024, 37);
    return key;
}

// A file and its signature file, as the maker's tools pack them.
std::vector<TarEntry> signed_file(const std::string& name, const std::string& data, unsigned mode = 0644)
{
    // The signature is made over `data` with the camera key and stored under name + ".sig", the
    // pairing the list check looks up. The mode passes through, so a script can be packed
    // executable.
    return {file_entry(name, data, mode), file_entry(name + ".sig", camera_key().sign(data))};
}

// Concatenates in the order given. Order matters, because the list check reports the first bad
// file in list order.
std::vector<TarEntry> join(std::initializer_list<std::vector<TarEntry>> parts)
{
    std::vector<TarEntry> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The package file list of a real package, the way an install gets it.
std::vector<std::string> unpack(std::uint8_t type, const std::vector<TarEntry>& entries)
{
    // Written where an install finds its package. aes_decompress removes the file once it has
    // decrypted it, so each call starts from a fresh one.
    write_file("/var/upgrade.tar.gz", make_package(type, entries));
    std::vector<std::string> list;
    // EXPECT rather than ASSERT: a failed unpack still hands back its list, and the case carries
    // on.
    EXPECT_EQ(aes_decompress("/var/upgrade.tar.gz", list), type);
    return list;
}

class SignatureCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so nothing touches the key
        // path or "/var" outside the sandbox.
        if (!std::getenv("CAMERA_SANDBOX"))
            GTEST_FAIL() << "runs only inside the camera sandbox";
        // Cases that replace or remove the key put this one back before they run.
        install_public_key(camera_key().public_pem());
    }
};

}  // namespace

TEST(SignatureFiles, TellsSignatureFilesByTheirLastExtension)
{
    struct Case {
        const char* path;
        bool signature;
    };
    // Only the text after the last "." of the whole path counts, and it must be exactly "sig".
    // "/var/.sig" qualifies although its name is nothing but the extension. "/var/x.sig/run" does
    // not, since its last dot is followed by "sig/run". Upper case and "sig2" are payloads.
    const std::vector<Case> cases = {
        {"/var/a.bin.sig", true}, {"/var/a.sig", true},     {"/var/.sig", true},
        {"/var/a.SIG", false},    {"/var/a.bin", false},    {"/var/app", false},
        {"/var/a.sig2", false},   {"/var/x.sig/run", false}, {"/var/app.d/run", false},
    };
    // Streaming the path makes a failing case name itself.
    for (const auto& c : cases)
        EXPECT_EQ(is_signature_file(c.path), c.signature) << c.path;
}

TEST_F(SignatureCheck, FileCheckAgainstTheCameraKey)
{
    const std::string data = noise(5000, 3);
    write_file("/var/payload", data);
    // The failure keys: another maker's key, the camera key in DER to show that form is read too,
    // an EC key, and a PEM frame whose body is no key.
    write_file("/var/other-key.pem", other_key().public_pem());
    write_file("/var/camera-key.der", camera_key().public_der());
    write_file("/var/ec-key.pem", TestKey::ec(5).public_pem());
    write_file("/var/not-a-key.pem", "-----BEGIN PUBLIC KEY-----\nbm90IGEga2V5\n-----END PUBLIC KEY-----\n");

    // The verify step logs its code negated, as a positive number. The other steps log "err: "
    // with the negative code, as the cases below expect.
    const std::string verify_failed =
        "mbedtls_rsa_pkcs1_verify err:" + std::to_string(-MBEDTLS_ERR_RSA_VERIFY_FAILED) + ", rsa_len:256";
    struct Case {
        const char* what;
        const char* key;
        const char* file;
        std::string sig;
        int result;          // 0, the exact code, or 1 for "any non-zero"
        std::string logged;  // "" for nothing at error level
    };
    // The SHA-1 and PSS cases show that only PKCS#1 v1.5 over SHA-256 passes. A missing payload
    // fails while hashing, with the MD file code. A missing key file fails while parsing, with the
    // PK file code. The two last cases ask only for a non-zero result. For the EC key, nothing may
    // be logged at error level.
    const std::vector<Case> cases = {
        {"valid", kUpdatePublicKey, "/var/payload", camera_key().sign(data), 0, ""},
        {"key file in DER form", "/var/camera-key.der", "/var/payload", camera_key().sign(data), 0, ""},
        {"tampered file", kUpdatePublicKey, "/var/payload", camera_key().sign(data + "x"),
         MBEDTLS_ERR_RSA_VERIFY_FAILED, verify_failed},
        {"another key's signature", kUpdatePublicKey, "/var/payload", other_key().sign(data),
         MBEDTLS_ERR_RSA_VERIFY_FAILED, verify_failed},
        {"checked with another key", "/var/other-key.pem", "/var/payload", camera_key().sign(data),
         MBEDTLS_ERR_RSA_VERIFY_FAILED, verify_failed},
        {"SHA-1 digest", kUpdatePublicKey, "/var/payload", camera_key().sign_sha1(data),
         MBEDTLS_ERR_RSA_VERIFY_FAILED, verify_failed},
        {"PSS padding", kUpdatePublicKey, "/var/payload", camera_key().sign_pss(data), MBEDTLS_ERR_RSA_VERIFY_FAILED,
         verify_failed},
        {"payload missing", kUpdatePublicKey, "/var/missing", camera_key().sign(data), MBEDTLS_ERR_MD_FILE_IO_ERROR,
         "err: " + std::to_string(MBEDTLS_ERR_MD_FILE_IO_ERROR)},
        {"key file missing", "/var/no-key.pem", "/var/payload", camera_key().sign(data), MBEDTLS_ERR_PK_FILE_IO_ERROR,
         "err: " + std::to_string(MBEDTLS_ERR_PK_FILE_IO_ERROR)},
        {"key file not a key", "/var/not-a-key.pem", "/var/payload", camera_key().sign(data), 1, "err: -"},
        {"EC key", "/var/ec-key.pem", "/var/payload", camera_key().sign(data), 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case goes through both overloads. At the key's length they must agree, on both
        // result and log.
        for (bool with_length : {false, true}) {
            SCOPED_TRACE(with_length ? "with the signature's length" : "at the key's length");
            // Exactly the signature's bytes, as the list check hands them over.
            std::vector<unsigned char> sig(c.sig.begin(), c.sig.end());
            LogWatch log;
            const int result = with_length ? rsa_verify(c.key, c.file, sig.data(), sig.size())
                                           : rsa_verify(c.key, c.file, sig.data());
            // 1 can stand for "any failure" because mbedTLS error codes are never positive.
            if (c.result == 1)
                EXPECT_NE(result, 0);
            else
                EXPECT_EQ(result, c.result);
            // An empty expected text means the call may log nothing tagged "[error]".
            if (c.logged.empty())
                EXPECT_EQ(log.text().find("[error]"), std::string::npos) << log.text();
            else
                EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        }
    }
}

TEST_F(SignatureCheck, ASignatureCountsOnlyAtTheKeysLength)
{
    const std::string data = "firmware";
    write_file("/var/payload", data);
    const std::string good = camera_key().sign(data);
    struct Case {
        const char* what;
        std::string sig;
    };
    // Every signature here is some length other than 256, yet "one byte over" and "twice over"
    // begin with the valid 256 bytes. Trailing bytes are therefore refused, not ignored. A
    // 512-byte signature logs "signature of 512 bytes, rsa_len:256".
    const std::vector<Case> cases = {
        {"empty", ""},
        {"one byte short", good.substr(0, good.size() - 1)},
        {"one byte over", good + '\0'},
        {"a valid signature twice over", good + good},
        {"a shorter key's signature", short_key().sign(data)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> sig(c.sig.begin(), c.sig.end());
        LogWatch log;
        EXPECT_NE(rsa_verify(kUpdatePublicKey, "/var/payload", sig.data(), sig.size()), 0);
        EXPECT_NE(log.text().find("signature of " + std::to_string(sig.size()) + " bytes, rsa_len:256"),
                  std::string::npos)
            << log.text();
    }
}

// Each case builds a package of the given type from its entries, unpacks it and checks the
// resulting list. Texts in `logged` must appear; texts in `not_logged` must not.
TEST_F(SignatureCheck, ListCheckOfUnpackedPackages)
{
    // The whole road: a real package is unpacked and its files are checked
    // against the key file on the camera.
    const std::string app = noise(40000, 7);
    struct Case {
        const char* what;
        std::uint8_t type;
        std::vector<TarEntry> entries;
        int result;
        std::vector<std::string> logged;
        std::vector<std::string> not_logged;
    };
    // Signature files themselves are never verified, so a list of only ".sig" files passes even
    // with "x" as a signature. "a.sig" is not "a.bin.sig", so a.bin's lookup fails with "cannot
    // find" rather than "signature fail". "a.SIG" counts as a payload and needs "a.SIG.sig". p2,
    // p4 and p5 are all bad, yet only p2 is reported. The trailing space in "/var/p0 " matches
    // only a report about p0 itself. The check stops at the first bad file, so the file without a
    // signature that follows it goes unmentioned. An empty list fails with "no file.".
    const std::vector<Case> cases = {
        {"valid system-on-chip files",
         1,
         join({signed_file("config/setting/sys.config", "{\"version\":\"V1.0.123\"}"), signed_file("app/bin/x", app),
               signed_file("check_chip.sh", "#!/bin/sh\nexit 0\n", 0755)}),
         0,
         {},
         {"[error]"}},
        {"valid controller image", 0, signed_file("mcu/VL.bin", app), 0, {}, {"[error]"}},
        {"a dot in a folder name", 1, signed_file("app.d/run", "run"), 0, {}, {"[error]"}},
        {"only signature files",
         1,
         {file_entry("a.sig", "x"), file_entry("b.bin.sig", camera_key().sign("b"))},
         0,
         {},
         {"[error]"}},
        {"tampered file",
         1,
         {file_entry("app/bin/x", app + "!"), file_entry("app/bin/x.sig", camera_key().sign(app))},
         -1,
         {"mbedtls_rsa_pkcs1_verify err:", "file /var/app/bin/x signature fail"},
         {}},
        {"signed with another key",
         1,
         {file_entry("a.bin", app), file_entry("a.bin.sig", other_key().sign(app))},
         -1,
         {"file /var/a.bin signature fail"},
         {}},
        {"a shorter key's signature",
         1,
         {file_entry("a.bin", app), file_entry("a.bin.sig", short_key().sign(app))},
         -1,
         {"signature of 128 bytes, rsa_len:256", "file /var/a.bin signature fail"},
         {}},
        {"truncated signature file",
         1,
         {file_entry("a.bin", app), file_entry("a.bin.sig", camera_key().sign(app).substr(0, 200))},
         -1,
         {"file /var/a.bin signature fail"},
         {}},
        {"signature file with a byte more",
         1,
         {file_entry("a.bin", app), file_entry("a.bin.sig", camera_key().sign(app) + "\n")},
         -1,
         {"file /var/a.bin signature fail"},
         {}},
        {"empty signature file",
         1,
         {file_entry("a.bin", app), file_entry("a.bin.sig", "")},
         -1,
         {"file /var/a.bin signature fail"},
         {}},
        {"missing signature",
         1,
         join({signed_file("first", "1"), {file_entry("a.bin", app), file_entry("a.sig", camera_key().sign(app))}}),
         -1,
         {"file /var/a.bin.sig cannot find."},
         {"signature fail"}},
        {"case matters in the extension",
         1,
         join({signed_file("a.bin", app), {file_entry("a.SIG", camera_key().sign(app))}}),
         -1,
         {"file /var/a.SIG.sig cannot find."},
         {}},
        {"only the first bad file is reported",
         1,
         join({signed_file("good", "g"),
               {file_entry("one", "1"), file_entry("one.sig", camera_key().sign("x")), file_entry("two", "2"),
                file_entry("two.sig", camera_key().sign("y"))}}),
         -1,
         {"file /var/one signature fail"},
         {"/var/two"}},
        {"files are hashed ahead, yet reported in list order",
         1,
         join({signed_file("p0", noise(70000, 1)), signed_file("p1", noise(70000, 2)),
               {file_entry("p2", "2"), file_entry("p2.sig", camera_key().sign("not 2"))},
               signed_file("p3", noise(70000, 3)),
               {file_entry("p4", "4"), file_entry("p4.sig", camera_key().sign("not 4")), file_entry("p5", "5")},
               signed_file("p6", noise(70000, 6))}),
         -1,
         {"file /var/p2 signature fail"},
         {"/var/p0 ", "/var/p4", "/var/p5"}},
        {"a bad file before one without a signature",
         1,
         {file_entry("a", "a"), file_entry("a.sig", camera_key().sign("b")), file_entry("lone", "x")},
         -1,
         {"file /var/a signature fail"},
         {"cannot find"}},
        {"nothing unpacked", 1, {}, -1, {"no file."}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto list = unpack(c.type, c.entries);
        LogWatch log;
        // rsa_verify takes its list by value. The comparison confirms the caller's list comes back
        // exactly as unpacked.
        const auto copy = list;
        EXPECT_EQ(rsa_verify(list), c.result);
        EXPECT_EQ(list, copy);
        for (const auto& text : c.logged)
            EXPECT_NE(log.text().find(text), std::string::npos) << text << "\n" << log.text();
        for (const auto& text : c.not_logged)
            EXPECT_EQ(log.text().find(text), std::string::npos) << text << "\n" << log.text();
    }
}

// Starts from a pair known to pass. Each case then breaks one thing, and the check must fail with
// -1, a specific log line and the per-file report.
TEST_F(SignatureCheck, ListCheckRefusesWhatItCannotReadOrTrust)
{
    const std::string data = "payload";
    write_file("/var/a", data);
    write_file("/var/a.sig", camera_key().sign(data));
    const std::vector<std::string> list = {"/var/a", "/var/a.sig"};
    ASSERT_EQ(rsa_verify(list), 0);

    struct Case {
        const char* what;
        // Captureless lambdas convert to plain function pointers, so each case carries its own
        // setup.
        void (*arrange)();
        std::string logged;
    };
    const std::vector<Case> cases = {
        // The unpacker lists a file even when it could not write it.
        {"signature file listed but absent", [] { ::unlink("/var/a.sig"); }, "signature file /var/a.sig cannot be used"},
        // What stood in the way of the unpack: never read, never waited on.
        {"signature file is a folder", [] {
             ::unlink("/var/a.sig");
             ::mkdir("/var/a.sig", 0755);
         }, "signature file /var/a.sig cannot be used"},
        {"signature file is a FIFO", [] {
             ::unlink("/var/a.sig");
             ::mkfifo("/var/a.sig", 0644);
         }, "signature file /var/a.sig cannot be used"},
        {"payload is a FIFO", [] {
             ::unlink("/var/a");
             ::mkfifo("/var/a", 0644);
         }, "err: " + std::to_string(MBEDTLS_ERR_MD_FILE_IO_ERROR)},
        {"payload is a link to the signed bytes", [] {
             // The link's target holds exactly the signed bytes, yet the check refuses the payload
             // with the file error: a link is not read through.
             write_file("/tmp/elsewhere", "payload");
             ::unlink("/var/a");
             ::symlink("/tmp/elsewhere", "/var/a");
         }, "err: " + std::to_string(MBEDTLS_ERR_MD_FILE_IO_ERROR)},
        {"signature file far larger than any key",
         [] { write_file("/var/a.sig", std::string(64 * 1024, 'x')); }, "signature file /var/a.sig cannot be used"},
        {"payload listed but absent", [] { ::unlink("/var/a"); }, "err: " + std::to_string(MBEDTLS_ERR_MD_FILE_IO_ERROR)},
        {"no key on the camera", [] { ::unlink(kUpdatePublicKey); }, "err: " + std::to_string(MBEDTLS_ERR_PK_FILE_IO_ERROR)},
        {"an EC key on the camera", [] { install_public_key(TestKey::ec(5).public_pem()); }, ""},
    };
    // Each case is reset first. rmdir clears a folder left at the signature path, and unlink
    // clears a file or FIFO there. The key is reinstalled because some cases remove or replace it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::rmdir("/var/a.sig");
        ::unlink("/var/a.sig");
        ::unlink("/var/a");
        write_file("/var/a", data);
        write_file("/var/a.sig", camera_key().sign(data));
        install_public_key(camera_key().public_pem());
        c.arrange();
        LogWatch log;
        // The EC case names no text of its own, so only the per-file report is checked for it.
        EXPECT_EQ(rsa_verify(list), -1);
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        EXPECT_NE(log.text().find("file /var/a signature fail"), std::string::npos) << log.text();
    }
}

// The marker file records each run of the script. Its absence shows the script was never started.
TEST_F(SignatureCheck, ChipCheckRunsOnlyTheScriptOfASystemOnChipPackage)
{
    // The script leaves a mark, so the test sees whether it ran.
    const std::string accepts = "#!/bin/sh\necho ran >> /var/chip-check-ran\nexit 0\n";
    const std::string refuses = "#!/bin/sh\necho ran >> /var/chip-check-ran\nexit 1\n";
    struct Case {
        const char* what;
        std::uint8_t type;
        std::vector<TarEntry> entries;
        const char* left_by_earlier_package;  // a script already in "/var/", or null
        int result;
        bool ran;
    };
    const auto payload = signed_file("app/bin/x", "x");
    // A 0644 script cannot be executed, so the check fails without leaving a mark. A refusing
    // script already in "/var/" is not run when this package's list does not carry it. Controller
    // images (types 0 and 2) never run a script they carry.
    const std::vector<Case> cases = {
        {"accepted", 1, join({payload, signed_file("check_chip.sh", accepts, 0755)}), nullptr, 0, true},
        {"refused", 1, join({payload, signed_file("check_chip.sh", refuses, 0755)}), nullptr, -1, true},
        {"cannot be run", 1, join({payload, signed_file("check_chip.sh", accepts, 0644)}), nullptr, -1, false},
        {"absent", 1, payload, nullptr, 0, false},
        {"not in this package's list", 1, payload, refuses.c_str(), 0, false},
        {"microcontroller image", 0, join({signed_file("mcu/VL.bin", "v"), signed_file("check_chip.sh", refuses, 0755)}),
         nullptr, 0, false},
        {"lens controller image", 2, join({signed_file("mcu/VL.bin", "v"), signed_file("check_chip.sh", refuses, 0755)}),
         nullptr, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(kCheckChipScript);
        ::unlink("/var/chip-check-ran");
        // Written and made executable before the unpack, as an earlier package would leave it.
        if (c.left_by_earlier_package) {
            write_file(kCheckChipScript, c.left_by_earlier_package);
            ::chmod(kCheckChipScript, 0755);
        }
        const auto list = unpack(c.type, c.entries);
        // The signatures must pass first, so each result comes from the chip check alone.
        ASSERT_EQ(rsa_verify(list), 0);
        LogWatch log;
        EXPECT_EQ(check_soc_valid(c.type, list), c.result);
        EXPECT_EQ(exists("/var/chip-check-ran"), c.ran);
        // "check soc invalid." is logged exactly when the chip check refuses.
        EXPECT_EQ(log.text().find("check soc invalid.") != std::string::npos, c.result != 0) << log.text();
    }
    // A list package has no chip check of its own.
    EXPECT_EQ(check_soc_valid(FILE_TYPE_OVERALL, {kCheckChipScript}), 0);
    EXPECT_FALSE(exists("/var/chip-check-ran"));
}
