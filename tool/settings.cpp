#include "settings.h"

#include "platform/secret.h"

#include <QStandardPaths>

QSettings &appSettings()
{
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
    const QByteArray stored =
        QByteArray::fromBase64(appSettings().value(cameraRootPasswordKey).toString().toLatin1());
    if (stored.isEmpty())
        return {};
    const auto secret = platform::unprotectSecret(stored);
    if (!secret)
        return {};
    return secret->toStdString();
}

bool storeCameraRootPassword(const std::string &password)
{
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
    return appSettings().status() == QSettings::NoError;
}
