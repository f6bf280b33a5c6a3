#include "platform/secret.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// POSIX desktops have no data-protection service that every install can rely
// on, so the secret is sealed with a random key of this user's own: the key
// file is created readable by the user alone, and the settings hold only
// nonce, cipher text and tag. Keystream and tag are HMAC-SHA-256 under that
// key, with separate labels so the two uses never share an input.
namespace platform {
namespace {

constexpr int keySize = 32;
constexpr int nonceSize = 16;
constexpr int tagSize = 32;

QString keyFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QStringLiteral("/cameraControl/Pelorus.key");
}

std::optional<QByteArray> readKey(int fd)
{
    QByteArray key(keySize, '\0');
    int got = 0;
    while (got < keySize) {
        const ssize_t n = ::read(fd, key.data() + got, static_cast<size_t>(keySize - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        got += static_cast<int>(n);
    }
    return key;
}

// Writes a fresh key under a temporary name beside `path` and links it into
// place, so that nobody ever reads a key file that is not yet whole. False
// when it could not; a key that another process linked first stays.
bool createKey(const QByteArray &nativePath)
{
    QByteArray temporary = nativePath + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // created readable by the user alone
    if (fd < 0)
        return false;
    std::array<quint32, keySize / 4> words;
    QRandomGenerator::system()->fillRange(words.data(), static_cast<qsizetype>(words.size()));
    const bool written = ::write(fd, words.data(), keySize) == keySize && ::fsync(fd) == 0;
    ::close(fd);
    const bool linked = written && (::link(temporary.constData(), nativePath.constData()) == 0 || errno == EEXIST);
    ::unlink(temporary.constData());
    return linked;
}

// The user's key, created on first use. Never replaced: a new key would make
// every stored secret unreadable.
std::optional<QByteArray> userKey(bool create)
{
    const QString path = keyFilePath();
    const QByteArray nativePath = QFile::encodeName(path);
    int fd = ::open(nativePath.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        if (!createKey(nativePath))
            return std::nullopt;
        // Ours, or the one another process put there first.
        fd = ::open(nativePath.constData(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0)
        return std::nullopt;
    auto key = readKey(fd);
    ::close(fd);
    return key;
}

QByteArray mac(const QByteArray &key, const QByteArray &message)
{
    return QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha256);
}

QByteArray keystreamXor(const QByteArray &key, const QByteArray &nonce, const QByteArray &input)
{
    QByteArray output = input;
    for (int offset = 0, counter = 0; offset < output.size(); offset += tagSize, ++counter) {
        QByteArray block = QByteArrayLiteral("stream") + nonce;
        block.append(static_cast<char>(counter >> 24)).append(static_cast<char>(counter >> 16))
            .append(static_cast<char>(counter >> 8)).append(static_cast<char>(counter));
        const QByteArray stream = mac(key, block);
        for (int i = 0; i < tagSize && offset + i < output.size(); ++i)
            output[offset + i] = static_cast<char>(output[offset + i] ^ stream[i]);
    }
    return output;
}

bool sameBytes(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (int i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

} // namespace

std::optional<QByteArray> protectSecret(const QByteArray &secret)
{
    const auto key = userKey(true);
    if (!key)
        return std::nullopt;
    std::array<quint32, nonceSize / 4> words;
    QRandomGenerator::system()->fillRange(words.data(), static_cast<qsizetype>(words.size()));
    const QByteArray nonce(reinterpret_cast<const char *>(words.data()), nonceSize);
    const QByteArray sealed = nonce + keystreamXor(*key, nonce, secret);
    return sealed + mac(*key, QByteArrayLiteral("tag") + sealed);
}

std::optional<QByteArray> unprotectSecret(const QByteArray &protectedForm)
{
    if (protectedForm.size() < nonceSize + tagSize)
        return std::nullopt;
    const auto key = userKey(false);
    if (!key)
        return std::nullopt;
    const QByteArray sealed = protectedForm.left(protectedForm.size() - tagSize);
    if (!sameBytes(protectedForm.right(tagSize), mac(*key, QByteArrayLiteral("tag") + sealed)))
        return std::nullopt;
    return keystreamXor(*key, sealed.left(nonceSize), sealed.mid(nonceSize));
}

} // namespace platform
