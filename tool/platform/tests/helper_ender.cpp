// Started by the process tests as a program that runs a helper and then
// ends, in one of two ways:
//
//   helper_ender end   <helper> <id-file> <copy-id-file>
//   helper_ender crash <helper> <id-file> <copy-id-file>
//
// It runs the lingering helper, which starts a copy of itself, and waits
// until both have written their process ids. "end" then ends its helpers as
// the tool does at its end, and checks that the run waiting for the helper
// returns and that no helper starts afterwards. "crash" ends at once without
// any of that, as a program that fails. Status 0 when all went as it
// should; otherwise another status and a line on standard error.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/process.h"

namespace {

bool idWritten(const std::string& path)
{
    std::ifstream file(path);
    unsigned long id = 0;
    return static_cast<bool>(file >> id);
}

int fail(const char* what)
{
    std::fprintf(stderr, "helper_ender: %s\n", what);
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5)
        return 2;
    const std::string how = argv[1];
    const std::string helper = argv[2], idFile = argv[3], copyIdFile = argv[4];

    std::mutex mutex;
    std::condition_variable changed;
    bool returned = false;
    platform::RunResult result{false, 0};
    // Never joined: every way out ends the program at once, so that a run
    // that never returns cannot hold it.
    std::thread runner([&] {
        const platform::RunResult ended = platform::runHiddenAndWait({helper, idFile, copyIdFile});
        std::lock_guard<std::mutex> lock(mutex);
        result = ended;
        returned = true;
        changed.notify_all();
    });

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(idWritten(idFile) && idWritten(copyIdFile))) {
        if (std::chrono::steady_clock::now() > deadline)
            fail("the helper and its copy did not both start");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (how == "crash")
        std::_Exit(0);

    platform::endChildProcesses();
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(20), [&] { return returned; }))
            fail("the run did not return once its helper was ended");
        if (!result.ran)
            fail("the ended helper's run reports that it never ran");
    }
    const platform::RunResult later = platform::runHiddenAndWait({helper, idFile + ".later"});
    if (later.ran)
        fail("a helper started after the end");
    std::_Exit(0);
}
