// The host backend's device model, on a temporary folder standing in for the device root.
#include "platform/host/host.h"
#include "platform/platform.h"
#include "platform/scoped.h"
#include "tests/support/sandbox.h"
#include "upgrader_settings.h"

#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Runs the host backend's device calls against plain files in a temporary tree and checks what
// they leave behind. SetUp builds the tree and points the backend at it; a test then writes
// devices.conf, makes its device files, and calls the platform functions on descriptors of those
// files. Results show in three places: the return value with errno, the bytes of the file, and the
// lines in devices.log. take_log empties that log, so a test with several steps can check them one
// by one. The root is set in the backend and not in the fixture, so TearDown has to put it back.
class HostDevicesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = temp_dir("hostdev");
        ASSERT_FALSE(root_.empty());
        // mkdir makes one level at a time, so a parent has to stand before its children in this
        // list: "/etc" before "/etc/devsim", "/var/log" before "/var/log/devsim".
        for (const char *dir :
             {"/dev", "/etc", "/etc/devsim", "/var", "/var/log", "/var/log/devsim", "/flash", "/flash/apps"})
            ASSERT_EQ(mkdir((root_ + dir).c_str(), 0755), 0) << dir;
        platform_host_set_root(root_.c_str());
    }
    void TearDown() override
    {
        // The backend lets go of the root before the tree is deleted, so it is not left pointing
        // at a folder that is gone.
        platform_host_set_root("");
        remove_tree(root_);
    }

    // The size given here is the size the modelled device reports, and fill sets the state of its
    // cells: 0xFF for erased flash, 0x00 for fully programmed. Size 0 gives an empty file.
    void make_file(const std::string &inside, size_t size, uint8_t fill) const
    {
        std::string bytes(size, static_cast<char>(fill));
        put(inside, bytes);
    }
    // Mode "wb" truncates and rewrites the same file, so descriptors already open on it see the
    // new bytes. A failed ASSERT leaves this helper but not the test that called it.
    void put(const std::string &inside, const std::string &bytes) const
    {
        FILE *f = fopen((root_ + inside).c_str(), "wb");
        ASSERT_NE(f, nullptr) << inside;
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    std::string get(const std::string &inside) const { return file_text(root_ + inside); }
    void conf(const std::string &text) const { put("/etc/devsim/devices.conf", text); }
    // Returns a bare descriptor, or -1 on failure; the caller owns it and wraps it in a unique_fd.
    int open_dev(const std::string &inside) const { return ::open((root_ + inside).c_str(), O_RDWR); }

    // devices.log lines, and a fresh start for the next step of a test.
    std::vector<std::string> take_log() const
    {
        std::string text = get("/var/log/devsim/devices.log");
        // Removing the file makes the next call return just the lines logged after this one. With
        // no log there yet, unlink fails and its result is ignored.
        unlink((root_ + "/var/log/devsim/devices.log").c_str());
        // A record cut off in the middle would otherwise be split off and compared like a whole
        // line.
        EXPECT_TRUE(text.empty() || text.back() == '\n') << "last line without line end";
        return text_lines(text);
    }

    // True when bytes [from, to) of the file all equal value.
    bool all_bytes(const std::string &inside, size_t from, size_t to, uint8_t value) const
    {
        std::string bytes = get(inside);
        // A file shorter than the range answers false instead of being read past its end. Bytes
        // beyond `to` are not looked at.
        if (bytes.size() < to) return false;
        for (size_t i = from; i < to; i++)
            if (static_cast<uint8_t>(bytes[i]) != value) return false;
        return true;
    }

    std::string root_;
};

using lines = std::vector<std::string>;

} // namespace

TEST_F(HostDevicesTest, GetInfoTakesSizeFromTheFileAndEraseSizeFromItsSection)
{
    // One file tries several forms of the setting: decimal with a trailing remark, hexadecimal,
    // and text that is no number. mtd2 has no section at all.
    conf("[mtd0]\nerasesize=4096   ; small blocks\n[mtd1]\nerasesize=0x2000\n[mtd3]\nerasesize=many\n");
    make_file("/dev/mtd0", 0x20000, 0xFF);
    make_file("/dev/mtd2", 0x240000, 0xFF);
    unique_fd mtd0(open_dev("/dev/mtd0")), mtd2(open_dev("/dev/mtd2"));
    mtd_info_user info{};
    ASSERT_EQ(platform_mtd_get_info(mtd0.get(), &info), 0);
    EXPECT_EQ(info.type, MTD_NORFLASH);
    EXPECT_EQ(info.size, 0x20000u);
    EXPECT_EQ(info.erasesize, 4096u);
    ASSERT_EQ(platform_mtd_get_info(mtd2.get(), &info), 0);
    EXPECT_EQ(info.size, 0x240000u);
    EXPECT_EQ(info.erasesize, 65536u); // no section: the default
    for (const char *dev : {"/dev/mtd1", "/dev/mtd3"})
        make_file(dev, 0x10000, 0xFF);
    unique_fd mtd1(open_dev("/dev/mtd1")), mtd3(open_dev("/dev/mtd3"));
    ASSERT_EQ(platform_mtd_get_info(mtd1.get(), &info), 0);
    EXPECT_EQ(info.erasesize, 0x2000u);
    ASSERT_EQ(platform_mtd_get_info(mtd3.get(), &info), 0);
    EXPECT_EQ(info.erasesize, 65536u); // not a number: the default
    // Lines come in the order of the calls, not of the device numbers, and sizes are logged in
    // hexadecimal: 4096 as 0x1000, the default 65536 as 0x10000.
    EXPECT_EQ(take_log(), (lines{"mtd0 getinfo 0x20000 0x1000", "mtd2 getinfo 0x240000 0x10000",
                                 "mtd1 getinfo 0x10000 0x2000", "mtd3 getinfo 0x10000 0x10000"}));
}

