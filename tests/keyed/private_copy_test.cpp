// A keyed device burns and runs only the bytes its key signed, whatever another process of the device
// writes into the package file or the shared-memory segment once the signature has been checked. Each
// case has a writer in the device that waits for "signature good" and then turns the package into
// another well-formed one (check words made to match), cuts the file short, or puts a program of its
// own at /tmp/upgrader_tool.
#include "tests/support/e2e.h"
#include "tests/support/signing.h"
#include "upgrader/upgrader.h"
#include "upgrader_settings.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum writer_act { PATCH_FILE, PATCH_SEGMENT, TRUNCATE_FILE, REPLACE_TOOL };

struct patch {
    size_t at;
    std::vector<uint8_t> bytes;
};

// Where the other package differs from the signed one, as runs of bytes.
std::vector<patch> differences(const std::vector<uint8_t> &signed_image, const std::vector<uint8_t> &other)
{
    std::vector<patch> out;
    const size_t n = std::min(signed_image.size(), other.size());
    for (size_t i = 0; i < n; ++i) {
        if (signed_image[i] == other[i]) continue;
        if (out.empty() || out.back().at + out.back().bytes.size() != i) out.push_back({i, {}});
        out.back().bytes.push_back(other[i]);
    }
    return out;
}

int patch_file(const std::vector<patch> &patches)
{
    int fd = open(E2E_PACKAGE, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    for (const patch &p : patches)
        if (pwrite(fd, p.bytes.data(), p.bytes.size(), static_cast<off_t>(p.at)) < 0) return 2;
    close(fd);
    return 0;
}

int patch_segment(const std::vector<patch> &patches)
{
    int id = shmget(0xA130, 0, 0);
    void *seg = id < 0 ? reinterpret_cast<void *>(-1) : shmat(id, nullptr, 0);
    if (seg == reinterpret_cast<void *>(-1)) return 3;
    for (const patch &p : patches)
        memcpy(static_cast<uint8_t *>(seg) + 32 + p.at, p.bytes.data(), p.bytes.size());
    shmdt(seg);
    return 0;
}

// Another program at the tool's path: it leaves a mark when it runs.
int replace_tool(void)
{
    const char script[] = "#!/bin/sh\necho ran > /tmp/foreign.ran\n";
    int fd = open("/tmp/foreign_tool", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0 || write(fd, script, sizeof script - 1) != static_cast<ssize_t>(sizeof script - 1)) return 4;
    close(fd);
    return rename("/tmp/foreign_tool", UPGRADER_TOOL_PATH) == 0 ? 0 : 5;
}

// When the writer acts: once the signature has been found good, or once the burn has begun.
enum writer_when { AFTER_SIGNATURE, AT_FIRST_ERASE };

struct race_case {
    const char *name;
    bool shm;
    writer_act act;
    writer_when when;
    int partition;  // the partition of the recipe whose data the writer changes; -1: the header
    bool with_tool; // the package carries an upgrader tool of another version first
};

} // namespace

