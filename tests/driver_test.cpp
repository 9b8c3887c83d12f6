// The driver's steps that run without a device: run modes, the path test, the refused call, and
// mapping the package file. Everything here logs to a file and touches only a temporary folder.
#include "libipc/log.h"
#include "tests/support/sandbox.h"
#include "tools/rompack/rompack.h"
#include "upgrader/driver.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/drivertestXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        log_path_ = dir_ + "/log";
        log_open("upgrader", 7, LOG_TO_FILE, log_path_.c_str());
    }
    void TearDown() override
    {
        log_close();
        log_config.level = 0;
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    std::string write(const char *name, const std::vector<uint8_t> &data) const
    {
        const std::string p = dir_ + "/" + name;
        FILE *f = fopen(p.c_str(), "wb");
        if (f) {
            if (!data.empty()) fwrite(data.data(), 1, data.size(), f);
            fclose(f);
        }
        return p;
    }
    std::string log_text() const
    {
        std::string out;
        FILE *f = fopen(log_path_.c_str(), "rb");
        if (!f) return out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        fclose(f);
        return out;
    }
    bool logged(const char *text) const { return log_text().find(text) != std::string::npos; }

    std::string dir_, log_path_;
};

std::vector<uint8_t> two_partition_package()
{
    rompack_recipe recipe;
    recipe.device_id = 8;
    for (uint32_t id : {2u, 3u}) {
        rompack_partition_recipe p;
        p.partition_id = id;
        p.data.assign(64, static_cast<uint8_t>(id));
        recipe.partitions.push_back(p);
    }
    std::vector<uint8_t> img;
    char err[192];
    EXPECT_EQ(rompack_build(recipe, &img, nullptr, err, sizeof err), 0) << err;
    return img;
}

} // namespace

TEST(DriverMode, ChosenByTheArgumentCount)
{
    EXPECT_EQ(driver_mode_for(1), DRIVER_MODE_SHM);
    EXPECT_EQ(driver_mode_for(2), DRIVER_MODE_FILE);
    EXPECT_EQ(driver_mode_for(3), DRIVER_MODE_DIRECT);
    EXPECT_EQ(driver_mode_for(4), DRIVER_MODE_REFUSED);
    EXPECT_EQ(driver_mode_for(9), DRIVER_MODE_REFUSED);
}

TEST_F(DriverTest, PathTestAcceptsTheProgramAndTheToolPrefixOnly)
{
    struct row {
        const char *argv0;
        int allowed;
    };
    const row rows[] = {
        {"/basic/bin/upgrader", 1},  {"/tmp/upgrader_tool", 1}, {"/tmp/upgrader_tool_x", 1}, {"upgrader", 0},
        {"/basic/bin/upgrader2", 0}, {"/tmp/upgrader_too", 0},  {"./basic/bin/upgrader", 0}, {"", 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.argv0);
        EXPECT_EQ(driver_path_allowed(r.argv0), r.allowed);
    }
    EXPECT_TRUE(logged("upgrader path error\n"));
}

TEST_F(DriverTest, ThreeArgumentsAreRefusedWithTheUsageLine)
{
    char a0[] = "/basic/bin/upgrader", a1[] = "one", a2[] = "two", a3[] = "three";
    char *argv[] = {a0, a1, a2, a3, nullptr};
    driver_state state;
    EXPECT_EQ(driver_dispatch(&state, 4, argv), -200);
    EXPECT_EQ(state.detail, -200);
    EXPECT_TRUE(logged("argc:4 argv:/basic/bin/upgrader one"));
    EXPECT_TRUE(logged("\nusage: /basic/bin/upgrader  or  /basic/bin/upgrader rom_file\n"));
}

