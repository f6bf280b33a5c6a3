#pragma once
// The two system calls that starting a helper rests on, reached through one
// table so that a test can stand in for them and see what they are handed
// where wine cannot show it: a program on a UNC share, a short name that a
// volume without short names does not have. Everything else calls the
// system's own.
#include <windows.h>

namespace platform {
namespace win32 {

struct ProcessCalls {
    decltype(&::GetShortPathNameW) shortPathName = &::GetShortPathNameW;
    decltype(&::CreateProcessW) createProcess = &::CreateProcessW;
};

ProcessCalls& processCalls();

}  // namespace win32
}  // namespace platform