TEST_F(HostDevicesTest, EraseFillsExactlyTheBlocksWith0xFF)
{
    // Four blocks of the default 64 KiB, filled with zeros so that an erased byte stands out from
    // an untouched one.
    make_file("/dev/mtd2", 0x40000, 0x00);
    unique_fd fd(open_dev("/dev/mtd2"));
    EXPECT_EQ(platform_mtd_erase(fd.get(), 0x10000, 0x10000), 0);
    // The blocks on both sides are checked too, as an erase that reached too far would pass a
    // check of block 1 alone.
    EXPECT_TRUE(all_bytes("/dev/mtd2", 0, 0x10000, 0x00));
    EXPECT_TRUE(all_bytes("/dev/mtd2", 0x10000, 0x20000, 0xFF));
    EXPECT_TRUE(all_bytes("/dev/mtd2", 0x20000, 0x40000, 0x00));
    EXPECT_EQ(platform_mtd_erase(fd.get(), 0x20000, 0x20000), 0); // two blocks at once
    EXPECT_TRUE(all_bytes("/dev/mtd2", 0x20000, 0x40000, 0xFF));
    EXPECT_EQ(take_log(), (lines{"mtd2 erase 0x10000 0x10000", "mtd2 erase 0x20000 0x20000"}));
}

TEST_F(HostDevicesTest, EraseRefusesRangesTheKernelRefuses)
{
    make_file("/dev/mtd2", 0x40000, 0x00);
    unique_fd fd(open_dev("/dev/mtd2"));
    struct row {
        uint32_t start, len;
        const char *line;
    };
    // The device ends at 0x40000. The third row starts on a good block but would run to 0x50000,
    // so it tests the end of the range and not its start.
    const row rows[] = {
        {0x8000, 0x10000, "mtd2 erase 0x8000 0x10000 fail"},   // start not on a block
        {0x10000, 0x8000, "mtd2 erase 0x10000 0x8000 fail"},   // length not whole blocks
        {0x30000, 0x20000, "mtd2 erase 0x30000 0x20000 fail"}, // runs past the end
        {0x40000, 0x10000, "mtd2 erase 0x40000 0x10000 fail"}, // starts at the end
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.line);
        // Cleared for each row, so that an EINVAL left by the row before cannot pass for this
        // one's answer.
        errno = 0;
        EXPECT_EQ(platform_mtd_erase(fd.get(), r.start, r.len), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(take_log(), lines{r.line});
    }
    // A refused range is refused whole: even block 3, which the third row covers inside the
    // device, keeps its zeros.
    EXPECT_TRUE(all_bytes("/dev/mtd2", 0, 0x40000, 0x00));
}

TEST_F(HostDevicesTest, WriteOverErasedBytesStoresTheDataAndMovesThePosition)
{
    make_file("/dev/mtd2", 0x40000, 0xFF);
    unique_fd fd(open_dev("/dev/mtd2"));
    // The write call takes no offset; it stores at the descriptor's position, so the seek decides
    // where the data lands and what address is logged.
    ASSERT_EQ(lseek(fd.get(), 0x100, SEEK_SET), 0x100);
    const uint8_t data[] = {0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(platform_mtd_write(fd.get(), data, sizeof data), 4);
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 0x104);
    // Six bytes from 0xFF take in one neighbour on each side of the four written, which shows that
    // nothing spilled over.
    EXPECT_EQ(get("/dev/mtd2").substr(0xFF, 6), std::string("\xFF\x12\x34\x56\x78\xFF", 6));
    EXPECT_EQ(take_log(), lines{"mtd2 write 0x100 0x4"});
}

