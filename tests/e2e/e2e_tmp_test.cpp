// Whole runs with something another user of the device put first at each fixed name the upgrader uses
// in /tmp: a link to a file outside /tmp, a FIFO, a folder, a file of another owner. The run must do
// what it does on a clean /tmp, leave the linked file as it was, run none of the planted programs,
// and leave each name it made as root's own.
#include "tests/support/e2e.h"
#include "upgrader/blocks.h"
#include "upgrader/upgrader.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

enum plant_kind { PLANT_LINK, PLANT_FIFO, PLANT_FOLDER, PLANT_OTHER_OWNER };
const char *const KIND_NAMES[] = {"a link", "a FIFO", "a folder", "another owner's"};

// The run each name takes part in.
enum scenario { PLAIN_UPGRADE, BLOCKS_SAVED, TOOL_HAND_OVER };

struct fixed_name {
    const char *path;
    bool folder;     // what the upgrader makes there
    bool made_here;  // the upgrader makes it (else it only reads what another program leaves)
    scenario run;
};

const char PLANTED[] = "#!/bin/sh\necho ran >> /plant/ran\n";
const char TARGET_TEXT[] = "target, not the upgrader's\n";

// Another owner: a uid the run does not map, when this process may give files away; else a mode
// that lets group and others write, which makes the entry just as foreign.
void give_away(const std::string &host_path, bool folder)
{
    if (geteuid() == 0 && lchown(host_path.c_str(), 1000, 1000) == 0) return;
    ASSERT_EQ(chmod(host_path.c_str(), folder ? 0777 : 0666), 0);
}

void plant(e2e_device &dev, const fixed_name &name, plant_kind kind)
{
    const std::string at = dev.box().path(name.path);
    switch (kind) {
    case PLANT_LINK:
        ASSERT_EQ(symlink(name.folder ? "/plant/dir" : "/plant/target", at.c_str()), 0);
        return;
    case PLANT_FIFO:
        ASSERT_EQ(mkfifo(at.c_str(), 0666), 0);
        return;
    case PLANT_FOLDER:
        // Open to all, with a program in it under the names the upgrader runs from /tmp/bin.
        ASSERT_EQ(mkdir(at.c_str(), 0777), 0);
        ASSERT_EQ(chmod(at.c_str(), 0777), 0);
        for (const char *program : {"touch", "chmod", "cat", "umount", "x"}) {
            dev.box().write(std::string(name.path) + "/" + program, PLANTED);
            ASSERT_EQ(chmod((at + "/" + program).c_str(), 0777), 0);
        }
        return;
    case PLANT_OTHER_OWNER:
        if (name.folder) {
            ASSERT_EQ(mkdir(at.c_str(), 0755), 0);
        } else {
            dev.box().write(name.path, PLANTED);
            ASSERT_EQ(chmod(at.c_str(), 0755), 0);
        }
        give_away(at, name.folder);
        return;
    }
}

bool folder_empty(const std::string &host_path)
{
    DIR *d = opendir(host_path.c_str());
    if (!d) return false;
    int entries = 0;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++entries;
    closedir(d);
    return entries == 0;
}

// What is at the name after the run is root's own and of the kind asked for.
bool root_owns(const std::string &host_path, bool folder)
{
    struct stat st {};
    if (lstat(host_path.c_str(), &st) != 0) return false;
    const bool kind = folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
    return kind && st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}

bool begins_with(const std::string &flash, const std::vector<uint8_t> &data)
{
    return flash.size() >= data.size() && flash.compare(0, data.size(), std::string(data.begin(), data.end())) == 0;
}

} // namespace

