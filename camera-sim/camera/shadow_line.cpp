// Prints the /etc/shadow line of the simulated camera's root account for the
// password on the first line of standard input (SHA-512 crypt, random salt),
// so the password itself never appears on a command line.
//
//   camera-shadow-line < password.txt

#include <crypt.h>
#include <cstdio>
#include <iostream>
#include <string>

int main()
{
    std::string password;
    std::getline(std::cin, password);
    if (password.empty()) {
        std::fprintf(stderr, "camera-shadow-line: no password on standard input\n");
        return 2;
    }
    const char* salt = crypt_gensalt("$6$", 0, nullptr, 0);
    const char* hash = salt ? crypt(password.c_str(), salt) : nullptr;
    if (!hash || hash[0] != '$') {
        std::fprintf(stderr, "camera-shadow-line: crypt failed\n");
        return 1;
    }
    std::printf("root:%s:19000:0:99999:7:::\n", hash);
    return 0;
}