TEST_F(HostDevicesTest, WriteOverUnerasedBytesStoresOldAndNewAndRecordsAViolation)
{
    make_file("/dev/mtd2", 0x40000, 0x0F);
    unique_fd fd(open_dev("/dev/mtd2"));
    ASSERT_EQ(lseek(fd.get(), 0x1234, SEEK_SET), 0x1234);
    // Over 0x0F: 0x05 and 0x0F and 0x01 only clear bits; 0xF0, 0xFF and 0x3C would have to set some.
    const uint8_t data[] = {0x05, 0x0F, 0xF0, 0xFF, 0x3C, 0x01};
    // Breaking the NOR rule is not an error to the caller: the full count comes back, and the
    // violation shows in the cells and the log.
    EXPECT_EQ(platform_mtd_write(fd.get(), data, sizeof data), 6);
    // Each cell becomes old AND new: 0x0F & 0xF0 = 0x00, 0x0F & 0xFF = 0x0F, 0x0F & 0x3C = 0x0C.
    // The explicit length is needed because the expected text contains a zero byte, which would
    // otherwise end it.
    EXPECT_EQ(get("/dev/mtd2").substr(0x1234, 6), std::string("\x05\x0F\x00\x0F\x0C\x01", 6));
    // The first offending byte is the third of the write, 0x1234 + 2 = 0x1236, and three bytes in
    // all needed a bit set.
    EXPECT_EQ(take_log(), (lines{"mtd2 write 0x1234 0x6", "mtd2 violation 0x1236 0x3"}));
}

// The cells are taken many bytes at a time: violations at the edges of those steps, in the tail of a
// write and across the model's 64 KiB pieces must each be counted once, and the first one found.
TEST_F(HostDevicesTest, ViolationsAreCountedExactlyWhereverTheyFall)
{
    struct row {
        uint32_t at, len;
        std::vector<uint32_t> bad; // offsets into the write of bytes that need a 0 -> 1 bit
    };
    // The fourth row's bad bytes fall at 0xFFFF, 0x10000 and 0x10001, on both sides of a 64 KiB
    // boundary. The fifth runs from the last byte of block 1 to the first byte of block 3, with a
    // bad byte at each end. The third has none, so it must log no violation.
    const row rows[] = {
        {0x0, 64, {0, 7, 8, 15, 16, 63}}, {0x103, 37, {36}},  {0x2001, 5, {}}, {0xFFF3, 40, {12, 13, 14}},
        {0x1FFFF, 0x10002, {0, 0x10001}}, {0x30000, 17, {16}}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.at);
        std::string cells(0x40000, '\0');
        // Cells run from 0xF0 to 0xF7, so bits 4 to 7 are set in all of them. Data masked with
        // 0x30 therefore never asks for a bit the cell lacks, until 0x08 is added on purpose.
        for (size_t i = 0; i < cells.size(); i++)
            cells[i] = static_cast<char>(0xF0 | (i % 8)); // bit 3 clear everywhere
        make_file("/dev/mtd2", 0, 0);
        put("/dev/mtd2", cells);
        std::string data(r.len, '\0');
        for (size_t i = 0; i < data.size(); i++)
            data[i] = static_cast<char>(0x30 & (i * 7)); // only clears bits
        for (uint32_t b : r.bad)
            data[b] = static_cast<char>(data[b] | 0x08); // a bit no cell has
        unique_fd fd(open_dev("/dev/mtd2"));
        ASSERT_EQ(lseek(fd.get(), r.at, SEEK_SET), static_cast<off_t>(r.at));
        EXPECT_EQ(platform_mtd_write(fd.get(), data.data(), data.size()), static_cast<ssize_t>(r.len));
        std::string want = cells;
        for (size_t i = 0; i < data.size(); i++)
            want[r.at + i] = static_cast<char>(cells[r.at + i] & data[i]);
        EXPECT_TRUE(get("/dev/mtd2") == want);
        char line[64];
        snprintf(line, sizeof line, "mtd2 write 0x%x 0x%x", r.at, r.len);
        lines log{line};
        // A write logs at most one violation line, with the first bad address and the total. For
        // the row at 0xFFF3 that is 0xFFF3 + 12 = 0xffff and a count of 0x3.
        if (!r.bad.empty()) {
            snprintf(line, sizeof line, "mtd2 violation 0x%x 0x%zx", r.at + r.bad[0], r.bad.size());
            log.push_back(line);
        }
        EXPECT_EQ(take_log(), log);
    }
}

