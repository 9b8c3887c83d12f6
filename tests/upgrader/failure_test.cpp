// The failure exit: which text a failure shows, which keys reboot, and, inside the device sandbox,
// the screens' waits that end in a reboot request from the key, the countdown or the watchdog.
#include "basicUI/basicui.h"
#include "libipc/ipc.h"
#include "libipc/log.h"
#include "tests/support/sandbox.h"
#include "upgrader/failure.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// A 16-byte input event as the device's driver writes it: seconds, microseconds, type, code, value.
void make_event(unsigned char (&event)[16], uint16_t type, uint16_t code, int32_t value)
{
    memset(event, 0, sizeof event);
    event[0] = 0x11; // a time stamp that is not zero
    memcpy(event + 8, &type, sizeof type);
    memcpy(event + 10, &code, sizeof code);
    memcpy(event + 12, &value, sizeof value);
}

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string all;
    for (const std::string &line : lines)
        all += line + "\n";
    return all;
}

// The message before the first reboot request: the watchdog's is "upgrader <source line> reboot".
std::string line_before_first_request(const std::vector<std::string> &lines)
{
    for (size_t i = 1; i < lines.size(); ++i)
        if (has(lines[i], "Do reboot")) return lines[i - 1];
    return "";
}

int ipc_notices_of_type(const sandbox &sb, int type)
{
    const std::string log = sb.read("/var/log/devsim/ipc.log");
    const std::string want = "type=" + std::to_string(type) + " ";
    int n = 0;
    for (size_t at = 0; (at = log.find(want, at)) != std::string::npos; ++at)
        ++n;
    return n;
}

// Runs failure_exit inside a fresh root, as the driver would at the end of a failed run. The copies
// of sync and reboot2 are made first, as start-up does, so reboot_copy_state 0 has them.
int run_failure_exit(sandbox &sb, int result, int detail, int upgrader_state, int reboot_copy_state,
                     bool without_keypad = false)
{
    return sb.run([=]() {
        if (system("cp /bin/sync /tmp/ && cp /sbin/reboot2 /tmp/") != 0) return 3;
        if (without_keypad && unlink("/dev/input/event0") != 0) return 4;
        log_open("upgrader", 7, LOG_TO_SYSLOG, nullptr);
        ipc_open(IPC_ID_UPGRADER);
        BasicUI *ui = new (std::nothrow) BasicUI;
        return failure_exit(result, detail, upgrader_state, reboot_copy_state, ui) == 0 ? 0 : 5;
    });
}

class FailureRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";
    }
};

} // namespace

TEST(FailureText, ChosenByTheResultAndReplacedForTheOldRomRule)
{
    struct row {
        int result;
        int detail;
        const char *text;
    };
    const row rows[] = {
        {-199, -199, "Load Rom Failed!"},
        {-198, -198, "Get shm Failed!"},
        {-193, -95, "Rom check Failed!"},
        {-192, -192, "Killapps Failed!"}, // no path of the driver gives it
        {-191, -82, "Burn Flash Failed!"},
        {-191, -191, "Burn Flash Failed!"},
        {-186, -86, "Same Rom Version!"},
        {-200, -200, "Upgrade Failed!"},
        {-189, -189, "Upgrade Failed!"},
        {-188, -188, "Upgrade Failed!"},
        {-187, -187, "Upgrade Failed!"},
        {-194, 0, "Upgrade Failed!"},
        {-193, -74, "Pleace check ROM version!"},
        {-191, -74, "Pleace check ROM version!"}, // whatever the result
        {-200, -74, "Pleace check ROM version!"},
        {-193, -73, "Rom check Failed!"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.result) + " " + std::to_string(r.detail));
        EXPECT_STREQ(failure_text(r.result, r.detail), r.text);
    }
}

TEST(FailureKeys, OnlyAPressOfAnAcceptedCodeCounts)
{
    static const int failure_codes[] = {225};
    static const int countdown_codes[] = {35, 225};
    struct row {
        uint16_t type;
        uint16_t code;
        int32_t value;
        bool failure_screen;
        bool countdown_screen;
    };
    const row rows[] = {
        {1, 225, 1, true, true},   {1, 35, 1, false, true},         {1, 225, 0, false, false}, // release
        {1, 225, 2, false, false},                                                             // auto-repeat
        {1, 36, 1, false, false},  {1, 224, 1, false, false},       {0, 225, 1, true, true},   // any type
        {4, 35, 1, false, true},   {1, 225 + 256, 1, false, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.type) + "/" + std::to_string(r.code) + "/" + std::to_string(r.value));
        unsigned char event[16];
        make_event(event, r.type, r.code, r.value);
        EXPECT_EQ(key_event_accepted(event, failure_codes, 1), r.failure_screen);
        EXPECT_EQ(key_event_accepted(event, countdown_codes, 2), r.countdown_screen);
    }
}

