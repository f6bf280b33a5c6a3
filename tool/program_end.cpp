/*
 * Waits briefly for running jobs; failing that, stops unpacking, saves the settings and exits at
 * once.
 */
#include "program_end.h"

#include "package_unpacker.h"
#include "settings.h"
#include "upgrade_job.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

void finishJobsOrExit(int status)
{
    if (waitForRunningJobs(kJobsAtExit))
        return;
    if (!stopUnpacking(kUnpackAtExit))
        std::cerr << "Error: an unpack did not stop in time; its folder may be left behind" << std::endl;
    appSettings().sync();
    std::cout.flush();
    std::fflush(nullptr);
    // _Exit runs no destructors or atexit handlers and need not flush anything, hence the flushes
    // above.
    std::_Exit(status);
}
