// The daemon's claim on "/var": one holder at a time, and never taken through
// something planted at the lock file's name.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "camera_files.h"
#include "daemon_lock.h"
#include "package_builder.h"

using namespace windlass_testing;
using camera_testing::exists;

namespace {

const std::string kLockPath = std::string("/var/") + kDaemonLockName;

}  // namespace

TEST(DaemonLock, TakenOnceAndRefusedWhileHeld)
{
    std::string why_not;
    ASSERT_TRUE(take_daemon_lock(why_not)) << why_not;
    EXPECT_TRUE(exists(kLockPath));
    // Any other open of the file, as another daemon's would be, is refused
    // while the first is held.
    EXPECT_FALSE(take_daemon_lock(why_not));
    EXPECT_EQ(why_not, "another upgrade daemon is running (/var/upgrade.lock is locked); not started.");
}

TEST(DaemonLock, NotTakenThroughWhatIsPlantedAtItsName)
{
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    const std::vector<Case> cases = {
        {"a link to a file elsewhere", [] { ASSERT_EQ(::symlink("/tmp/elsewhere", kLockPath.c_str()), 0); }},
        {"a folder", [] { ASSERT_EQ(::mkdir(kLockPath.c_str(), 0755), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.plant();
        std::string why_not;
        EXPECT_FALSE(take_daemon_lock(why_not));
        EXPECT_EQ(why_not.rfind("cannot open /var/upgrade.lock: ", 0), 0u) << why_not;
        EXPECT_FALSE(exists("/tmp/elsewhere"));
        ::unlink(kLockPath.c_str());
        ::rmdir(kLockPath.c_str());
    }
}
