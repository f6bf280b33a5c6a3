/*
 * Adapts the byte-level data protection to Qt: each secret is copied into a std::string, sealed or
 * opened by protectBytes or unprotectBytes, and the result is copied back into a QByteArray.
 */
#include "platform/secret.h"

#include "platform/secret_bytes.h"

#include <algorithm>

// The data-protection service works on bytes; Qt's types are only carried.
namespace platform {
namespace {

std::optional<QByteArray> toQt(std::optional<std::string> bytes)
{
    if (!bytes)
        return std::nullopt;
    QByteArray result = QByteArray::fromStdString(*bytes);
    // Overwrites the intermediate copy once the QByteArray, which fromStdString fills with its own
    // copy, holds the bytes.
    std::fill(bytes->begin(), bytes->end(), '\0');
    return result;
}

} // namespace

std::optional<QByteArray> protectSecret(const QByteArray &secret)
{
    std::string bytes = secret.toStdString();
    auto sealed = protectBytes(bytes);
    std::fill(bytes.begin(), bytes.end(), '\0');
    return toQt(std::move(sealed));
}

std::optional<QByteArray> unprotectSecret(const QByteArray &protectedForm)
{
    return toQt(unprotectBytes(protectedForm.toStdString()));
}

} // namespace platform
