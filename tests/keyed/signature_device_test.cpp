// A device built with a package key (UPGRADER_PACKAGE_PUBKEY = the test key): it takes a package
// signed by that key in every run mode and refuses every other one before anything reads it, with
// -197, its UPD_MSG_ text, the refusal broadcast and the failure screen, and nothing written.
#include "upgrader/signature.h"

#include "libipc/log.h"
#include "tests/support/e2e.h"
#include "tests/support/files.h"
#include "tests/support/signing.h"
#include "tools/devsim/preflight/preflight.h"
#include "upgrader_settings.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

class KeyedDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(UPGRADER_PACKAGE_PUBKEY_LEN, 32u) << "a keyed build needs UPGRADER_PACKAGE_PUBKEY";
        ASSERT_EQ(std::vector<uint8_t>(UPGRADER_PACKAGE_PUBKEY, UPGRADER_PACKAGE_PUBKEY + 32),
                  key_bytes(TEST_PACKAGE_PUBKEY_HEX))
            << "configure the keyed build with the test key " << TEST_PACKAGE_PUBKEY_HEX;
    }
};

// What becomes of a signed package: one byte of the extent changed, the trailer cut after n bytes.
std::vector<uint8_t> changed_at(std::vector<uint8_t> image, size_t at)
{
    image[at] ^= 0x20;
    return image;
}

std::vector<uint8_t> with_format(std::vector<uint8_t> image, size_t extent, uint8_t format)
{
    image[extent + 4] = format;
    return image;
}

std::vector<uint8_t> cut_after(std::vector<uint8_t> image, size_t extent, size_t kept)
{
    image.resize(extent + kept);
    return image;
}

} // namespace

TEST_F(KeyedDevice, TakesOnlyPackagesSignedByItsKey)
{
    const std::vector<uint8_t> package = build(valid_recipe());
    const std::vector<uint8_t> good = signed_image(package, TEST_PACKAGE_SEED_HEX, 7);
    const size_t extent = package.size();
    const size_t data_at = 140 + 44; // the one partition's data follow its record
    struct row {
        std::string name;
        std::vector<uint8_t> image;
        int rc;
        const char *logged;
    };
    std::vector<row> rows = {
        {"signed", good, 0, "signed by key 0e02a50225b4baaa, signature good, security counter 7"},
        {"signed, format 1", plain_signed_image(package), 0, "signature good, security counter 0"},
        {"unsigned", package, -197, "no signature after the package"},
        {"another key", signed_image(package, OTHER_PACKAGE_SEED_HEX), -197,
         "this device takes key 0e02a50225b4baaa"},
        {"format 3", with_format(good, extent, 3), -197, "unknown format (format 3)"},
        {"format 2 relabelled 1", with_format(good, extent, 1), -197, "signature does not hold"},
    };
    // One byte changed anywhere in the extent: header fields, the record, the data.
    for (size_t at : {size_t(0), size_t(4), size_t(20), size_t(36), size_t(60), size_t(139), size_t(140),
                      size_t(176), size_t(180), data_at, data_at + 500, extent - 1})
        rows.push_back(
            {"byte " + std::to_string(at), changed_at(good, at), -197, "UPD_MSG_ROM_SIGNATURE_ERR"});
    // The trailer cut inside each field: magic, format, key id, counter, signature; and one byte short.
    for (size_t kept : {size_t(2), size_t(4), size_t(6), size_t(8), size_t(12), size_t(16), size_t(20),
                        size_t(24), size_t(48), size_t(80), size_t(87)})
        rows.push_back(
            {"cut after " + std::to_string(kept), cut_after(good, extent, kept), -197, "cut short"});
    // Shared-memory mode hands over a segment larger than the package.
    std::vector<uint8_t> segment = good;
    segment.resize(good.size() + 65536, 0);
    rows.push_back({"signed, in a larger segment", segment, 0, "signature good"});

    const std::string path = temp_file("keyedtest");
    ASSERT_FALSE(path.empty());
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        log_open("upgrader", 7, LOG_TO_FILE, path.c_str());
        EXPECT_EQ(package_signature_verify(r.image.data(), r.image.size()), r.rc);
        log_close();
        const std::string logged = file_text(path);
        EXPECT_NE(logged.find(r.logged), std::string::npos) << logged;
        EXPECT_EQ(logged.find("UPD_MSG_ROM_SIGNATURE_ERR") != std::string::npos, r.rc != 0) << logged;
        ASSERT_EQ(truncate(path.c_str(), 0), 0);
    }
    unlink(path.c_str());
}

namespace {

enum run_mode { FILE_MODE, SHM_MODE, DIRECT_MODE };

std::vector<std::string> command_for(run_mode mode)
{
    if (mode == SHM_MODE) return {E2E_UPGRADER};
    if (mode == DIRECT_MODE) return {E2E_UPGRADER, E2E_PACKAGE, "now"};
    return {E2E_UPGRADER, E2E_PACKAGE};
}

struct run_case {
    const char *name;
    run_mode mode;
    std::vector<uint8_t> (*image)(const std::vector<uint8_t> &package);
    bool accepted;
};

std::vector<uint8_t> signed_by_test_key(const std::vector<uint8_t> &package)
{
    return signed_image(package);
}
std::vector<uint8_t> not_signed(const std::vector<uint8_t> &package)
{
    return package;
}
std::vector<uint8_t> signed_by_other_key(const std::vector<uint8_t> &package)
{
    return signed_image(package, OTHER_PACKAGE_SEED_HEX);
}
std::vector<uint8_t> changed_after_signing(const std::vector<uint8_t> &package)
{
    std::vector<uint8_t> image = signed_image(package);
    image[package.size() - 1] ^= 1;
    return image;
}

} // namespace

