// The hardware version read from the store's key slot, published as /tmp/ver_hardware.
#include "libipc/log.h"
#include "libupgrader/devinfo/devinfo.h"
#include "tests/support/sandbox.h"
#include "upgrader/hwversion.h"
#include "upgrader_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct hw_outcome {
    int rc = -9999;
    std::string bytes; // "a.b.c.d.e.f.g.h" of what was parsed
    std::string file;  // /tmp/ver_hardware
    std::string log;
};

enum class store_state { READY, UNINITIALISED, UNREADABLE };

// slot: the text put in the key slot. An uninitialised store cannot be asked; an unreadable one
// opens but every read fails (the store path is then a folder).
hw_outcome read_hardware(const char *slot, store_state store = store_state::READY)
{
    hw_outcome out;
    sandbox box;
    int status = box.run([&]() {
        if (store != store_state::UNINITIALISED) {
            if (kiv_devinfo_init() != 0) return 3;
            kiv_devinfo_set_hwver_key(slot, static_cast<int>(strlen(slot) + 1));
        }
        if (store == store_state::UNREADABLE &&
            (unlink(devinfo_state.path) != 0 || mkdir(devinfo_state.path, 0755) != 0))
            return 4;
        log_open("upgrader", 7, LOG_TO_FILE, "/tmp/hw.log");
        uint8_t hw[HWVER_BYTES] = {};
        int rc = hardware_version_read(hw);
        log_close();
        FILE *f = fopen("/tmp/hw_result.txt", "w");
        fprintf(f, "%d %d.%d.%d.%d.%d.%d.%d.%d", rc, hw[0], hw[1], hw[2], hw[3], hw[4], hw[5], hw[6], hw[7]);
        fclose(f);
        return 0;
    });
    EXPECT_EQ(status, 0);
    std::string result = box.read("/tmp/hw_result.txt");
    char bytes[64] = {};
    sscanf(result.c_str(), "%d %63s", &out.rc, bytes);
    out.bytes = bytes;
    out.file = box.read("/tmp/ver_hardware");
    out.log = box.read("/tmp/hw.log");
    return out;
}

} // namespace

TEST(HardwareVersion, ReadsTheSlotAndPublishesIt)
{
    if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";
    hw_outcome out = read_hardware("9.79.300.0.17.0.0.1");
    EXPECT_EQ(out.rc, 0) << out.log;
    EXPECT_EQ(out.bytes, "9.79.44.0.17.0.0.1") << "each number is taken modulo 256";
    EXPECT_EQ(out.file, "9.79.300.0.17.0.0.1\n");
    EXPECT_NE(out.log.find("hw_version: 9.79.44.0.17.0.0.1\n"), std::string::npos);
}

TEST(HardwareVersion, UnreadableSlotGivesTheDefault)
{
    if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";
    const std::string expected = std::to_string(MODEL_DEFAULT) + ".0.0.0.0.0.0.0";
    for (store_state store : {store_state::UNINITIALISED, store_state::UNREADABLE}) {
        SCOPED_TRACE(store == store_state::UNINITIALISED ? "uninitialised" : "opens, read fails");
        hw_outcome out = read_hardware("9.79.300.0.17.0.0.1", store);
        EXPECT_EQ(out.rc, 0) << out.log;
        EXPECT_EQ(out.bytes, expected);
        EXPECT_EQ(out.file, expected + "\n");
    }
}

TEST(HardwareVersion, RefusesAnythingButEightNumbers)
{
    if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";
    struct row {
        const char *slot, *line;
    };
    const row rows[] = {
        {"1.2.3.4.5.6.7", "hwver read fail2\n"},
        {"1.2.3.4.5.6.7.8.9", "read hwver fail1\n"},
        {"1.2.3.4.5.6.7.8.", "read hwver fail1\n"}, // the line end after the last dot is a ninth piece
        {"", "hwver read fail2\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.slot);
        hw_outcome out = read_hardware(r.slot);
        EXPECT_EQ(out.rc, -1);
        EXPECT_NE(out.log.find(r.line), std::string::npos) << out.log;
    }
}
