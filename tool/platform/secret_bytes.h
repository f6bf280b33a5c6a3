#pragma once
// The password protection of secret.h on plain bytes, for code that has no
// Qt: the same protected form, the same rules.

#include <optional>
#include <string>

namespace platform {

// The protected form of secret, or nothing when the platform cannot protect it.
std::optional<std::string> protectBytes(const std::string &secret);

// The secret, or nothing when the bytes were not made by protectBytes (or
// protectSecret) for this user or were altered since.
std::optional<std::string> unprotectBytes(const std::string &protectedForm);

} // namespace platform
