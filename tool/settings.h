#pragma once

#include <QSettings>
#include <QString>

#include <string>

// The tool's one settings object: organisation "cameraControl", application
// "Pelorus", in the platform's native per-user store. Created on first use.
QSettings &appSettings();

// Last camera address, as typed.
inline constexpr char ipAddrKey[] = "IPAddr";
inline constexpr char defaultCameraAddress[] = "192.168.100.100";
// Full path of the package file chosen last; the file dialog opens on it.
inline constexpr char binDirKey[] = "binDir";
// The camera's root password for the telnet login, only ever in protected form.
inline constexpr char cameraRootPasswordKey[] = "CameraRootPassword";

// Where the file dialog opens: the last chosen file, else the desktop folder.
QString lastPackagePath();

// The camera's root password, or an empty string when none is stored or the
// stored value cannot be unprotected by this user. The tool has no built-in
// password: an administrator stores it once (see storeCameraRootPassword).
// Any thread. Never write the result to any output.
std::string cameraRootPassword();

// Stores the password in protected form; false when it could not be protected
// (nothing is stored then). An empty password removes the setting.
bool storeCameraRootPassword(const std::string &password);
