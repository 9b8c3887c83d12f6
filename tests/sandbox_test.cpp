// The in-test sandbox helper, and what a sandbox guarantees about this machine.
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <string>

// GTEST_SKIP returns from the function it stands in, so the macro belongs directly in a test body,
// ahead of the first sandbox; inside a helper it would end only the helper.
#define NEED_SANDBOX()                                                                                       \
    do {                                                                                                     \
        if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";                               \
    } while (0)

static bool host_has(const char *path)
{
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link at the path also counts as present.
    return lstat(path, &st) == 0;
}

TEST(SandboxHelper, BodyRunsInsideTheRootAndLeavesItsFilesThere)
{
    NEED_SANDBOX();
    // A probe already present on the host would make the last check of this test meaningless.
    ASSERT_FALSE(host_has("/tmp/devsim-helper-probe"));
    sandbox sb;
    // The body's return value comes back as run's status. Each failing step has its own code, and
    // success is 7 rather than 0, so a status that was merely dropped cannot pass.
    int status = sb.run([]() {
        struct stat st {};
        if (stat("/etc/devsim/sandbox", &st) != 0) return 10;
        if (stat("/dev/mtd2", &st) != 0 || st.st_size != 0x240000) return 11;
        FILE *f = fopen("/tmp/devsim-helper-probe", "w");
        if (!f) return 12;
        fputs("inside", f);
        fclose(f);
        return 7;
    });
    EXPECT_EQ(status, 7);
    EXPECT_EQ(sb.read("/tmp/devsim-helper-probe"), "inside");
    EXPECT_FALSE(host_has("/tmp/devsim-helper-probe"));
}

TEST(SandboxHelper, FailureInsideTheBodyMakesTheStatusNonZero)
{
    NEED_SANDBOX();
    sandbox sb;
    // The failure below is printed by the sandboxed copy of this test; this test itself passes.
    EXPECT_NE(sb.run_test([]() { EXPECT_EQ(1, 2) << "(a failure inside the sandbox, on purpose)"; }), 0);
    // The body returns 0 here, yet the status must be non-zero: a recorded test failure outweighs
    // the return value.
    EXPECT_NE(sb.run([]() {
        ADD_FAILURE() << "(a failure inside the sandbox, on purpose)";
        return 0;
    }), 0);
    EXPECT_EQ(sb.run_test([]() { EXPECT_EQ(2, 2); }), 0);
}

TEST(SandboxHelper, SyslogMessagesLandInTheCollectorWithTheirPriority)
{
    NEED_SANDBOX();
    sandbox sb;
    EXPECT_EQ(sb.run([]() {
        openlog("probe", LOG_PID, LOG_USER);
        syslog(LOG_ERR, "first %d\n", 1);
        syslog(LOG_DEBUG, "second line");
        closelog();
        return 0;
    }), 0);
    std::vector<std::string> lines = sb.syslog_lines();
    // The line end in the first message must not produce a third entry. The assertion also guards
    // the indexing below.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("<11>", 0), 0u) << lines[0];   // user.err = 8 + 3
    EXPECT_NE(lines[0].find("probe["), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("first 1"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].rfind("<15>", 0), 0u) << lines[1];   // user.debug = 8 + 7
}