TEST(KeyedPrivateCopy, WhatIsBurnedOrRunIsWhatWasSigned)
{
    ASSERT_EQ(UPGRADER_PACKAGE_PUBKEY_LEN, 32u) << "a keyed build needs UPGRADER_PACKAGE_PUBKEY";
    if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";
    const race_case cases[] = {
        {"file: mtd2 data", false, PATCH_FILE, AT_FIRST_ERASE, 0, false},
        {"file: mtd3 data", false, PATCH_FILE, AT_FIRST_ERASE, 1, false},
        {"file: header", false, PATCH_FILE, AFTER_SIGNATURE, -1, false},
        {"file: tool partition", false, PATCH_FILE, AFTER_SIGNATURE, 0, true},
        {"file: cut short during the burn", false, TRUNCATE_FILE, AT_FIRST_ERASE, 0, false},
        {"file: /tmp/upgrader_tool replaced", false, REPLACE_TOOL, AFTER_SIGNATURE, 0, true},
        {"segment: mtd2 data", true, PATCH_SEGMENT, AT_FIRST_ERASE, 0, false},
        {"segment: mtd3 data", true, PATCH_SEGMENT, AT_FIRST_ERASE, 1, false},
        {"segment: header", true, PATCH_SEGMENT, AFTER_SIGNATURE, -1, false},
        {"segment: tool partition", true, PATCH_SEGMENT, AFTER_SIGNATURE, 0, true},
    };
    for (const race_case &c : cases) {
        SCOPED_TRACE(c.name);
        rompack_recipe recipe = e2e_recipe();
        recipe.partitions.push_back(e2e_flash_partition(3, 50000, 7));
        if (c.with_tool) recipe.partitions.insert(recipe.partitions.begin(), e2e_tool_partition(0x0100003F));
        const std::vector<uint8_t> signed_package = signed_image(build(recipe));
        ASSERT_FALSE(signed_package.empty());

        rompack_recipe other = recipe;
        if (c.partition < 0)
            other.rom_version += 1; // still newer than the installed version
        else
            // Near the end, so the burn reads it last.
            other.partitions[static_cast<size_t>(c.partition)].data.end()[-100] ^= 0x5A;
        const std::vector<patch> patches = differences(signed_package, build(other));
        ASSERT_FALSE(patches.empty());

        sandbox_options opts = e2e_options();
        opts.time_scale = 0.05; // the pauses before the burn leave the writer time to act
        opts.keys = {"225@when-log-matches:Do ShowUpgradingFailedInfo"};
        e2e_device dev(opts);
        if (c.shm)
            dev.put_shm_package(signed_package);
        else
            dev.put_package(signed_package);
        const std::string command = std::string(E2E_UPGRADER) + (c.shm ? "" : " " + std::string(E2E_PACKAGE)) +
                                    "; exec sleep 100"; // a hand-over's tool goes on after the first ends
        dev.box().run([&]() {
            pid_t writer = fork();
            if (writer == 0) {
                const bool seen = c.when == AFTER_SIGNATURE
                                      ? e2e_wait_inside("/var/log/devsim/syslog.log", "signature good")
                                      : e2e_wait_inside("/var/log/devsim/devices.log", "mtd2 erase");
                if (!seen) _exit(9);
                switch (c.act) {
                case PATCH_FILE: _exit(patch_file(patches));
                case PATCH_SEGMENT: _exit(patch_segment(patches));
                case TRUNCATE_FILE: _exit(truncate(E2E_PACKAGE, 1000) == 0 ? 0 : 6);
                case REPLACE_TOOL: _exit(replace_tool());
                }
                _exit(8);
            }
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
            return 127;
        });
        const std::vector<std::string> log = dev.syslog();
        ASSERT_TRUE(e2e_has(log, "signature good")) << e2e_join(log);
        EXPECT_EQ(dev.box().read("/tmp/foreign.ran"), "") << "a program that was not signed ran";
        // (The writer itself may leave its program at the path; what matters is that it never ran.)
        if (c.with_tool && c.act != REPLACE_TOOL) {
            const std::vector<uint8_t> &tool = recipe.partitions[0].data;
            const std::string saved = dev.box().read(UPGRADER_TOOL_PATH);
            EXPECT_TRUE(saved.empty() || saved == std::string(tool.begin(), tool.end()))
                << "the tool saved is not the signed one";
        }
        // Either every flash partition holds exactly the signed data, or nothing was written.
        const bool written = !dev.box().last_run().mtd_changes.empty();
        if (!written) continue;
        for (const rompack_partition_recipe &p : recipe.partitions) {
            if (p.partition_type != PARTITION_TYPE_FLASH) continue;
            SCOPED_TRACE("mtd" + std::to_string(p.partition_id));
            const std::string flash = dev.flash(static_cast<int>(p.partition_id));
            EXPECT_TRUE(flash.compare(0, p.data.size(), std::string(p.data.begin(), p.data.end())) == 0)
                << "the flash does not hold the signed data";
        }
        EXPECT_EQ(dev.reboots(), std::vector<std::string>{"/tmp/reboot2 -f"});
    }
}
