// Rollback protection of the keyed device, in whole runs: the security counter of the last package
// burned is kept in /config/upgrader_security_counter, and a package counted lower is refused like a
// bad signature (-197, the refusal broadcast and screen; -194 in direct mode) before anything is
// written. Equal and higher counters burn; a package with the older trailer counts as 0.
#include "tests/support/e2e.h"
#include "tests/support/signing.h"
#include "tools/devsim/sandbox/sandbox.h"
#include "upgrader/blocks.h"
#include "upgrader/upgrader.h"
#include "upgrader_settings.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace {

constexpr char RECORD[] = "/config/upgrader_security_counter";

class KeyedRollback : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(UPGRADER_PACKAGE_PUBKEY_LEN, 32u) << "a keyed build needs UPGRADER_PACKAGE_PUBKEY";
        if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";
    }
};

enum run_mode { FILE_MODE, SHM_MODE, DIRECT_MODE };

std::vector<std::string> command_for(run_mode mode)
{
    if (mode == SHM_MODE) return {E2E_UPGRADER};
    if (mode == DIRECT_MODE) return {E2E_UPGRADER, E2E_PACKAGE, "now"};
    return {E2E_UPGRADER, E2E_PACKAGE};
}

// The package for a refusal carries a partition map: the check would save it as /tmp/mtd.conf, so
// its absence shows the check never ran.
std::vector<uint8_t> package(bool with_map)
{
    rompack_recipe recipe = e2e_recipe();
    if (with_map) recipe.partitions.insert(recipe.partitions.begin(), e2e_map_partition(e2e_map_text()));
    return build(recipe);
}

// Runs the package in mode. The logs the checks read are emptied first, so they hold this run only
// when a device runs more than once.
int run(e2e_device *dev, run_mode mode, const std::vector<uint8_t> &image)
{
    for (const char *log : {"/var/log/devsim/syslog.log", DEVSIM_IPC_LOG, DEVSIM_KILLAPPS_LOG})
        dev->box().write(log, "");
    dev->put_package(image);
    dev->box().options().shm_package = mode == SHM_MODE ? dev->box().path(E2E_PACKAGE) : "";
    return dev->run(command_for(mode));
}

void expect_burned(e2e_device *dev, int status)
{
    const std::vector<uint8_t> data = e2e_recipe().partitions[0].data;
    EXPECT_EQ(status, 0) << e2e_join(dev->syslog());
    EXPECT_TRUE(dev->flash(2).compare(0, data.size(), std::string(data.begin(), data.end())) == 0)
        << "mtd2 does not hold the package's kernel";
    EXPECT_EQ(dev->reboots(), std::vector<std::string>{"/tmp/reboot2 -f"});
}

// Refused at the counter, before the package check read a byte, and nothing written.
void expect_refused(e2e_device *dev, run_mode mode, int status, const std::string &logged)
{
    const std::vector<std::string> log = dev->syslog();
    std::string why;
    EXPECT_TRUE(e2e_in_order(log, {"signature good", logged, "UPD_MSG_ROM_SIGNATURE_ERR"}, &why))
        << why << "\n"
        << e2e_join(log);
    EXPECT_FALSE(e2e_has(log, "rom--------")) << "the check read the package";
    EXPECT_EQ(dev->box().read("/tmp/mtd.conf"), "");
    EXPECT_TRUE(dev->box().last_run().mtd_changes.empty());
    EXPECT_FALSE(dev->killapps_ran());
    if (mode == DIRECT_MODE) {
        EXPECT_EQ(status, -194 & 0xFF);
        EXPECT_TRUE(dev->reboots().empty());
        return;
    }
    EXPECT_EQ(dev->ipc(), (std::vector<std::string>{"4/1", "3/0"}));
    EXPECT_EQ(dev->reboots(), std::vector<std::string>{"/tmp/reboot2 -f"});
}

sandbox_options options()
{
    sandbox_options opts = e2e_options();
    opts.keys = {"225@when-log-matches:Do ShowUpgradingFailedInfo"};
    return opts;
}

} // namespace

// One device, four upgrades: 5 burns and is recorded, 4 is refused, 5 again and then 6 burn.
TEST_F(KeyedRollback, RefusesACounterBelowTheLastBurnedAndTakesAnEqualOrHigherOne)
{
    e2e_device dev(options());
    expect_burned(&dev, run(&dev, FILE_MODE, signed_image(package(false), TEST_PACKAGE_SEED_HEX, 5)));
    EXPECT_TRUE(e2e_has(dev.syslog(), "security counter 5 recorded")) << e2e_join(dev.syslog());
    EXPECT_EQ(dev.box().read(RECORD), "5\n");

    const int status = run(&dev, FILE_MODE, signed_image(package(true), TEST_PACKAGE_SEED_HEX, 4));
    expect_refused(&dev, FILE_MODE, status, "rollback_check: security counter 4 is below 5");
    EXPECT_EQ(dev.box().read(RECORD), "5\n");

    expect_burned(&dev, run(&dev, FILE_MODE, signed_image(package(false), TEST_PACKAGE_SEED_HEX, 5)));
    EXPECT_EQ(dev.box().read(RECORD), "5\n");
    expect_burned(&dev, run(&dev, FILE_MODE, signed_image(package(false), TEST_PACKAGE_SEED_HEX, 6)));
    EXPECT_EQ(dev.box().read(RECORD), "6\n");
}

