#include "platform/secret_bytes.h"

#include "platform/secret.h"

// The sealing is written with Qt's hashing and paths; this is its byte view.
namespace platform {
namespace {

std::optional<std::string> toBytes(const std::optional<QByteArray> &form)
{
    if (!form)
        return std::nullopt;
    return form->toStdString();
}

} // namespace

std::optional<std::string> protectBytes(const std::string &secret)
{
    return toBytes(protectSecret(QByteArray::fromStdString(secret)));
}

std::optional<std::string> unprotectBytes(const std::string &protectedForm)
{
    return toBytes(unprotectSecret(QByteArray::fromStdString(protectedForm)));
}

} // namespace platform
