// The environment and configuration blocks in a device root: the copies into /tmp made with the
// device's own cat, the unmount of /etc/ and /config/, and the write-back into /dev/mtd3 and 4.
#include "libipc/log.h"
#include "tests/support/sandbox.h"
#include "upgrader/blocks.h"
#include "upgrader/upgrader.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using lines = std::vector<std::string>;

size_t count_with(const lines &log, const std::string &text)
{
    return static_cast<size_t>(std::count_if(
        log.begin(), log.end(), [&](const std::string &l) { return l.find(text) != std::string::npos; }));
}

std::string filled(size_t size, char seed)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>(seed + static_cast<char>(i % 251));
    return s;
}

void write_file(const char *path, const std::string &text, mode_t mode = 0644)
{
    unlink(path); // /tmp/bin/cat and the like are links into busybox
    FILE *f = fopen(path, "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    chmod(path, mode);
}

class BlocksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";
        sandbox_options opts;
        opts.profile = "small"; // mtd3 64 KiB, mtd4 512 KiB, as on the device
        opts.install_upgrader = false;
        box_ = std::make_unique<sandbox>(opts);
        box_->write("/dev/mtd3", env_);
        box_->write("/dev/mtd4", config_);
    }

    // Runs body inside the root with /tmp/bin in place and a fresh process state.
    void inside(const std::function<void()> &body)
    {
        EXPECT_EQ(box_->run_test([&] {
            ASSERT_EQ(system("cp /bin/ /tmp/ -rf"), 0);
            log_open("upgrader", 7, LOG_TO_SYSLOG, nullptr);
            blocks_saved = 0;
            body();
            log_close();
        }),
                  0);
    }

    std::unique_ptr<sandbox> box_;
    const std::string env_ = filled(0x10000, 3);
    const std::string config_ = filled(0x80000, 4);
};

} // namespace

TEST_F(BlocksTest, CopiesBothBlocksOnceARun)
{
    inside([] {
        EXPECT_EQ(cat_env_config_block(), 0);
        EXPECT_EQ(blocks_saved, 1);
        unlink(ENV_BLOCK_COPY);
        unlink(CONFIG_BLOCK_COPY);
        EXPECT_EQ(cat_env_config_block(), 0) << "a second request is a no-op";
        EXPECT_NE(access(ENV_BLOCK_COPY, F_OK), 0);
        EXPECT_EQ(save_env_config_blocks(), 0) << "the copy itself runs whenever asked";
    });
    EXPECT_EQ(box_->read(ENV_BLOCK_COPY), env_);
    EXPECT_EQ(box_->read(CONFIG_BLOCK_COPY), config_);
    lines log = box_->syslog_lines();
    EXPECT_EQ(count_with(log, "shellcmd:/tmp/bin/cat /dev/mtdblock/3 > /tmp/mtdblock3"), 2u);
    EXPECT_EQ(count_with(log, "shellcmd:/tmp/bin/cat /dev/mtdblock/4 > /tmp/mtdblock4"), 2u);
    EXPECT_EQ(count_with(log, "cat_env_config_block"), 2u);
}

// The shell has made the file before cat runs, so an empty file is a failed copy and is retried.
TEST_F(BlocksTest, RetriesACopyThatLeftAnEmptyFile)
{
    inside([] {
        write_file("/tmp/bin/cat",
                   "#!/bin/sh\n"
                   "n=$(/bin/cat /tmp/cat_calls 2>/dev/null || echo 0)\n"
                   "echo $((n + 1)) > /tmp/cat_calls\n"
                   "[ \"$n\" -lt 2 ] && exit 0\n"
                   "exec /bin/cat \"$@\"\n",
                   0755);
        EXPECT_EQ(save_env_config_blocks(), 0);
        EXPECT_EQ(blocks_saved, 1);
    });
    EXPECT_EQ(box_->read(ENV_BLOCK_COPY), env_);
    EXPECT_EQ(box_->read(CONFIG_BLOCK_COPY), config_);
    lines log = box_->syslog_lines();
    EXPECT_EQ(count_with(log, "shellcmd:/tmp/bin/cat /dev/mtdblock/3"), 3u);
    EXPECT_EQ(count_with(log, "shellcmd:/tmp/bin/cat /dev/mtdblock/4"), 1u);
}

TEST_F(BlocksTest, GivesUpAfterFiveEmptyCopiesOfTheConfigurationBlock)
{
    inside([] {
        write_file("/tmp/bin/cat",
                   "#!/bin/sh\n"
                   "[ \"$1\" = /dev/mtdblock/4 ] && exit 0\n"
                   "exec /bin/cat \"$@\"\n",
                   0755);
        EXPECT_EQ(save_env_config_blocks(), -1);
        EXPECT_EQ(blocks_saved, 0);
    });
    EXPECT_EQ(box_->read(ENV_BLOCK_COPY), env_) << "the environment copy stays";
    lines log = box_->syslog_lines();
    EXPECT_EQ(count_with(log, "shellcmd:/tmp/bin/cat /dev/mtdblock/4"), 5u);
}

