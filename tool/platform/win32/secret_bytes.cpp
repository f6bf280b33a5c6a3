/*
 * Seals and opens bytes with the Windows data-protection API. Both directions go through runCrypt
 * and differ only in the call it makes.
 */
#include "platform/secret_bytes.h"

#include <windows.h>
#include <wincrypt.h>
#include <dpapi.h>

namespace platform {
namespace {

std::optional<std::string> runCrypt(const std::string &input, bool protect)
{
    DATA_BLOB in;
    // The blob points at the input without copying it; the const_cast only fits the API's
    // non-const pointer type.
    in.pbData = reinterpret_cast<BYTE *>(const_cast<char *>(input.data()));
    in.cbData = static_cast<DWORD>(input.size());
    DATA_BLOB out = {0, nullptr};
    // The data-protection API binds the bytes to the logged-on user's
    // credentials; CRYPTPROTECT_UI_FORBIDDEN keeps it from ever prompting.
    const BOOL ok = protect
        ? CryptProtectData(&in, L"Pelorus", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)
        : CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
    if (!ok)
        return std::nullopt;
    // The system allocates the output; its bytes are copied into the result, then wiped and freed
    // with LocalFree, so only the returned string keeps them.
    std::string result(reinterpret_cast<const char *>(out.pbData), out.cbData);
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return result;
}

} // namespace

std::optional<std::string> protectBytes(const std::string &secret)
{
    return runCrypt(secret, true);
}

std::optional<std::string> unprotectBytes(const std::string &protectedForm)
{
    return runCrypt(protectedForm, false);
}

} // namespace platform