// Whole runs of the keyed upgrader in a device root. The package carries a partition map as well:
// the check would save it as /tmp/mtd.conf, so its absence shows the check never ran.
TEST_F(KeyedDevice, EachModeBurnsASignedPackageAndRefusesOthersBeforeAnythingIsWritten)
{
    if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";
    const run_case cases[] = {
        {"file, signed", FILE_MODE, signed_by_test_key, true},
        {"shm, signed", SHM_MODE, signed_by_test_key, true},
        {"direct, signed", DIRECT_MODE, signed_by_test_key, true},
        {"file, unsigned", FILE_MODE, not_signed, false},
        {"shm, another key", SHM_MODE, signed_by_other_key, false},
        {"direct, changed after signing", DIRECT_MODE, changed_after_signing, false},
    };
    const rompack_recipe recipe = e2e_recipe();
    const std::vector<uint8_t> &data = recipe.partitions[0].data;
    rompack_recipe with_map = recipe;
    with_map.partitions.insert(with_map.partitions.begin(), e2e_map_partition(e2e_map_text()));
    for (const run_case &c : cases) {
        SCOPED_TRACE(c.name);
        sandbox_options opts = e2e_options();
        opts.keys = {"225@when-log-matches:Do ShowUpgradingFailedInfo"};
        e2e_device dev(opts);
        dev.put_package(c.image(build(c.accepted ? recipe : with_map)));
        if (c.mode == SHM_MODE) dev.box().options().shm_package = dev.box().path(E2E_PACKAGE);
        const int status = dev.run(command_for(c.mode));
        const std::vector<std::string> log = dev.syslog();
        if (c.accepted) {
            EXPECT_EQ(status, 0);
            EXPECT_TRUE(e2e_has(log, "signature good")) << e2e_join(log);
            EXPECT_EQ(dev.flash(2).substr(0, data.size()), std::string(data.begin(), data.end()));
            EXPECT_EQ(dev.reboots(), std::vector<std::string>{"/tmp/reboot2 -f"});
            continue;
        }
        std::string why;
        EXPECT_TRUE(e2e_in_order(log, {"package_signature_verify", "UPD_MSG_ROM_SIGNATURE_ERR"}, &why))
            << why << "\n"
            << e2e_join(log);
        EXPECT_FALSE(e2e_has(log, "rom--------")) << "the check read the package";
        EXPECT_EQ(dev.box().read("/tmp/mtd.conf"), "");
        EXPECT_TRUE(dev.box().last_run().mtd_changes.empty());
        EXPECT_FALSE(dev.killapps_ran());
        if (c.mode == DIRECT_MODE) {
            EXPECT_EQ(status, -194 & 0xFF);
            EXPECT_TRUE(dev.reboots().empty());
            continue;
        }
        EXPECT_EQ(dev.ipc(), (std::vector<std::string>{"4/1", "3/0"}));
        EXPECT_EQ(dev.reboots(), std::vector<std::string>{"/tmp/reboot2 -f"});
        // Last: drawing the reference screen is a run of its own in the root.
        EXPECT_TRUE(dev.drew_failure_screen("Rom check Failed!", -197));
    }
}

// An empty package file is refused as one that cannot be mapped, before any signature is looked
// for, in both modes that read a file: a device with a key reads its packages no differently.
TEST_F(KeyedDevice, AnEmptyPackageFileEndsAsOneThatCannotBeMapped)
{
    if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";
    for (run_mode mode : {FILE_MODE, DIRECT_MODE}) {
        SCOPED_TRACE(mode == FILE_MODE ? "file mode" : "direct mode");
        e2e_device dev;
        dev.box().write(E2E_PACKAGE, "");
        EXPECT_EQ(dev.run(command_for(mode)), -195 & 0xFF);
        const std::vector<std::string> log = dev.syslog();
        EXPECT_TRUE(e2e_has(log, "memory map failed!")) << e2e_join(log);
        EXPECT_FALSE(e2e_has(log, "package_signature_verify")) << e2e_join(log);
        EXPECT_TRUE(dev.box().last_run().mtd_changes.empty());
    }
}

// devsim check runs the device's own checks: on a keyed device an unsigned package is refused with
// the signature's code before the package check, and a signed one goes on to it.
TEST_F(KeyedDevice, PreflightCheckRefusesWhatTheDriverRefuses)
{
    const std::vector<uint8_t> package = build(valid_recipe());
    preflight_result r;
    preflight_check_device(package, preflight_device(), {}, &r);
    EXPECT_EQ(r.verdict, PREFLIGHT_REFUSED);
    EXPECT_EQ(r.code, -197);
    EXPECT_EQ(r.message, "UPD_MSG_ROM_SIGNATURE_ERR");
    EXPECT_EQ(r.reason, "the package is not signed by this device's key");

    preflight_check_device(signed_image(package), preflight_device(), {}, &r);
    EXPECT_NE(r.code, -197) << r.reason;
}
