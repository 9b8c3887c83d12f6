// A package file cut short while the flash is being written: the mapping faults (SIGBUS), and the run
// must end as a failure, never with the status of a successful upgrade.
#include "tests/support/e2e.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

TEST(E2eFault, APackageCutShortDuringTheBurnIsNeverASuccess)
{
    if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";
    sandbox_options opts = e2e_options();
    opts.time_scale = 0.05;
    e2e_device dev(opts);
    rompack_recipe recipe = e2e_recipe();
    recipe.partitions.push_back(e2e_flash_partition(3, 300000, 7));
    dev.put_package(build(recipe));
    const int status = dev.box().run([]() {
        pid_t writer = fork();
        if (writer == 0) {
            if (!e2e_wait_inside("/var/log/devsim/devices.log", "mtd2 erase")) _exit(9);
            _exit(truncate(E2E_PACKAGE, 1000) == 0 ? 0 : 6);
        }
        execl(E2E_UPGRADER, E2E_UPGRADER, E2E_PACKAGE, static_cast<char *>(nullptr));
        return 127;
    });
    const std::vector<std::string> log = dev.syslog();
    EXPECT_EQ(status, 128 + SIGBUS) << e2e_join(log);
    EXPECT_TRUE(e2e_has(log, "Catch a signal SIGBUS, thread id ")) << e2e_join(log);
    EXPECT_FALSE(e2e_has(log, "upgrader-1 completed!"));
    EXPECT_TRUE(dev.reboots().empty());
}