TEST_F(HostDevicesTest, WriteStopsAtTheDeviceEnd)
{
    make_file("/dev/mtd2", 0x40000, 0xFF);
    unique_fd fd(open_dev("/dev/mtd2"));
    const std::string data(32, '\x5A');
    ASSERT_EQ(lseek(fd.get(), 0x3FFF0, SEEK_SET), 0x3FFF0);
    // From 0x3FFF0 to the end at 0x40000 there are 16 bytes, so half of the 32 are taken. This
    // leaves the position at the end, where the next write finds no room and fails.
    EXPECT_EQ(platform_mtd_write(fd.get(), data.data(), data.size()), 16);
    errno = 0;
    EXPECT_EQ(platform_mtd_write(fd.get(), data.data(), data.size()), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(get("/dev/mtd2").size(), 0x40000u);
    // A short write logs the length it stored, 0x10, while the failed one logs the length asked
    // for, 0x20.
    EXPECT_EQ(take_log(), (lines{"mtd2 write 0x3fff0 0x10", "mtd2 write 0x40000 0x20 fail"}));
}

TEST_F(HostDevicesTest, BadBlockFailsExactlyThatBlock)
{
    conf("[mtd2]\nbad_blocks=2\n");
    make_file("/dev/mtd2", 0x40000, 0x00);
    unique_fd fd(open_dev("/dev/mtd2"));
    // Indexed by block number; bad_blocks=2 means the block that starts at 2 * 0x10000 = 0x20000.
    const int expected[] = {0, 0, -1, 0};
    for (uint32_t block = 0; block < 4; block++) {
        SCOPED_TRACE(block);
        errno = 0;
        int rc = platform_mtd_erase(fd.get(), block * 0x10000, 0x10000);
        // Saved at once, because the checks that follow may make calls that change errno.
        int err = errno;
        EXPECT_EQ(rc, expected[block]);
        if (rc < 0) {
            EXPECT_EQ(err, EIO);
        }
    }
    EXPECT_TRUE(all_bytes("/dev/mtd2", 0, 0x20000, 0xFF));
    EXPECT_TRUE(all_bytes("/dev/mtd2", 0x20000, 0x30000, 0x00));
    EXPECT_TRUE(all_bytes("/dev/mtd2", 0x30000, 0x40000, 0xFF));
    EXPECT_EQ(take_log(), (lines{"mtd2 erase 0x0 0x10000", "mtd2 erase 0x10000 0x10000",
                                 "mtd2 erase 0x20000 0x10000 fail", "mtd2 erase 0x30000 0x10000"}));

    // Writes: into block 1 and block 3 they land; one that touches block 2 fails and moves nothing.
    const std::string piece(0x10000, '\x00');
    struct row {
        off_t at;
        size_t len;
        ssize_t rc;
    };
    // The third row puts 0x10 bytes in good block 1 and 0x10 in bad block 2. It fails as a whole,
    // with no short count for the good half.
    const row writes[] = {{0x10000, 0x10000, 0x10000},
                          {0x20000, 0x10000, -1},
                          {0x1FFF0, 0x20, -1},
                          {0x30000, 0x10000, 0x10000}};
    for (const row &w : writes) {
        SCOPED_TRACE(w.at);
        ASSERT_EQ(lseek(fd.get(), w.at, SEEK_SET), w.at);
        errno = 0;
        ssize_t rc = platform_mtd_write(fd.get(), piece.data(), w.len);
        int err = errno;
        EXPECT_EQ(rc, w.rc);
        if (rc < 0) {
            EXPECT_EQ(err, EIO);
            // With the position unmoved, a caller that tries again writes to the same place.
            EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), w.at);
        }
    }
    EXPECT_TRUE(all_bytes("/dev/mtd2", 0x10000, 0x20000, 0x00));
    EXPECT_TRUE(all_bytes("/dev/mtd2", 0x20000, 0x30000, 0x00));
    EXPECT_TRUE(all_bytes("/dev/mtd2", 0x1FFF0, 0x20000, 0x00));
    EXPECT_TRUE(all_bytes("/dev/mtd2", 0x30000, 0x40000, 0x00));
    EXPECT_EQ(take_log(), (lines{"mtd2 write 0x10000 0x10000", "mtd2 write 0x20000 0x10000 fail",
                                 "mtd2 write 0x1fff0 0x20 fail", "mtd2 write 0x30000 0x10000"}));
}

TEST_F(HostDevicesTest, EraseOverARangeStopsAtTheFirstBadBlock)
{
    // The list is out of order and has a space after the comma; both blocks must still be taken as
    // bad.
    conf("[mtd2]\nbad_blocks=3, 2   ; worn out\n");
    make_file("/dev/mtd2", 0x50000, 0x00);
    unique_fd fd(open_dev("/dev/mtd2"));
    errno = 0;
    EXPECT_EQ(platform_mtd_erase(fd.get(), 0, 0x50000), -1);
    EXPECT_EQ(errno, EIO);
    // The erase is not undone on failure: blocks 0 and 1 stay erased although the call returned
    // -1.
    EXPECT_TRUE(all_bytes("/dev/mtd2", 0, 0x20000, 0xFF));
    EXPECT_TRUE(all_bytes("/dev/mtd2", 0x20000, 0x50000, 0x00)); // block 4 is never reached
}

