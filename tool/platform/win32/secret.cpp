#include "platform/secret.h"

#include <windows.h>
#include <wincrypt.h>
#include <dpapi.h>

namespace platform {
namespace {

std::optional<QByteArray> runCrypt(const QByteArray &input, bool protect)
{
    DATA_BLOB in;
    in.pbData = reinterpret_cast<BYTE *>(const_cast<char *>(input.constData()));
    in.cbData = static_cast<DWORD>(input.size());
    DATA_BLOB out = {0, nullptr};
    // The data-protection API binds the bytes to the logged-on user's
    // credentials; CRYPTPROTECT_UI_FORBIDDEN keeps it from ever prompting.
    const BOOL ok = protect
        ? CryptProtectData(&in, L"Pelorus", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)
        : CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
    if (!ok)
        return std::nullopt;
    QByteArray result(reinterpret_cast<const char *>(out.pbData), static_cast<int>(out.cbData));
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return result;
}

} // namespace

std::optional<QByteArray> protectSecret(const QByteArray &secret)
{
    return runCrypt(secret, true);
}

std::optional<QByteArray> unprotectSecret(const QByteArray &protectedForm)
{
    return runCrypt(protectedForm, false);
}

} // namespace platform
