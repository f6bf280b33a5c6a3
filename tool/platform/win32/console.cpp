#include "platform/console.h"

#include <cstdio>
#include <iostream>

#include <windows.h>

namespace platform {
namespace {

// A handle the starting program gave us: a file, a pipe or a console.
bool given(DWORD stream)
{
    HANDLE handle = ::GetStdHandle(stream);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

}  // namespace

void useStartingConsole()
{
    const bool outputGiven = given(STD_OUTPUT_HANDLE);
    const bool errorGiven = given(STD_ERROR_HANDLE);
    if (outputGiven && errorGiven)
        return;
    // Fails when the starting program has no console (Explorer) or this one
    // has one already; either way there is nothing better to write to.
    if (!::AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    // The C streams were set up at start-up with nothing behind them; the
    // C++ streams write through them.
    if (!outputGiven && std::freopen("CONOUT$", "w", stdout))
        std::cout.clear();
    if (!errorGiven && std::freopen("CONOUT$", "w", stderr))
        std::cerr.clear();
}

}  // namespace platform