TEST(FailureCountdown, UsedForStateWordsOneAndMinusTwo)
{
    for (int state : {-3, -2, -1, 0, 1, 2}) {
        SCOPED_TRACE(state);
        EXPECT_EQ(failure_uses_countdown(state), state == 1 || state == -2);
    }
}

// A hand-over from shared memory with state 1 ends quietly with 0.
TEST_F(FailureRunTest, ResultZeroReturnsWithoutAScreenOrABroadcast)
{
    sandbox_options opts;
    opts.listeners = {2};
    sandbox sb(opts);
    EXPECT_EQ(run_failure_exit(sb, 0, 0, 1, 0), 0);
    EXPECT_TRUE(has(joined(sb.syslog_lines()), "UPDRADER_ERROR_1"));
    EXPECT_EQ(sb.last_run().ipc_notices, 0);
    EXPECT_TRUE(sb.last_run().reboot_requests.empty());
}

// The countdown screen reboots by itself after about 61 s, by plain "reboot", well before the
// watchdog; key 35 or 225 reboots at once through the copies in /tmp.
TEST_F(FailureRunTest, TheCountdownRebootsByItselfOrOnEitherKey)
{
    struct row {
        const char *key; // empty: none
        const char *request;
        const char *state_line;
    };
    const row rows[] = {{"", "/sbin/reboot", "reboot_copy_state:1"},
                        {"35@when-log-matches:UPDRADER_ERROR_1", "/tmp/reboot2 -f", "reboot_copy_state:0"},
                        {"225@when-log-matches:UPDRADER_ERROR_1", "/tmp/reboot2 -f", "reboot_copy_state:0"}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.key);
        sandbox_options opts;
        opts.listeners = {2};
        opts.time_scale = 0.05; // countdown 3 s, watchdog 30 s
        if (*r.key) opts.keys = {r.key};
        sandbox sb(opts);
        run_failure_exit(sb, -199, -199, -2, 0);
        const std::vector<std::string> lines = sb.syslog_lines();
        EXPECT_TRUE(sb.last_run().rebooted);
        ASSERT_FALSE(sb.last_run().reboot_requests.empty());
        EXPECT_TRUE(has(sb.last_run().reboot_requests[0], r.request)) << sb.last_run().reboot_requests[0];
        EXPECT_FALSE(has(line_before_first_request(lines), ">]  upgrader ")) << "the watchdog came first";
        std::string first_request;
        for (const std::string &line : lines)
            if (first_request.empty() && has(line, "Do reboot")) first_request = line;
        EXPECT_TRUE(has(first_request, r.state_line)) << first_request;
        EXPECT_FALSE(has(joined(lines), "Load Rom Failed!")) << "the countdown replaces the failure screen";
        EXPECT_EQ(ipc_notices_of_type(sb, 3), 1);
    }
}

// Without the keypad the screen stays and the process waits: the watchdog (or the countdown) still
// reboots the device.
TEST_F(FailureRunTest, AMissingKeypadStillEndsInAReboot)
{
    struct row {
        int result;
        int upgrader_state;
        bool watchdog;     // false: the countdown asks first
        double time_scale; // the countdown's frames take real time: its lead over the watchdog is scaled
    };
    const row rows[] = {{-193, 0, true, 0.01}, {-199, 1, false, 0.05}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.upgrader_state);
        sandbox_options opts;
        opts.time_scale = r.time_scale;
        sandbox sb(opts);
        const int status = run_failure_exit(sb, r.result, -95, r.upgrader_state, 0, true);
        EXPECT_NE(status, 255) << "the process ended at the failed open";
        const std::vector<std::string> lines = sb.syslog_lines();
        EXPECT_TRUE(has(joined(lines), "failed to open /dev/input/event0")) << joined(lines);
        EXPECT_TRUE(sb.last_run().rebooted);
        ASSERT_FALSE(sb.last_run().reboot_requests.empty());
        EXPECT_TRUE(has(sb.last_run().reboot_requests[0], "/sbin/reboot"))
            << "the threads always ask plainly";
        EXPECT_EQ(has(line_before_first_request(lines), ">]  upgrader "), r.watchdog) << joined(lines);
    }
}