// The two unmounts run as one shell line, whose status is that of its last part.
TEST_F(BlocksTest, UnmountIsJudgedByTheConfigurationUnmount)
{
    struct row {
        const char *what;
        int etc_status, config_status;
        int rc;
        size_t runs;
    };
    for (const row &r : {row{"/etc busy", 1, 0, 0, 1}, row{"/config busy", 0, 1, -1, 5}}) {
        SCOPED_TRACE(r.what);
        inside([&] {
            char script[256];
            snprintf(script, sizeof script,
                     "#!/bin/sh\necho \"$1\" >> /tmp/umount_calls\n[ \"$1\" = /etc/ ] && exit %d\nexit %d\n",
                     r.etc_status, r.config_status);
            write_file("/tmp/bin/umount", script, 0755);
            unlink("/tmp/umount_calls");
            EXPECT_EQ(umount_config(), r.rc);
        });
        std::string calls;
        for (size_t i = 0; i < r.runs; ++i)
            calls += "/etc/\n/config/\n";
        EXPECT_EQ(box_->read("/tmp/umount_calls"), calls);
    }
    EXPECT_EQ(count_with(box_->syslog_lines(), "shellcmd:/tmp/bin/umount /etc/; /tmp/bin/umount /config/"),
              6u);
}

// With the device's own umount: /config/ is a mount of its own and goes; the second time it is
// gone and every attempt fails.
TEST_F(BlocksTest, UnmountsTheConfigurationFileSystem)
{
    inside([] {
        EXPECT_EQ(umount_config(), 0);
        EXPECT_EQ(umount_config(), -1);
    });
}

TEST_F(BlocksTest, WritesABlockBackFromTheStartOfItsDevice)
{
    const std::string copy = filled(0x80000, 9);
    inside([&] {
        write_file(CONFIG_BLOCK_COPY, copy);
        EXPECT_EQ(mtd_write(4, CONFIG_BLOCK_SIZE, CONFIG_BLOCK_COPY), 0);
    });
    EXPECT_EQ(box_->read("/dev/mtd4"), copy);
    lines dev = box_->device_log();
    ASSERT_EQ(dev.size(), 24u); // per block a getinfo and an erase, then the writes; no unlock
    for (size_t b = 0; b < 8; ++b) {
        char erase[64], write[64];
        snprintf(erase, sizeof erase, "mtd4 erase 0x%zx 0x10000", b * 0x10000);
        snprintf(write, sizeof write, "mtd4 write 0x%zx 0x10000", b * 0x10000);
        EXPECT_EQ(dev[2 * b + 1], erase);
        EXPECT_EQ(dev[16 + b], write);
    }
    EXPECT_EQ(count_with(dev, "violation"), 0u);
    EXPECT_EQ(count_with(box_->syslog_lines(), "mtd_write :4"), 8u);
}

// Each failure gives -1 with its line; a copy of the wrong size never reaches the device.
TEST_F(BlocksTest, RefusesAWriteBackThatCannotBeMade)
{
    struct row {
        const char *what;
        size_t file_size;                    // 0: no file
        const char *erase_fail, *write_fail; // block lists of mtd4
        const char *line;
        size_t device_lines;
    };
    const row rows[] = {
        {"no copy", 0, "", "", "/tmp/mtdblock4 File open failed!", 0},
        {"508 KiB", 508 * 1024, "", "", "/tmp/mtdblock4 size error", 0},
        {"erase fails", 0x80000, "1", "", nullptr, 4},
        {"write fails", 0x80000, "", "0", nullptr, 17},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        sandbox_options opts;
        opts.profile = "small";
        opts.install_upgrader = false;
        opts.mtd[4].erase_fail = r.erase_fail;
        opts.mtd[4].write_fail = r.write_fail;
        sandbox box(opts);
        EXPECT_EQ(box.run_test([&] {
            log_open("upgrader", 7, LOG_TO_SYSLOG, nullptr);
            if (r.file_size) write_file(CONFIG_BLOCK_COPY, std::string(r.file_size, 'c'));
            // A size error must come before the device: with the device gone, opening it would log.
            if (r.device_lines == 0) unlink("/dev/mtd4");
            EXPECT_EQ(mtd_write(4, CONFIG_BLOCK_SIZE, CONFIG_BLOCK_COPY), -1);
            log_close();
        }),
                  0);
        lines log = box.syslog_lines();
        if (r.line) {
            EXPECT_EQ(count_with(log, r.line), 1u);
        }
        EXPECT_EQ(count_with(log, "/dev/mtd4 open failed!"), 0u);
        lines dev = box.device_log();
        EXPECT_EQ(dev.size(), r.device_lines);
        if (!dev.empty()) {
            EXPECT_NE(dev.back().find(" fail"), std::string::npos) << dev.back();
        }
    }
}