// Each run mode, the older trailer, a damaged record, and a burn that moves the configuration block.
TEST_F(KeyedRollback, EachModeChecksAndRecordsTheCounter)
{
    struct row {
        const char *name;
        run_mode mode;
        const char *recorded; // the record before the run; null for none
        std::vector<uint8_t> image;
        const char *refusal; // logged when refused; null when it burns
        const char *after;   // the record after the run; null for none
    };
    const std::vector<uint8_t> plain = package(false), with_map = package(true);
    const row rows[] = {
        {"shm, 4 over 5", SHM_MODE, "5\n", signed_image(with_map, TEST_PACKAGE_SEED_HEX, 4),
         "security counter 4 is below 5", "5\n"},
        {"direct, 4 over 5", DIRECT_MODE, "5\n", signed_image(with_map, TEST_PACKAGE_SEED_HEX, 4),
         "security counter 4 is below 5", "5\n"},
        {"shm, 6 over 5", SHM_MODE, "5\n", signed_image(plain, TEST_PACKAGE_SEED_HEX, 6), nullptr, "6\n"},
        {"direct, 6 over 5", DIRECT_MODE, "5\n", signed_image(plain, TEST_PACKAGE_SEED_HEX, 6), nullptr,
         "6\n"},
        {"file, the first record", FILE_MODE, nullptr, signed_image(plain, TEST_PACKAGE_SEED_HEX, 1), nullptr,
         "1\n"},
        {"file, format 1 and no record", FILE_MODE, nullptr, plain_signed_image(plain), nullptr, nullptr},
        {"file, format 1 over 5", FILE_MODE, "5\n", plain_signed_image(with_map),
         "security counter 0 is below 5", "5\n"},
        {"file, 0 over a record of 0", FILE_MODE, "0\n", signed_image(plain, TEST_PACKAGE_SEED_HEX, 0),
         nullptr, "0\n"},
        {"file, a damaged record", FILE_MODE, "5\n5\n", signed_image(with_map, TEST_PACKAGE_SEED_HEX, 9),
         "holds no security counter", "5\n5\n"},
        {"direct, a damaged record", DIRECT_MODE, "", signed_image(with_map, TEST_PACKAGE_SEED_HEX, 9),
         "holds no security counter", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        e2e_device dev(options());
        if (r.recorded) dev.box().write(RECORD, r.recorded);
        const int status = run(&dev, r.mode, r.image);
        if (r.refusal)
            expect_refused(&dev, r.mode, status, r.refusal);
        else
            expect_burned(&dev, status);
        EXPECT_EQ(access(dev.box().path(RECORD).c_str(), F_OK) == 0, r.after != nullptr);
        if (r.after) {
            EXPECT_EQ(dev.box().read(RECORD), r.after);
        }
        // Last: drawing the reference screen is a run of its own in the root.
        if (r.refusal && r.mode != DIRECT_MODE) {
            EXPECT_TRUE(dev.drew_failure_screen("Rom check Failed!", -197));
        }
    }
}

// A burn that writes the configuration block back (the map moved it) unmounts /config first: a
// record written then would land in the bare mount point, while the block copied before the burn
// keeps the earlier record. So the run keeps that one and says so.
TEST_F(KeyedRollback, ABurnThatRewritesTheConfigurationBlockKeepsTheEarlierRecord)
{
    sandbox_options opts = options();
    opts.reboot_grace_s = 30; // the driver returns by itself
    e2e_device dev(opts);
    dev.box().write(RECORD, "5\n");
    dev.put_package(signed_image(package(false), TEST_PACKAGE_SEED_HEX, 6));
    dev.put(CONFIG_BLOCK_COPY, e2e_data(CONFIG_BLOCK_SIZE, 4));
    dev.put(ENV_BLOCK_COPY, e2e_data(ENV_BLOCK_SIZE, 3));
    EXPECT_EQ(
        dev.run_driver({E2E_UPGRADER, E2E_PACKAGE}, []() { config_block_changed = env_block_changed = 1; }),
        0);
    const std::vector<std::string> log = dev.syslog();
    std::string why;
    EXPECT_TRUE(
        e2e_in_order(log,
                     {"/tmp/bin/umount /config/", "/config is not mounted; security counter 6 not recorded",
                      "upgrader-1 completed!"},
                     &why))
        << why << "\n"
        << e2e_join(log);
    EXPECT_EQ(dev.box().read(RECORD), "5\n");
}
