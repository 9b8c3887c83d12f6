#include "basicUI/kpad.h"
#include "libipc/log.h"

#include "tests/support/files.h"
#include "tests/support/sandbox.h"
#include <fcntl.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Writes one 16-byte event as the kernel lays it out.
void send_event(int fd, uint16_t type, uint16_t code, int32_t value)
{
    uint8_t ev[16] = {};
    memcpy(ev + 8, &type, 2);
    memcpy(ev + 10, &code, 2);
    memcpy(ev + 12, &value, 4);
    ASSERT_EQ(write(fd, ev, sizeof ev), 16);
}

class KpadReadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(pipe(fds_), 0);
        kpad_last_key.store(0);
    }
    void TearDown() override
    {
        if (fds_[0] >= 0) close(fds_[0]);
        if (fds_[1] >= 0) close(fds_[1]);
        kpad_last_key.store(0);
    }
    int fds_[2] = {-1, -1};
};

} // namespace

TEST_F(KpadReadTest, APressIsTakenOnceAndTheReleaseDoesNotClearIt)
{
    send_event(fds_[1], 1, 17, 1);
    send_event(fds_[1], 1, 17, 0);
    send_event(fds_[1], 1, 17, 2); // auto-repeat: ignored
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(kpad_read_event(fds_[0]), 1);
    EXPECT_EQ(kpad_last_key.exchange(0), 17);
    EXPECT_EQ(kpad_last_key.exchange(0), 0);
}

TEST_F(KpadReadTest, ALaterPressReplacesOneNotYetTaken)
{
    send_event(fds_[1], 1, 5, 1);
    send_event(fds_[1], 4, 33, 1); // not a key event, but its value is 1: taken as a press of 33
    EXPECT_EQ(kpad_read_event(fds_[0]), 1);
    EXPECT_EQ(kpad_read_event(fds_[0]), 1);
    EXPECT_EQ(kpad_last_key.exchange(0), 33);
}

TEST_F(KpadReadTest, ShortOrFailedReadsAreLoggedAndKeepNoKey)
{
    const std::string log_path = temp_file("kpadlog");
    ASSERT_FALSE(log_path.empty());
    log_open("test", 7, LOG_TO_FILE, log_path.c_str());

    uint8_t half[8] = {};
    ASSERT_EQ(write(fds_[1], half, sizeof half), 8);
    close(fds_[1]);
    fds_[1] = -1;
    EXPECT_EQ(kpad_read_event(fds_[0]), 0); // 8 bytes
    EXPECT_EQ(kpad_read_event(fds_[0]), 0); // end of file
    EXPECT_EQ(kpad_read_event(-1), 0);      // the read itself fails
    EXPECT_EQ(kpad_last_key.load(), 0);

    log_close();
    const std::string log = file_text(log_path);
    unlink(log_path.c_str());
    size_t count = 0;
    for (size_t at = log.find("kpad_thread no key read"); at != std::string::npos;
         at = log.find("kpad_thread no key read", at + 1))
        count++;
    EXPECT_EQ(count, 3u);
}

// ---- the reader thread on the device's input node, inside a device root -------------------------------

namespace {

// Takes keys until one arrives or about five seconds of the reader's time have passed.
int wait_for_key()
{
    for (int i = 0; i < 500; i++) {
        int key = kpad_get_key();
        if (key != 0) return key;
        usleep(10000);
    }
    return 0;
}

bool file_has(const char *path, const char *text)
{
    return file_text(path).find(text) != std::string::npos;
}

} // namespace

TEST(KpadSandbox, ReaderDeliversPressesFromTheInputDevice)
{
    if (!sandbox::available()) GTEST_SKIP() << "no user namespaces here";
    sandbox sb;
    EXPECT_EQ(sb.run([] {
        kpad_last_key.store(0);
        // Held open for writing, so the node never reports an end to the reader.
        int fd = open(KPAD_DEVICE, O_RDWR);
        EXPECT_GE(fd, 0);
        send_event(fd, 1, 13, 1);
        send_event(fd, 1, 13, 0);
        EXPECT_EQ(wait_for_key(), 13);
        EXPECT_EQ(kpad_get_key(), 0); // taken once; the release did not add a key
        send_event(fd, 1, 32, 1);
        EXPECT_EQ(wait_for_key(), 32);
        return ::testing::Test::HasFailure() ? 1 : 0;
    }),
              0);
}

TEST(KpadSandbox, MissingInputDeviceIsLoggedAndGivesNoKeys)
{
    if (!sandbox::available()) GTEST_SKIP() << "no user namespaces here";
    sandbox sb;
    EXPECT_EQ(sb.run([] {
        kpad_last_key.store(0);
        log_open("test", 7, LOG_TO_FILE, "/tmp/kpad.log");
        unlink(KPAD_DEVICE);
        EXPECT_EQ(kpad_get_key(), 0);
        for (int i = 0; i < 500 && !file_has("/tmp/kpad.log", "can't open /dev/input/event0."); i++)
            usleep(10000);
        EXPECT_TRUE(file_has("/tmp/kpad.log", "can't open /dev/input/event0."));
        EXPECT_EQ(kpad_get_key(), 0);
        EXPECT_EQ(kpad_get_key(), 0);
        log_close();
        return ::testing::Test::HasFailure() ? 1 : 0;
    }),
              0);
}
