/*
 * Keeps the tool's settings in one shared QSettings store and keeps the camera root password there
 * only as Base64 text of its platform-protected form. Reads fall back to the desktop folder or an
 * empty password.
 */
#include "settings.h"

#include "platform/secret.h"

#include <QStandardPaths>

QSettings &appSettings()
{
    // Function-local static: it is built on the first call, and every later caller shares it.
    static QSettings settings(QStringLiteral("cameraControl"), QStringLiteral("Pelorus"));
    return settings;
}

QString lastPackagePath()
{
    return appSettings()
        .value(binDirKey, QStandardPaths::writableLocation(QStandardPaths::DesktopLocation))
        .toString();
}

std::string cameraRootPassword()
{
    // Workers read this on their own thread; one QSettings object must not be
    // shared across threads, a separate one over the same store may.
    const QSettings settings(QStringLiteral("cameraControl"), QStringLiteral("Pelorus"));
    // A missing key decodes to an empty array, which is reported as no password.
    const QByteArray stored = QByteArray::fromBase64(settings.value(cameraRootPasswordKey).toString().toLatin1());
    if (stored.isEmpty())
        return {};
    const auto secret = platform::unprotectSecret(stored);
    if (!secret)
        return {};
    return secret->toStdString();
}

bool storeCameraRootPassword(const std::string &password)
{
    // An empty password clears the stored one; sync writes the removal out at once.
    if (password.empty()) {
        appSettings().remove(cameraRootPasswordKey);
        appSettings().sync();
        return true;
    }
    const auto sealed = platform::protectSecret(QByteArray::fromStdString(password));
    if (!sealed)
        return false;
    appSettings().setValue(cameraRootPasswordKey, QString::fromLatin1(sealed->toBase64()));
    appSettings().sync();
    // True only when the write left the store without error.
    return appSettings().status() == QSettings::NoError;
}
