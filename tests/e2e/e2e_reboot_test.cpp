// How a failed run reboots the device when nobody presses a key: the countdown, and the watchdog,
// also when the keypad cannot be opened.
#include "tests/support/e2e.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

#define NEED_SANDBOX()                                                                                       \
    do {                                                                                                     \
        if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";                               \
    } while (0)

const std::vector<std::string> THREE_ARGUMENTS = {E2E_UPGRADER, E2E_PACKAGE, "a", "b"};

// The watchdog's line, "upgrader <source line> reboot", then the request it makes.
bool watchdog_fired(const std::vector<std::string> &log)
{
    for (size_t i = 0; i < log.size(); ++i) {
        size_t at = log[i].find("]  upgrader ");
        if (at == std::string::npos || log[i].size() < 7 ||
            log[i].compare(log[i].size() - 7, 7, " reboot") != 0)
            continue;
        std::vector<std::string> rest(log.begin() + static_cast<long>(i), log.end());
        return e2e_in_order(rest, {"Do reboot, reboot_copy_state:1"}, nullptr);
    }
    return false;
}

} // namespace

TEST(E2eReboot, WithoutTheKeypadTheScreenStaysAndTheWatchdogReboots)
{
    NEED_SANDBOX();
    e2e_device dev;
    ASSERT_EQ(unlink(dev.box().path("/dev/input/event0").c_str()), 0);
    const auto start = std::chrono::steady_clock::now();
    dev.run(THREE_ARGUMENTS);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(dev.box().last_run().rebooted);
    EXPECT_GE(took, 5.5); // 600 s at scale 0.01; the watchdog is the only way out here
    // Plain reboot, again about every 11 s while the device still runs.
    EXPECT_FALSE(dev.reboots().empty());
    for (const std::string &r : dev.reboots())
        EXPECT_EQ(r, "/sbin/reboot");
    EXPECT_TRUE(watchdog_fired(dev.syslog())) << e2e_join(dev.syslog());
    EXPECT_TRUE(dev.drew_failure_screen("Upgrade Failed!", -200));
    EXPECT_FALSE(dev.drew_failure_screen("Upgrade Failed!", -199)); // the frames are compared, not guessed
}

TEST(E2eReboot, TheCountdownRebootsByItselfAfterSixtySeconds)
{
    NEED_SANDBOX();
    // The countdown's 60 s against the watchdog's 600 s of the program's time: at 0.05 the watchdog is
    // 27 s behind, room for the 60 frames the countdown draws on a loaded machine.
    sandbox_options opts = e2e_options();
    opts.time_scale = 0.05;
    opts.timeout_s = 25; // a guard: the watchdog would come at 30 s
    e2e_device dev(opts);
    dev.put_shm_package(build(e2e_recipe()), -2);
    dev.run({E2E_UPGRADER});
    EXPECT_TRUE(dev.box().last_run().rebooted);
    EXPECT_FALSE(dev.reboots().empty()); // and again about every 12 s
    for (const std::string &r : dev.reboots())
        EXPECT_EQ(r, "/sbin/reboot");
    const std::vector<std::string> log = dev.syslog();
    std::string why;
    EXPECT_TRUE(e2e_in_order(log,
                             {"upgrader_state is failed", "UPDRADER_ERROR_1",
                              "Do ShowUpgradingAutop2FailedInfoWithID", "Do reboot, reboot_copy_state:1"},
                             &why))
        << why << "\n"
        << e2e_join(log);
    EXPECT_FALSE(watchdog_fired(log));
    EXPECT_FALSE(e2e_has(log, "Do ShowUpgradingFailedInfo"));
    EXPECT_TRUE(dev.drew_countdown_screen(-199, 60));
    EXPECT_TRUE(dev.drew_countdown_screen(-199, 1));
    EXPECT_TRUE(dev.flash_erased(2));
}
