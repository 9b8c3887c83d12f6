// The linux backend against a real kernel's drivers: CFI NOR, mtdram and nandsim behind /dev/mtdN,
// the PL111 framebuffer behind /dev/fb0 and the keyboard behind /dev/input/event0. These erase and
// write the flash they find, so they run only where UPGRADER_DEVICE_TESTS=1 says the devices are
// the test VM's own (scripts/vm-suite.sh); anywhere else they skip.
#include "basicUI/display.h"
#include "basicUI/kpad.h"
#include "libipc/log.h"
#include "platform/platform.h"
#include "upgrader/burner.h"
#include "upgrader/rom.h"
#include "upgrader/upgrader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct mtd_device {
    int index;
    std::string kind; // sysfs type: "nor", "ram", "nand"
    uint32_t size;
    uint32_t erasesize;
    uint32_t writesize;
};

std::string sysfs(int index, const char *name)
{
    char path[96];
    snprintf(path, sizeof path, "/sys/class/mtd/mtd%d/%s", index, name);
    FILE *f = fopen(path, "r");
    if (!f) return "";
    char buf[64] = {};
    if (!fgets(buf, sizeof buf, f)) buf[0] = '\0';
    fclose(f);
    std::string text = buf;
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// The character devices there are, as the kernel's other interface (sysfs) describes them.
std::vector<mtd_device> mtd_devices()
{
    std::vector<mtd_device> out;
    for (int i = 0; i < 16; ++i) {
        char path[32];
        snprintf(path, sizeof path, "/dev/mtd%d", i);
        struct stat st {};
        if (stat(path, &st) < 0 || !S_ISCHR(st.st_mode)) continue;
        mtd_device d{i, sysfs(i, "type"),
                     static_cast<uint32_t>(strtoul(sysfs(i, "size").c_str(), nullptr, 0)),
                     static_cast<uint32_t>(strtoul(sysfs(i, "erasesize").c_str(), nullptr, 0)),
                     static_cast<uint32_t>(strtoul(sysfs(i, "writesize").c_str(), nullptr, 0))};
        out.push_back(d);
    }
    return out;
}

// The smallest device of a kind, so a test erases little.
const mtd_device *smallest(const std::vector<mtd_device> &all, const std::string &kind)
{
    const mtd_device *best = nullptr;
    for (const mtd_device &d : all)
        if (d.kind == kind && (!best || d.size < best->size)) best = &d;
    return best;
}

int open_mtd(int index)
{
    char path[32];
    snprintf(path, sizeof path, "/dev/mtd%d", index);
    return open(path, O_RDWR | O_CLOEXEC);
}

std::vector<uint8_t> read_at(int fd, uint32_t at, size_t len)
{
    std::vector<uint8_t> out(len);
    ssize_t n = pread(fd, out.data(), len, at);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

std::vector<uint8_t> pattern(size_t size, uint32_t seed)
{
    std::vector<uint8_t> data(size);
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t &b : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return data;
}

class LinuxDevices : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *on = getenv("UPGRADER_DEVICE_TESTS");
        if (!on || strcmp(on, "1") != 0)
            GTEST_SKIP() << "erases the real /dev/mtdN: runs in the test VM only (scripts/vm-suite.sh)";
        devices_ = mtd_devices();
        ASSERT_FALSE(devices_.empty()) << "no /dev/mtdN in the test VM";
        for (const char *kind : {"nor", "ram", "nand"})
            ASSERT_NE(smallest(devices_, kind), nullptr) << "the VM has no " << kind << " flash";
    }
    std::vector<mtd_device> devices_;
};