TEST_F(HostDevicesTest, EraseAndWriteFailuresAreInjectedSeparately)
{
    // The values are block numbers, not switches: erase_fail=1 spoils the erase of block 1,
    // write_fail=3 the writes into block 3. Each leaves the other operation on its block working.
    conf("[mtd7]\nerase_fail=1\nwrite_fail=3\n[mtd8]\nbad_blocks=1\n");
    make_file("/dev/mtd7", 0x40000, 0xFF);
    make_file("/dev/mtd8", 0x40000, 0xFF);
    unique_fd fd(open_dev("/dev/mtd7")), other(open_dev("/dev/mtd8"));
    const char byte = 0;
    EXPECT_EQ(platform_mtd_erase(fd.get(), 0x10000, 0x10000), -1);
    EXPECT_EQ(platform_mtd_erase(fd.get(), 0x30000, 0x10000), 0);
    ASSERT_EQ(lseek(fd.get(), 0x10000, SEEK_SET), 0x10000);
    EXPECT_EQ(platform_mtd_write(fd.get(), &byte, 1), 1);
    ASSERT_EQ(lseek(fd.get(), 0x30000, SEEK_SET), 0x30000);
    EXPECT_EQ(platform_mtd_write(fd.get(), &byte, 1), -1);
    // Another device's section does not apply.
    EXPECT_EQ(platform_mtd_erase(other.get(), 0x30000, 0x10000), 0);
    EXPECT_EQ(platform_mtd_erase(other.get(), 0x10000, 0x10000), -1);
}

