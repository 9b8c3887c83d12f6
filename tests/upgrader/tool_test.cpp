// Hand-over to the upgrader a package carries, started from /tmp/upgrader_tool.
#include "libipc/log.h"
#include "tests/support/sandbox.h"
#include "upgrader/tool.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A stand-in tool that records how it was started, under its own name.
std::string recording_tool(const char *name)
{
    return std::string("#!/bin/sh\necho \"") + name + " $0|$*\" > /tmp/started\n";
}

// What is at the tool path before the check runs.
enum class found { NOTHING, FILE, LINK };

void plant(found what)
{
    if (what == found::LINK) {
        symlink("/tmp/target", "/tmp/upgrader_tool");
        return;
    }
    if (what != found::FILE) return;
    FILE *f = fopen("/tmp/upgrader_tool", "w");
    fputs(recording_tool("planted").c_str(), f);
    fclose(f);
    chmod("/tmp/upgrader_tool", 0777);
}

// Saves the recording tool as a package's tool partition of this version.
int save_tool(uint32_t version)
{
    static const std::string tool = recording_tool("saved");
    PartitionHeader header{};
    header.partition_version = version;
    header.partition_size = static_cast<uint32_t>(tool.size());
    header.partition_offset = 0;
    return upgrader_tool_save(&header, reinterpret_cast<const uint8_t *>(tool.data()));
}

struct start_row {
    const char *what;
    found before;
    uint32_t saved_version; // 0: the package has no tool partition
    int after_save; // 0: the saved file stays, 1: it is removed, 2: another file takes its place
    const char *argv0;
    const char *package;
    int rc;
    const char *started; // what the tool recorded; "" when none ran
};

} // namespace

