// devsim devinfo on a device root: what it writes is what the store reads inside the root.
#include "libupgrader/devinfo/devinfo.h"
#include "tests/support/sandbox.h"
#include "tools/devsim/device/device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

int devinfo_cmd(const std::vector<std::string> &words)
{
    std::vector<std::string> args = words;
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return devsim_devinfo_main((int)args.size(), argv.data());
}

TEST(DevinfoDevsim, SetAndHwverReachTheStoreInsideTheRoot)
{
    if (!sandbox::available()) GTEST_SKIP() << "no user namespaces here";
    sandbox sb;
    const std::string root = sb.root();
    EXPECT_EQ(devinfo_cmd({"devinfo", root, "get", "SW_protect"}), 1); // a fresh store has none
    EXPECT_EQ(devinfo_cmd({"devinfo", root, "set", "SW_protect", "1"}), 0);
    EXPECT_EQ(devinfo_cmd({"devinfo", root, "set", "LCOK_SIP", "a&b<\"c\">"}), 0);
    EXPECT_EQ(devinfo_cmd({"devinfo", root, "hwver", "T49-1.0.2"}), 0);
    EXPECT_EQ(devinfo_cmd({"devinfo", root, "get", "SW_protect"}), 0);
    EXPECT_EQ(devinfo_cmd({"devinfo", root, "dump"}), 0);
    EXPECT_EQ(sb.run_test([] {
        ASSERT_EQ(kiv_devinfo_init(), 0);
        char value[16];
        EXPECT_EQ(kiv_devinfo_get_exten_variable("SW_protect", value, sizeof value), 0);
        EXPECT_STREQ(value, "1");
        char special[32];
        EXPECT_EQ(kiv_devinfo_get_exten_variable("LCOK_SIP", special, sizeof special), 0);
        EXPECT_STREQ(special, "a&b<\"c\">");
        char hwver[128] = {};
        EXPECT_EQ(kiv_devinfo_get_hwver_key(hwver, sizeof hwver), 128);
        EXPECT_STREQ(hwver, "T49-1.0.2");
    }),
              0);
}

TEST(DevinfoDevsim, RefusesBadUsage)
{
    EXPECT_EQ(devinfo_cmd({"devinfo"}), 2);
    EXPECT_EQ(devinfo_cmd({"devinfo", "/nonexistent-root", "frob"}), 2);
    EXPECT_EQ(devinfo_cmd({"devinfo", "/nonexistent-root", "set", "ONLY_NAME"}), 2);
    EXPECT_EQ(devinfo_cmd({"devinfo", "/nonexistent-root", "get", "X"}), 2); // not a device root
}

} // namespace
