// A described device: its options, and the root laid out from them holding what they say.
#include "libupgrader/devinfo/devinfo.h"
#include "tests/support/sandbox.h"
#include "tools/devsim/device/device.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Parses words as a subcommand's options; the status of the first one that is not taken, else 1.
int parse(std::vector<std::string> words, device_desc *desc)
{
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    int argc = static_cast<int>(argv.size());
    for (int i = 0; i < argc; ++i) {
        int rc = device_desc_option(argc, argv.data(), &i, desc, "test");
        if (rc != 1) return rc;
    }
    return 1;
}

TEST(DeviceDesc, ParsesItsOwnOptionsAndCreates)
{
    device_desc d;
    ASSERT_EQ(parse({"--hwver", "50.79.0.0.1.0.0.0", "--var=LCOK_SIP=1", "--var", "NOTE=a=b", "--rom-version",
                     "none", "--tool-exists", "--profile", "small", "--bad-blocks", "mtd7=3,5"},
                    &d),
              1);
    EXPECT_EQ(d.hwver, "50.79.0.0.1.0.0.0");
    ASSERT_EQ(d.vars.size(), 2u);
    EXPECT_EQ(d.vars[1].first, "NOTE");
    EXPECT_EQ(d.vars[1].second, "a=b") << "the value is everything after the first =";
    EXPECT_FALSE(d.has_rom_version);
    EXPECT_TRUE(d.tool_exists);
    EXPECT_EQ(d.create.profile, "small");
    EXPECT_EQ(d.create.mtd[7].bad_blocks, "3,5");

    device_desc v;
    ASSERT_EQ(parse({"--rom-version=9.1.3.1.9"}, &v), 1);
    EXPECT_TRUE(v.has_rom_version);
    EXPECT_EQ(v.create.rom_version, "9.1.3.1.9");
}

TEST(DeviceDesc, RefusesBadValuesAndLeavesOtherOptions)
{
    struct row {
        std::vector<std::string> words;
        int rc;
    };
    const row rows[] = {
        {{"--var", "NOVALUE"}, -1}, {{"--var", "=x"}, -1},     {{"--hwver", std::string(128, '9')}, -1},
        {{"--hwver"}, -1},          {{"--language", "x"}, -1}, {{"--json"}, 0},
        {{"--hwverx", "1"}, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.words[0]);
        device_desc d;
        EXPECT_EQ(parse(r.words, &d), r.rc);
    }
}

TEST(DeviceDesc, MadeRootHoldsTheStoreVersionAndTool)
{
    if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";
    sandbox sb;
    device_desc d;
    d.hwver = "9.79.0.0.1.0.0.0";
    d.vars = {{"LCOK_NMS", "1"}, {"MID_VERSION", "1"}};
    d.tool_exists = true;
    device_desc_set_rom_version(&d, "none");
    ASSERT_EQ(device_desc_make_root(sb.root().c_str(), &d), 0);
    EXPECT_NE(access(sb.path("/app/version.conf").c_str(), F_OK), 0);
    EXPECT_EQ(access(sb.path("/tmp/upgrader_tool").c_str(), X_OK), 0);
    EXPECT_EQ(sb.run_test([] {
        ASSERT_EQ(kiv_devinfo_init(), 0);
        char value[16] = {};
        EXPECT_EQ(kiv_devinfo_get_exten_variable("LCOK_NMS", value, sizeof value), 0);
        EXPECT_STREQ(value, "1");
        EXPECT_EQ(kiv_devinfo_get_exten_variable("MID_VERSION", value, sizeof value), 0);
        EXPECT_STREQ(value, "1");
        char hwver[128] = {};
        EXPECT_EQ(kiv_devinfo_get_hwver_key(hwver, sizeof hwver), 128);
        EXPECT_STREQ(hwver, "9.79.0.0.1.0.0.0");
    }),
              0);

    device_desc_set_rom_version(&d, "40.1.3.0.1");
    ASSERT_EQ(device_desc_make_root(sb.root().c_str(), &d), 0);
    EXPECT_EQ(sb.read("/app/version.conf"), "[Version]\nRomVersion=40.1.3.0.1\n");
}

} // namespace