TEST(UpgraderTool, StartsOnlyTheToolThisRunSavedInAnotherVersionUnderAnotherName)
{
    if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";
    const char *upgrader = "/basic/bin/upgrader";
    const start_row rows[] = {
        {"file mode", found::NOTHING, 0x01000040, false, upgrader, "/tmp/p.rom", 0,
         "saved /tmp/upgrader_tool|/tmp/p.rom\n"},
        {"shared-memory mode: no argument", found::NOTHING, 0x01000040, false, upgrader, nullptr, 0,
         "saved /tmp/upgrader_tool|\n"},
        {"longer name hands over again", found::NOTHING, 0x01000040, false, "/tmp/upgrader_tool_b",
         "/tmp/p.rom", 0, "saved /tmp/upgrader_tool|/tmp/p.rom\n"},
        {"this process is the tool", found::NOTHING, 0x01000040, false, "/tmp/upgrader_tool", "/tmp/p.rom",
         -1, ""},
        {"saved, then gone", found::NOTHING, 0x01000040, true, upgrader, "/tmp/p.rom", -1, ""},
        {"saved, then replaced", found::NOTHING, 0x01000040, 2, upgrader, "/tmp/p.rom", -1, ""},
        {"a file from earlier is replaced by the save", found::FILE, 0x01000040, false, upgrader,
         "/tmp/p.rom", 0, "saved /tmp/upgrader_tool|/tmp/p.rom\n"},
        {"a link is replaced, its target untouched", found::LINK, 0x01000040, false, upgrader, "/tmp/p.rom",
         0, "saved /tmp/upgrader_tool|/tmp/p.rom\n"},
        {"a file from earlier, no tool partition", found::FILE, 0, false, upgrader, "/tmp/p.rom", -1, ""},
        {"a file from earlier, same version", found::FILE, 0x0100003E, false, upgrader, "/tmp/p.rom", -1, ""},
    };
    for (const start_row &r : rows) {
        SCOPED_TRACE(r.what);
        sandbox box;
        box.write("/tmp/target", "target\n");
        int status = box.run([&]() {
            log_open("upgrader", 7, LOG_TO_FILE, "/tmp/tool.log");
            upgrader_tool_saved = false;
            upgrader_tool_version = 0;
            plant(r.before);
            if (r.saved_version != 0) {
                const bool same = r.saved_version == 0x0100003E;
                EXPECT_EQ(save_tool(r.saved_version), same ? -1 : 0);
            }
            if (r.after_save == 1) unlink("/tmp/upgrader_tool");
            if (r.after_save == 2) {
                FILE *f = fopen("/tmp/other", "w");
                fputs(recording_tool("planted").c_str(), f);
                fclose(f);
                chmod("/tmp/other", 0755);
                rename("/tmp/other", "/tmp/upgrader_tool");
            }
            int rc = upgrader_tool_check(r.argv0, r.package);
            if (rc == 0) wait(nullptr); // the tool runs in the background; reap it here to read its record
            log_close();
            return rc == r.rc ? 0 : 1;
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(box.read("/tmp/started"), r.started);
        EXPECT_EQ(box.read("/tmp/target"), "target\n");
        struct stat st {};
        if (r.rc == 0) {
            ASSERT_EQ(lstat(box.path("/tmp/upgrader_tool").c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0755u); // no one but its owner may change it
        }
        // The one run with a tool it would have started but did not save says so.
        const bool left_over = r.before == found::FILE && r.saved_version == 0;
        const std::string log = box.read("/tmp/tool.log");
        EXPECT_EQ(
            log.find("upgrader_tool_check /tmp/upgrader_tool was not saved by this run, not started\n") !=
                std::string::npos,
            left_over)
            << log;
    }
}

TEST(UpgraderTool, VersionTextIsHighestByteFirst)
{
    char text[32];
    upgrader_tool_version = 0;
    upgrader_tool_version_text(text, sizeof text);
    EXPECT_STREQ(text, "0.0.0.0");
    upgrader_tool_version = 0x0100003E;
    upgrader_tool_version_text(text, sizeof text);
    EXPECT_STREQ(text, "1.0.0.62");
}

// The tool is made exclusively, then the device's touch (logged, as the shell runs it) and chmod run
// on it, leaving 0755; a write that stops short leaves no program behind to be started.
TEST(UpgraderTool, SaveTouchesTheToolAndRemovesItAfterAShortWrite)
{
    if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";
    struct row {
        const char *what;
        bool cut;   // the data's last bytes lie in a page that cannot be read
        int rc;
    };
    const row rows[] = {{"whole", false, 0}, {"short write", true, -1}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        sandbox box;
        const long page = sysconf(_SC_PAGESIZE);
        int status = box.run([&]() {
            if (system("cp /bin/ /tmp/ -rf") != 0) return 3;
            log_open("upgrader", 7, LOG_TO_FILE, "/tmp/tool.log");
            // Two pages of tool, the second unreadable when the write must stop short.
            auto *data = static_cast<uint8_t *>(
                mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            if (data == MAP_FAILED) return 4;
            memset(data, 'T', 2 * page);
            if (r.cut && mprotect(data + page, page, PROT_NONE) != 0) return 5;
            PartitionHeader header{};
            header.partition_version = 0x01000040;
            header.partition_size = static_cast<uint32_t>(2 * page);
            const int rc = upgrader_tool_save(&header, data);
            log_close();
            return rc == r.rc ? 0 : 1;
        });
        EXPECT_EQ(status, 0);
        const std::string log = box.read("/tmp/tool.log");
        EXPECT_NE(log.find("shellcmd:/tmp/bin/touch /tmp/upgrader_tool\n"), std::string::npos) << log;
        struct stat st {};
        if (r.rc < 0) {
            EXPECT_NE(log.find("/tmp/upgrader_tool write failed!\n"), std::string::npos) << log;
            EXPECT_NE(lstat(box.path("/tmp/upgrader_tool").c_str(), &st), 0) << "a short tool stays";
            continue;
        }
        ASSERT_EQ(lstat(box.path("/tmp/upgrader_tool").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_EQ(box.read("/tmp/upgrader_tool"), std::string(2 * static_cast<size_t>(page), 'T'));
    }
}