TEST_F(HostDevicesTest, UnlockFailsOnlyWhenAsked)
{
    // mtd4 has the key with value 0 and must behave like mtd2, which has no section, so the value
    // counts and not the presence of the key.
    conf("[mtd3]\nunlock_fail=1\n[mtd4]\nunlock_fail=0\n");
    make_file("/dev/mtd2", 0x40000, 0xFF);
    make_file("/dev/mtd3", 0x40000, 0xFF);
    make_file("/dev/mtd4", 0x40000, 0xFF);
    unique_fd mtd2(open_dev("/dev/mtd2")), mtd3(open_dev("/dev/mtd3")), mtd4(open_dev("/dev/mtd4"));
    EXPECT_EQ(platform_mtd_unlock(mtd2.get(), 0, 0x40000), 0);
    errno = 0;
    EXPECT_EQ(platform_mtd_unlock(mtd3.get(), 0, 0x40000), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(platform_mtd_unlock(mtd4.get(), 0, 0x40000), 0);
    EXPECT_EQ(take_log(),
              (lines{"mtd2 unlock 0x0 0x40000", "mtd3 unlock 0x0 0x40000 fail", "mtd4 unlock 0x0 0x40000"}));
}

// The model works on the cells through a shared mapping of the file it keeps: bytes others write
// into the file between requests count for the NOR rule, and a file that grew or shrank is taken at
// its new size.
TEST_F(HostDevicesTest, TheCellsFollowTheFileAsOthersChangeIt)
{
    make_file("/dev/mtd2", 0x20000, 0xFF);
    unique_fd fd(open_dev("/dev/mtd2")), other(open_dev("/dev/mtd2"));
    const uint8_t first[] = {0x12};
    ASSERT_EQ(platform_mtd_write(fd.get(), first, 1), 1);
    // pwrite through the second descriptor changes the cell without the model taking part, and
    // leaves the first descriptor's position alone.
    ASSERT_EQ(pwrite(other.get(), "\x0F", 1, 0x10), 1);
    ASSERT_EQ(lseek(fd.get(), 0x10, SEEK_SET), 0x10);
    const uint8_t over[] = {0xF0};
    EXPECT_EQ(platform_mtd_write(fd.get(), over, 1), 1);
    // 0x0F & 0xF0 = 0x00. Had the model gone by the 0xFF it saw earlier, the byte would be 0xF0
    // and no violation would be logged.
    EXPECT_EQ(get("/dev/mtd2").substr(0x10, 1), std::string(1, '\0'));

    ASSERT_EQ(ftruncate(other.get(), 0x40000), 0); // grown: the new blocks read as zeros
    // Block 3 exists only since the file grew from 0x20000 to 0x40000; with the old size this
    // range would be refused.
    EXPECT_EQ(platform_mtd_erase(fd.get(), 0x30000, 0x10000), 0);
    EXPECT_TRUE(all_bytes("/dev/mtd2", 0x30000, 0x40000, 0xFF));
    EXPECT_TRUE(all_bytes("/dev/mtd2", 0x20000, 0x30000, 0x00));
    ASSERT_EQ(ftruncate(other.get(), 0x10000), 0);
    // After the cut to 0x10000 this start is the device's end, so the erase is refused and must
    // not make the file grow again.
    EXPECT_EQ(platform_mtd_erase(fd.get(), 0x10000, 0x10000), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(platform_mtd_erase(fd.get(), 0, 0x10000), 0);
    EXPECT_TRUE(all_bytes("/dev/mtd2", 0, 0x10000, 0xFF));
    EXPECT_EQ(get("/dev/mtd2").size(), 0x10000u);
    EXPECT_EQ(take_log(), (lines{"mtd2 write 0x0 0x1", "mtd2 write 0x10 0x1", "mtd2 violation 0x10 0x1",
                                 "mtd2 erase 0x30000 0x10000", "mtd2 erase 0x10000 0x10000 fail",
                                 "mtd2 erase 0x0 0x10000"}));
}

// A descriptor that cannot be mapped (open for writing only) still erases through the descriptor;
// its write fails, as the model reads the old cells through it.
TEST_F(HostDevicesTest, ADescriptorOpenForWritingOnlyErasesButCannotWrite)
{
    make_file("/dev/mtd2", 0x20000, 0x00);
    // Opened directly because open_dev asks for O_RDWR. A mapping needs a descriptor that can be
    // read, even if it is only to be written through.
    unique_fd fd(::open((root_ + "/dev/mtd2").c_str(), O_WRONLY));
    ASSERT_TRUE(fd.valid());
    // Erasing stores 0xFF whatever was there, so it needs no old bytes; a write must AND with them
    // and so has to read first.
    EXPECT_EQ(platform_mtd_erase(fd.get(), 0x10000, 0x10000), 0);
    EXPECT_TRUE(all_bytes("/dev/mtd2", 0x10000, 0x20000, 0xFF));
    EXPECT_TRUE(all_bytes("/dev/mtd2", 0, 0x10000, 0x00));
    const uint8_t data[] = {0x12};
    EXPECT_EQ(platform_mtd_write(fd.get(), data, 1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(take_log(), (lines{"mtd2 erase 0x10000 0x10000", "mtd2 write 0x0 0x1 fail"}));
}

// The record descriptor closed by the program (as a program closing every descriptor it does not
// know would) loses no line; a forked child that changes the settings leaves its parent able to see
// the change too, as each process watches the files for itself.
TEST_F(HostDevicesTest, NoLineOrSettingsChangeIsLostToClosedDescriptorsOrAForkedChild)
{
    conf("[mtd2]\nunlock_fail=0\n");
    make_file("/dev/mtd2", 0x20000, 0xFF);
    unique_fd fd(open_dev("/dev/mtd2"));
    EXPECT_EQ(platform_mtd_unlock(fd.get(), 0, 0x20000), 0);
    // The next line closes all descriptors from 512 up, so the test's own must lie below that or
    // the second unlock would fail for the wrong reason.
    ASSERT_LT(fd.get(), 512);
    ASSERT_EQ(close_range(512, ~0U, 0), 0);
    EXPECT_EQ(platform_mtd_unlock(fd.get(), 0, 0x20000), 0);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        put("/etc/devsim/devices.conf", "[mtd2]\nunlock_fail=1\n");
        // _exit ends the child without returning into the test framework, whose TearDown would
        // delete the tree the parent still uses. The expected failure becomes exit code 0.
        _exit(platform_mtd_unlock(fd.get(), 0, 0x20000) == -1 ? 0 : 1);
    }
    int status = 0;
    // Waiting here settles the order: the new settings are in place before the parent's next
    // request, and the child's log line comes before the parent's.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(platform_mtd_unlock(fd.get(), 0, 0x20000), -1);
    EXPECT_EQ(take_log(), (lines{"mtd2 unlock 0x0 0x20000", "mtd2 unlock 0x0 0x20000",
                                 "mtd2 unlock 0x0 0x20000 fail", "mtd2 unlock 0x0 0x20000 fail"}));
}

// The model keeps the settings text and the names of descriptors between requests; a settings file
// rewritten in place (same size) and a descriptor number that comes back on another file must show at
// once, also when the old file had gone stale in the meantime.
TEST_F(HostDevicesTest, SettingsAndNamesFollowTheFilesAsTheyChange)
{
    conf("[mtd2]\nunlock_fail=0\n");
    make_file("/dev/mtd2", 0x20000, 0xFF);
    usleep(100 * 1000); // older than a timestamp tick: from now on the model may keep what it read
    unique_fd fd(open_dev("/dev/mtd2"));
    const int number = fd.get();
    EXPECT_EQ(platform_mtd_unlock(fd.get(), 0, 0x20000), 0);
    // Repeated with nothing changed, so the model has the chance to answer from what it kept
    // before the settings are rewritten.
    EXPECT_EQ(platform_mtd_unlock(fd.get(), 0, 0x20000), 0);
    conf("[mtd2]\nunlock_fail=1\n");
    EXPECT_EQ(platform_mtd_unlock(fd.get(), 0, 0x20000), -1);
    // open returns the lowest free number, so the old descriptor must be closed first for mtd3 to
    // get the same one. The ASSERT on the number below makes sure that the case really arises.
    fd.reset();
    ASSERT_EQ(unlink((root_ + "/dev/mtd2").c_str()), 0);
    make_file("/dev/mtd3", 0x20000, 0xFF); // may get the inode number mtd2 had
    fd.reset(open_dev("/dev/mtd3"));
    ASSERT_EQ(fd.get(), number);
    // mtd3 has no section, so unlock succeeds. A name kept from the old descriptor would find
    // mtd2's unlock_fail=1 and return -1.
    EXPECT_EQ(platform_mtd_unlock(fd.get(), 0, 0x20000), 0);
    EXPECT_EQ(take_log(), (lines{"mtd2 unlock 0x0 0x20000", "mtd2 unlock 0x0 0x20000",
                                 "mtd2 unlock 0x0 0x20000 fail", "mtd3 unlock 0x0 0x20000"}));
}

TEST_F(HostDevicesTest, RepairProbeFollowsTheSetting)
{
    conf("[mtd0]\nrepair_probe=0\n[mtd1]\nrepair_probe=1\n");
    for (const char *dev : {"/dev/mtd0", "/dev/mtd1", "/dev/mtd2"})
        make_file(dev, 0x10000, 0xFF);
    unique_fd mtd0(open_dev("/dev/mtd0")), mtd1(open_dev("/dev/mtd1")), mtd2(open_dev("/dev/mtd2"));
    errno = 0;
    EXPECT_EQ(platform_mtd_repair_probe(mtd0.get()), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(platform_mtd_repair_probe(mtd1.get()), 0);
    EXPECT_EQ(platform_mtd_repair_probe(mtd2.get()), -1); // no setting: the kernel cannot repair
    // The probe logs its result itself, 0 or -1, and not the "fail" ending the other mtd requests
    // use.
    EXPECT_EQ(take_log(), (lines{"mtd0 probe -1", "mtd1 probe 0", "mtd2 probe -1"}));
}

TEST_F(HostDevicesTest, WriteEnableSucceedsOnlyOnTheStoreDeviceWithTheUnlockValue)
{
    make_file("/dev/configdata", 4096, 0xFF);
    make_file("/flash/apps/configdata", 4096, 0xFF);
    make_file("/dev/mtd2", 4096, 0xFF);
    struct row {
        const char *path;
        uint32_t value;
        int rc;
        const char *line;
    };
    // The last three rows each change one thing from the first: the value is off by one, the same
    // file name lies in another folder, or the device is another one. The second and third log the
    // same text, as the log holds just the last part of the path.
    const row rows[] = {
        {"/dev/configdata", DEVINFO_WRITE_UNLOCK, 0, "configdata write-enable ok"},
        {"/dev/configdata", DEVINFO_WRITE_UNLOCK + 1, -1, "configdata write-enable fail"},
        {"/flash/apps/configdata", DEVINFO_WRITE_UNLOCK, -1, "configdata write-enable fail"},
        {"/dev/mtd2", DEVINFO_WRITE_UNLOCK, -1, "mtd2 write-enable fail"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.line);
        unique_fd fd(open_dev(r.path));
        errno = 0;
        int rc = platform_devinfo_write_enable(fd.get(), &r.value);
        int err = errno;
        EXPECT_EQ(rc, r.rc);
        if (rc < 0) {
            EXPECT_EQ(err, ENOTTY);
        }
        EXPECT_EQ(take_log(), lines{r.line});
    }
}

TEST_F(HostDevicesTest, FramebufferInfoComesFromTheFileAndThePanel)
{
    make_file("/dev/fb0", 261120, 0x00);
    unique_fd fd(open_dev("/dev/fb0"));
    fb_fix_screeninfo fix{};
    fb_var_screeninfo var{};
    ASSERT_EQ(platform_fb_get_fix(fd.get(), &fix), 0);
    // The length is the file's size, here 480 * 272 pixels * 2 bytes = 261120; a line is 480 * 2 =
    // 960 bytes.
    EXPECT_EQ(fix.smem_len, 261120u);
    EXPECT_EQ(fix.line_length, 960u);
    ASSERT_EQ(platform_fb_get_var(fd.get(), &var), 0);
    EXPECT_EQ(var.xres, 480u);
    EXPECT_EQ(var.yres, 272u);
    EXPECT_EQ(var.bits_per_pixel, 16u);
    EXPECT_EQ(take_log(), (lines{"fb0 getfix", "fb0 getvar"}));
}

TEST_F(HostDevicesTest, RefreshIsCountedAndKeepsFramesWhenAsked)
{
    make_file("/dev/fb0", 261120, 0x00);
    unique_fd fd(open_dev("/dev/fb0"));
    EXPECT_EQ(platform_fb_refresh(fd.get()), 0);
    EXPECT_EQ(platform_fb_refresh(fd.get()), 0);
    EXPECT_EQ(take_log(), (lines{"fb0 refresh 1", "fb0 refresh 2"}));
    struct stat st {};
    // Without keep_frames not even the folder for the frames may appear.
    EXPECT_NE(stat((root_ + "/var/log/devsim/frames").c_str(), &st), 0);

    conf("[fb0]\nkeep_frames=1\n");
    std::string frame(261120, '\0');
    // The 251-byte cycle does not divide the 960-byte line, so neighbouring lines differ and a
    // shifted or misplaced line would show.
    for (size_t i = 0; i < frame.size(); i++)
        frame[i] = static_cast<char>(i % 251);
    put("/dev/fb0", frame);
    EXPECT_EQ(platform_fb_refresh(fd.get()), 0);
    EXPECT_EQ(take_log(), lines{"fb0 refresh 3"});
    // The file is named after the refresh count, which also ran while frames were not kept, so the
    // first frame stored is number 3.
    EXPECT_EQ(get("/var/log/devsim/frames/000003.raw"), frame);
}

TEST_F(HostDevicesTest, KeypadLedValueIsRecorded)
{
    make_file("/dev/kpad_led", 0, 0);
    unique_fd fd(open_dev("/dev/kpad_led"));
    EXPECT_EQ(platform_kpad_led(fd.get(), 5), 0);
    EXPECT_EQ(take_log(), lines{"kpad_led 0x5"});
}

TEST_F(HostDevicesTest, NonRegularFilesAnswerNotATypewriter)
{
    // A pipe is a valid descriptor but no regular file, so it can stand for no device: requests on
    // it fail with ENOTTY and leave no log line.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    unique_fd reader(pipe_fds[0]), writer(pipe_fds[1]);
    mtd_info_user info{};
    errno = 0;
    EXPECT_EQ(platform_mtd_get_info(writer.get(), &info), -1);
    EXPECT_EQ(errno, ENOTTY);
    errno = 0;
    EXPECT_EQ(platform_mtd_erase(writer.get(), 0, 0x10000), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(take_log(), lines{});
}

// Inside a device root the backend works on the real paths: names come through /proc, settings from
// the root's own devices.conf, and only the real /dev/configdata takes the write-enable request.
TEST(HostDevicesSandboxTest, ModelsTheDevicesOfADeviceRoot)
{
    if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";
    sandbox_options opts;
    opts.install_upgrader = false;
    // Switched on for mtd1 alone, so that the probes of mtd0 and mtd1 below must give different
    // answers.
    opts.mtd[1].repair_probe = true;
    sandbox sb(opts);
    int status = sb.run_test([] {
        platform_host_set_root("");
        mtd_info_user info{};
        unique_fd mtd0(::open("/dev/mtd0", O_RDWR)), mtd1(::open("/dev/mtd1", O_RDWR));
        unique_fd mtd2(::open("/dev/mtd2", O_RDWR));
        // An ASSERT that fails in here leaves just the lambda; the checks of status and log after
        // run_test still run.
        ASSERT_EQ(platform_mtd_get_info(mtd0.get(), &info), 0);
        EXPECT_EQ(info.erasesize, 0x1000u);
        ASSERT_EQ(platform_mtd_get_info(mtd2.get(), &info), 0);
        EXPECT_EQ(info.size, 0x240000u);
        EXPECT_EQ(platform_mtd_repair_probe(mtd0.get()), -1);
        EXPECT_EQ(platform_mtd_repair_probe(mtd1.get()), 0);
        unique_fd store(::open("/dev/configdata", O_RDWR));
        EXPECT_EQ(platform_devinfo_write_enable(store.get(), &DEVINFO_WRITE_UNLOCK), 0);
        unique_fd fb(::open("/dev/fb0", O_RDWR));
        fb_fix_screeninfo fix{};
        ASSERT_EQ(platform_fb_get_fix(fb.get(), &fix), 0);
        EXPECT_EQ(fix.smem_len, 261120u);
    });
    EXPECT_EQ(status, 0);
    // The log must hold exactly the requests made in the sandbox, in call order; opening a device
    // adds no line.
    EXPECT_EQ(sb.device_log(),
              (lines{"mtd0 getinfo 0x50000 0x1000", "mtd2 getinfo 0x240000 0x10000", "mtd0 probe -1",
                     "mtd1 probe 0", "configdata write-enable ok", "fb0 getfix"}));
}
