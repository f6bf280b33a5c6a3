#pragma once

#include <QByteArray>

#include <optional>

// Protection at rest for the few secrets the tool keeps in its settings (the
// camera's root password). The protected form is opaque bytes that only the
// same user on the same machine can turn back into the secret; it is safe to
// store in the per-user settings, where it is never shown in the clear.
namespace platform {

// Returns the protected form, or nothing when the platform cannot protect it
// (the caller then stores nothing rather than the clear text).
std::optional<QByteArray> protectSecret(const QByteArray &secret);

// Returns the secret, or nothing when the bytes were not made by
// protectSecret for this user or were altered since.
std::optional<QByteArray> unprotectSecret(const QByteArray &protectedForm);

} // namespace platform