TEST_F(LinuxDevices, GeometryAnswersAsTheKernelDescribesEachDevice)
{
    for (const mtd_device &d : devices_) {
        SCOPED_TRACE("mtd" + std::to_string(d.index) + " " + d.kind);
        int fd = open_mtd(d.index);
        ASSERT_GE(fd, 0) << strerror(errno);
        mtd_info_user info{};
        ASSERT_EQ(platform_mtd_get_info(fd, &info), 0) << strerror(errno);
        int type = d.kind == "nor" ? MTD_NORFLASH : d.kind == "ram" ? MTD_RAM : MTD_NANDFLASH;
        EXPECT_EQ(info.type, type);
        EXPECT_EQ(info.size, d.size);
        EXPECT_EQ(info.erasesize, d.erasesize);
        EXPECT_EQ(info.writesize, d.writesize);
        EXPECT_NE(info.erasesize, 0u);
        EXPECT_EQ(info.size % info.erasesize, 0u);
        close(fd);
    }
}

// The burner logs a failed unlock and goes on; which drivers answer it, and with what, is the kernel's
// choice: NAND hands out its internal ENOTSUPP (524), which has no name in user space.
TEST_F(LinuxDevices, UnlockAnswersPerDriver)
{
    struct {
        const char *kind;
        int rc;
        int error;
    } cases[] = {{"nor", 0, 0}, {"ram", -1, EOPNOTSUPP}, {"nand", -1, 524}};
    for (auto c : cases) {
        const mtd_device *d = smallest(devices_, c.kind);
        SCOPED_TRACE(c.kind);
        int fd = open_mtd(d->index);
        ASSERT_GE(fd, 0);
        errno = 0;
        EXPECT_EQ(platform_mtd_unlock(fd, 0, d->size), c.rc);
        EXPECT_EQ(errno, c.error);
        close(fd);
    }
}

