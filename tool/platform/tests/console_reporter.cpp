// Started by the console tests: a window program (no console of its own on
// Windows) that writes one line to standard output and one to standard
// error through the C++ streams, as the password command does, after
// asking the platform layer for the starting program's console. It ends
// with status 3, which the tests look for.
#include <iostream>

#include "platform/console.h"

int main()
{
    platform::useStartingConsole();
    std::cout << "Camera root password stored." << std::endl;
    std::cerr << "a line on standard error" << std::endl;
    return 3;
}