TEST_F(DriverTest, AnUnknownProgramPathEndsTheFileModeRunWithZero)
{
    const std::string pkg = write("p.pkg", two_partition_package());
    char a0[] = "upgrader";
    std::vector<char> a1(pkg.begin(), pkg.end());
    a1.push_back('\0');
    char *argv[] = {a0, a1.data(), nullptr};
    driver_state state;
    EXPECT_EQ(driver_dispatch(&state, 2, argv), 0);
    EXPECT_TRUE(logged("UPGRADER_BIN /basic/bin/upgrader argv[0] upgrader\n"));
    EXPECT_TRUE(logged("upgrader path error\n"));
    EXPECT_FALSE(logged("start:"));
}

TEST_F(DriverTest, PackageOpenFailuresGiveTheirCodes)
{
    const std::string empty = write("empty.pkg", {});
    struct row {
        std::string path;
        int rc;
        const char *line;
    };
    const row rows[] = {{dir_ + "/missing.pkg", -196, "missing.pkg File open failed!\n"},
                        {empty, -195, "memory map failed!\n"},
                        {dir_, -195, "memory map failed!\n"}}; // a folder opens but does not map
    for (const row &r : rows) {
        SCOPED_TRACE(r.path);
        package_file file;
        EXPECT_EQ(package_file_open(r.path.c_str(), &file), r.rc);
        EXPECT_EQ(file.fd, -1);
        EXPECT_EQ(file.data, nullptr);
        EXPECT_TRUE(logged(r.line));
    }
}

TEST_F(DriverTest, MapsThePackageReadOnlyAndReadsItsHeaders)
{
    const std::vector<uint8_t> img = two_partition_package();
    const std::string pkg = write("p.pkg", img);
    driver_state state{};
    ASSERT_EQ(package_file_open(pkg.c_str(), &state.package), 0);
    EXPECT_EQ(state.package.len, img.size());
    EXPECT_EQ(memcmp(state.package.data, img.data(), img.size()), 0);

    EXPECT_EQ(driver_read_headers(&state), 2u);
    EXPECT_EQ(state.header.device_id, 8u);
    EXPECT_EQ(state.partitions[1].partition_id, 3u);
    EXPECT_TRUE(logged("device_id: 8\n"));
    EXPECT_TRUE(logged("partition_id: 3\n"));
    package_file_close(&state.package);
    EXPECT_EQ(state.package.data, nullptr);
}

TEST_F(DriverTest, ReadsOnlyTheRecordsInsideTheImage)
{
    const std::vector<uint8_t> img = two_partition_package();
    struct row {
        size_t len;
        uint32_t records;
    };
    const row rows[] = {{139, 0}, {140 + 43, 0}, {140 + 44, 1}, {140 + 44 + 44, 2}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.len);
        const std::vector<uint8_t> cut(img.begin(), img.begin() + static_cast<long>(r.len));
        driver_state state{};
        state.package = package_file{-1, cut.data(), cut.size()};
        EXPECT_EQ(driver_read_headers(&state), r.records);
    }
}

// The whole run, in this process but inside a device root: the log goes to the root's syslog.
TEST(DriverRun, OpensTheSyslogWithTheBannerAndRefusesAMissingPackage)
{
    if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";
    sandbox sb;
    EXPECT_EQ(sb.run_test([]() {
        char a0[] = "/basic/bin/upgrader", a1[] = "/tmp/none.pkg";
        char *argv[] = {a0, a1, nullptr};
        EXPECT_EQ(driver_run(2, argv), -196);
    }),
              0);
    std::string all;
    for (const std::string &line : sb.syslog_lines())
        all += line + "\n";
    const char *expect[] = {
        "Init upgrader, Version 1.0.0.62, Build at ", "argc:2 argv:/basic/bin/upgrader /tmp/none.pkg",
        "UPGRADER_BIN /basic/bin/upgrader argv[0] /basic/bin/upgrader", "/tmp/none.pkg File open failed!"};
    size_t at = 0;
    for (const char *e : expect) {
        SCOPED_TRACE(e);
        const size_t found = all.find(e, at);
        ASSERT_NE(found, std::string::npos) << all;
        at = found;
    }
    EXPECT_NE(all.find("upgrader["), std::string::npos) << all; // the syslog name
}