TEST_F(LinuxDevices, EraseLeavesOnesAndRefusesRangesOffTheBlocks)
{
    for (const char *kind : {"nor", "ram", "nand"}) {
        const mtd_device *d = smallest(devices_, kind);
        SCOPED_TRACE(kind);
        int fd = open_mtd(d->index);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(platform_mtd_erase(fd, 0, d->erasesize), 0) << strerror(errno);
        ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
        std::vector<uint8_t> data = pattern(d->erasesize, d->index);
        ASSERT_EQ(platform_mtd_write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        EXPECT_EQ(read_at(fd, 0, data.size()), data);
        // mtd_erase_block takes the erase size from the device itself.
        ASSERT_EQ(mtd_erase_block(fd, 0), 0);
        EXPECT_EQ(read_at(fd, 0, d->erasesize), std::vector<uint8_t>(d->erasesize, 0xFF));
        struct {
            uint32_t start, len;
        } refused[] = {{d->erasesize / 2, d->erasesize}, {0, d->erasesize / 2}, {d->size, d->erasesize}};
        for (auto r : refused) {
            errno = 0;
            EXPECT_EQ(platform_mtd_erase(fd, r.start, r.len), -1) << r.start << "+" << r.len;
            EXPECT_EQ(errno, EINVAL);
        }
        close(fd);
    }
}

// The whole burn of one partition (unlock, erase, 64 KiB writes and the tail) on each driver.
TEST_F(LinuxDevices, BurnWritesThePartitionThroughEachDriver)
{
    log_open("upgrader", 7, LOG_TO_STDOUT, nullptr);
    upgrader_kernel_only = 0;
    for (const char *kind : {"nor", "ram", "nand"}) {
        const mtd_device *d = smallest(devices_, kind);
        SCOPED_TRACE(kind);
        // Not a whole number of pieces, and a page-sized tail for NAND.
        uint32_t size = d->size - BURN_PIECE / 2 - (d->writesize > 1 ? d->writesize : 512);
        std::vector<uint8_t> image(512, 0);
        std::vector<uint8_t> data = pattern(size, 100 + d->index);
        image.insert(image.end(), data.begin(), data.end());
        PartitionHeader header{};
        header.partition_id = static_cast<uint32_t>(d->index);
        header.partition_offset = 512;
        header.partition_size = size;
        RomCheckInfo table{};
        snprintf(table.entries[0].name, sizeof table.entries[0].name, "mtd%d", d->index);
        rom_check_entry_set_range(&table.entries[0], 0, d->size);
        int flag = 1;
        ASSERT_EQ(burn_flash(image.data(), &table, 1, &header, &flag, nullptr), 0);
        int fd = open_mtd(d->index);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(read_at(fd, 0, size) == data);
        EXPECT_EQ(read_at(fd, size, d->size - size), std::vector<uint8_t>(d->size - size, 0xFF));
        close(fd);
    }
    log_close();
}

// The device's own drivers answer these; this kernel's refuse them as unknown, which the upgrader
// logs and goes on from.
TEST_F(LinuxDevices, RequestsOfTheDevicesOwnDriversAreUnknownHere)
{
    for (const char *kind : {"nor", "ram", "nand"}) {
        SCOPED_TRACE(kind);
        int fd = open_mtd(smallest(devices_, kind)->index);
        ASSERT_GE(fd, 0);
        errno = 0;
        EXPECT_EQ(platform_mtd_repair_probe(fd), -1);
        EXPECT_EQ(errno, ENOTTY);
        close(fd);
    }
    int fb = open(FB_DEVICE, O_RDWR | O_CLOEXEC);
    ASSERT_GE(fb, 0);
    errno = 0;
    EXPECT_EQ(platform_fb_refresh(fb), -1);
    EXPECT_EQ(errno, ENOTTY);
    close(fb);
}

TEST_F(LinuxDevices, FramebufferIsOneLandscapeFrameOfSixteenBitPixels)
{
    int fd = open(FB_DEVICE, O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    fb_fix_screeninfo fix{};
    fb_var_screeninfo var{};
    ASSERT_EQ(platform_fb_get_fix(fd, &fix), 0);
    ASSERT_EQ(platform_fb_get_var(fd, &var), 0);
    EXPECT_EQ(var.xres, 480u);
    EXPECT_EQ(var.yres, 272u);
    EXPECT_EQ(var.bits_per_pixel, 16u);
    // fix.line_length is not looked at: this board's CLCD driver fills it in only on a mode set.
    EXPECT_GE(fix.smem_len, LCD_FRAME_BYTES);
    close(fd);

    uint8_t *map = nullptr;
    ASSERT_EQ(fb_open(&map), 0);
    std::vector<uint8_t> frame = pattern(LCD_FRAME_BYTES, 7);
    memcpy(map, frame.data(), frame.size());
    int reader = open(FB_DEVICE, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_TRUE(read_at(reader, 0, LCD_FRAME_BYTES) == frame);
    close(reader);
    display_reset();
}

// A press written into the keyboard's event device reaches every reader of it as the kernel's own
// 16-byte event; the keypad reader takes the code out of it.
TEST_F(LinuxDevices, KeypadReaderTakesAPressFromTheRealEventDevice)
{
    int fd = open(KPAD_DEVICE, O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(sizeof(input_event), sizeof(kpad_event));
    unsigned char keys[KEY_MAX / 8 + 1] = {};
    ASSERT_GE(ioctl(fd, EVIOCGBIT(EV_KEY, sizeof keys), keys), 0);
    ASSERT_TRUE(keys[KEY_ENTER / 8] & (1 << (KEY_ENTER % 8))) << "the keyboard has no Enter key";
    int reader = open(KPAD_DEVICE, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    kpad_last_key.store(0);
    input_event press[2] = {};
    press[0].type = EV_KEY;
    press[0].code = KEY_ENTER;
    press[0].value = 1;
    press[1].type = EV_SYN;
    ASSERT_EQ(write(fd, press, sizeof press), static_cast<ssize_t>(sizeof press));
    EXPECT_EQ(kpad_read_event(reader), 1);
    EXPECT_EQ(kpad_last_key.exchange(0), KEY_ENTER);
    input_event release[2] = {};
    release[0] = press[0];
    release[0].value = 0;
    release[1].type = EV_SYN;
    ASSERT_EQ(write(fd, release, sizeof release), static_cast<ssize_t>(sizeof release));
    close(reader);
    close(fd);
}

} // namespace