TEST(E2eTmpNames, PlantedEntriesAreNeverFollowedRunOrTrusted)
{
    if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";
    const fixed_name names[] = {
        {"/tmp/bin", true, true, PLAIN_UPGRADE},
        {"/tmp/sync", false, true, PLAIN_UPGRADE},
        {"/tmp/reboot2", false, true, PLAIN_UPGRADE},
        {"/tmp/ver_hardware", false, true, PLAIN_UPGRADE},
        {"/tmp/tmp_device_id", false, false, PLAIN_UPGRADE},
        {"/tmp/mtd.conf", false, true, BLOCKS_SAVED},
        {ENV_BLOCK_COPY, false, true, BLOCKS_SAVED},
        {CONFIG_BLOCK_COPY, false, true, BLOCKS_SAVED},
        {UPGRADER_TOOL_PATH, false, true, TOOL_HAND_OVER},
    };
    const std::string map_text = e2e_map_text();
    for (const fixed_name &name : names) {
        for (plant_kind kind : {PLANT_LINK, PLANT_FIFO, PLANT_FOLDER, PLANT_OTHER_OWNER}) {
            SCOPED_TRACE(std::string(name.path) + ": " + KIND_NAMES[kind]);
            sandbox_options opts = e2e_options();
            opts.keys = {"225@when-log-matches:Do ShowUpgradingFailedInfo"};
            rompack_recipe recipe = e2e_recipe();
            if (name.run == BLOCKS_SAVED) {
                // The map moves both blocks, so they are copied to /tmp, then fails at mtd5.
                opts.mtd[0].repair_probe = true;
                recipe.partitions.push_back(e2e_map_partition(map_text));
            }
            if (name.run == TOOL_HAND_OVER)
                recipe.partitions.insert(recipe.partitions.begin(), e2e_tool_partition(0x0100003F));
            e2e_device dev(opts);
            dev.put_package(build(recipe));
            ASSERT_EQ(mkdir(dev.box().path("/plant").c_str(), 0755), 0);
            ASSERT_EQ(mkdir(dev.box().path("/plant/dir").c_str(), 0755), 0);
            dev.box().write("/plant/target", TARGET_TEXT);
            plant(dev, name, kind);
            if (HasFatalFailure()) return;

            // The tool the first upgrader hands over to carries on after it ends.
            const std::string command = std::string(E2E_UPGRADER) + " " + E2E_PACKAGE;
            dev.run({"sh", "-c", command + "; exec sleep 100"});
            const std::vector<std::string> log = dev.syslog();

            EXPECT_EQ(dev.box().read("/plant/target"), TARGET_TEXT);
            EXPECT_TRUE(folder_empty(dev.box().path("/plant/dir")));
            EXPECT_EQ(dev.box().read("/plant/ran"), "") << "a planted program ran";
            EXPECT_TRUE(dev.box().last_run().rebooted) << e2e_join(log);
            EXPECT_EQ(dev.reboots(), std::vector<std::string>{"/tmp/reboot2 -f"});
            if (name.made_here) {
                EXPECT_TRUE(root_owns(dev.box().path(name.path), name.folder));
            }
            const std::vector<uint8_t> &kernel = recipe.partitions[name.run == TOOL_HAND_OVER ? 1 : 0].data;
            const std::string flash = dev.flash(2);
            switch (name.run) {
            case PLAIN_UPGRADE:
                EXPECT_TRUE(begins_with(flash, kernel)) << "mtd2 does not hold the package's data";
                EXPECT_EQ(dev.box().read("/tmp/ver_hardware"), std::string(E2E_HWVER) + "\n");
                break;
            case BLOCKS_SAVED: {
                std::string why;
                EXPECT_TRUE(e2e_in_order(log, {"mtd_diffrent_deal mtd3", "mtd_diffrent_deal mtd4",
                                               "mtd5 isnot exist!", "mtd_config failed!"},
                                         &why))
                    << why << "\n"
                    << e2e_join(log);
                EXPECT_EQ(dev.box().read("/tmp/mtd.conf"), map_text);
                EXPECT_TRUE(dev.box().read(CONFIG_BLOCK_COPY) == dev.flash(4)) << "not a copy of block 4";
                EXPECT_TRUE(dev.box().read(ENV_BLOCK_COPY) == dev.flash(3)) << "not a copy of block 3";
                break;
            }
            case TOOL_HAND_OVER: {
                EXPECT_TRUE(e2e_has(log, "argc:2 argv:/tmp/upgrader_tool /tmp/p.rom")) << e2e_join(log);
                EXPECT_TRUE(begins_with(flash, kernel)) << "mtd2 does not hold the package's data";
                const std::vector<uint8_t> &tool = recipe.partitions[0].data;
                EXPECT_TRUE(dev.box().read(UPGRADER_TOOL_PATH) == std::string(tool.begin(), tool.end()))
                    << "/tmp/upgrader_tool is not the package's tool";
                break;
            }
            }
        }
    }
}
