// Hand-over to the upgrader a package carries, started from /tmp/upgrader_tool.
#include "tests/support/sandbox.h"
#include "upgrader/tool.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

// A stand-in tool that records how it was started.
void install_recording_tool(void)
{
    FILE *f = fopen("/tmp/upgrader_tool", "w");
    fputs("#!/bin/sh\necho \"$0|$*\" > /tmp/started\n", f);
    fclose(f);
    chmod("/tmp/upgrader_tool", 0755);
}

struct start_row {
    const char *what;
    const char *argv0;
    const char *package;
    uint32_t version; // upgrader_tool_version as the check left it
    bool tool_file;
    int rc;
    const char *started; // what the tool recorded; "" when it must not run
};

} // namespace

TEST(UpgraderTool, StartsOnlyAnotherVersionUnderAnotherName)
{
    if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";
    const start_row rows[] = {
        {"left-over tool, no tool partition", "/basic/bin/upgrader", "/tmp/p.rom", 0, true, 0,
         "/tmp/upgrader_tool|/tmp/p.rom\n"},
        {"shared-memory mode: no argument", "/basic/bin/upgrader", nullptr, 0x01000040, true, 0,
         "/tmp/upgrader_tool|\n"},
        {"longer name hands over again", "/tmp/upgrader_tool_b", "/tmp/p.rom", 0x01000040, true, 0,
         "/tmp/upgrader_tool|/tmp/p.rom\n"},
        {"this process is the tool", "/tmp/upgrader_tool", "/tmp/p.rom", 0x01000040, true, -1, ""},
        {"same version", "/basic/bin/upgrader", "/tmp/p.rom", 0x0100003E, true, -1, ""},
        {"no tool file", "/basic/bin/upgrader", "/tmp/p.rom", 0x01000040, false, -1, ""},
    };
    for (const start_row &r : rows) {
        SCOPED_TRACE(r.what);
        sandbox box;
        int status = box.run([&]() {
            if (r.tool_file) install_recording_tool();
            upgrader_tool_version = r.version;
            int rc = upgrader_tool_check(r.argv0, r.package);
            if (rc == 0) wait(nullptr); // the tool runs in the background; reap it here to read its record
            return rc == r.rc ? 0 : 1;
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(box.read("/tmp/started"), r.started);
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
