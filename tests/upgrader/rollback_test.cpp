// The security counter's record: what reads as a counter, as none or as damaged, and the write
// that replaces it. The device's check and record around a burn run in the keyed suite.
#include "upgrader/rollback.h"

#include "tests/support/files.h"
#include "upgrader/fileops.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

class RollbackRecord : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = temp_dir("rollback-test.");
        ASSERT_FALSE(dir_.empty());
        record_ = dir_ + "/upgrader_security_counter";
    }
    void TearDown() override
    {
        file_ops_route = &FILE_OPS_SYSTEM;
        remove_tree(dir_);
    }
    std::string dir_, record_;
};

TEST_F(RollbackRecord, ReadsOnlyDigitsAndOneLineEndAsACounter)
{
    struct row {
        const char *name;
        std::string content;
        int rc;
        uint64_t counter;
    };
    const row rows[] = {
        {"5", "5\n", 0, 5},
        {"0", "0\n", 0, 0},
        {"the largest", "18446744073709551615\n", 0, UINT64_MAX},
        {"leading zeros", "007\n", 0, 7},
        {"one past the largest", "18446744073709551616\n", -1, 0},
        {"empty", "", -1, 0},
        {"no line end", "5", -1, 0},
        {"only a line end", "\n", -1, 0},
        {"two line ends", "5\n\n", -1, 0},
        {"a blank first", " 5\n", -1, 0},
        {"a sign", "-1\n", -1, 0},
        {"hex", "0x5\n", -1, 0},
        {"a second line", "5\n6\n", -1, 0},
        {"longer than any record", std::string(30, '1') + "\n", -1, 0},
        {"a zero byte", std::string("5\0\n", 3), -1, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(file_put(record_, r.content));
        uint64_t counter = 99;
        EXPECT_EQ(rollback_counter_read(record_.c_str(), &counter), r.rc);
        EXPECT_EQ(counter, r.counter);
    }
    unlink(record_.c_str());
    uint64_t counter = 99;
    EXPECT_EQ(rollback_counter_read(record_.c_str(), &counter), ROLLBACK_COUNTER_NONE);
    EXPECT_EQ(counter, 0u);
    // A folder where the file belongs cannot be read: damaged, not missing.
    ASSERT_EQ(mkdir(record_.c_str(), 0755), 0);
    EXPECT_EQ(rollback_counter_read(record_.c_str(), &counter), -1);
    rmdir(record_.c_str());
}

TEST_F(RollbackRecord, WriteReplacesTheRecordWholeAndLeavesNoTemporaryFile)
{
    const mode_t old_mask = umask(022);
    ASSERT_EQ(rollback_counter_write(record_.c_str(), 5), 0);
    EXPECT_EQ(file_text(record_), "5\n");
    ASSERT_EQ(rollback_counter_write(record_.c_str(), UINT64_MAX), 0);
    EXPECT_EQ(file_text(record_), "18446744073709551615\n");
    ASSERT_EQ(rollback_counter_write(record_.c_str(), 6), 0);
    umask(old_mask);
    EXPECT_EQ(file_text(record_), "6\n");
    struct stat st {};
    ASSERT_EQ(stat(record_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_NE(access((record_ + ".tmp").c_str(), F_OK), 0);
}

// A write that fails anywhere before the rename leaves the old record as it was.
ssize_t failing_write(int, const void *, size_t len)
{
    return static_cast<ssize_t>(len / 2); // short, as on a full partition
}
int failing_fsync(int)
{
    errno = EIO;
    return -1;
}

TEST_F(RollbackRecord, AFailedWriteLeavesTheOldRecord)
{
    file_ops short_write = FILE_OPS_SYSTEM;
    short_write.write = failing_write;
    file_ops no_sync = FILE_OPS_SYSTEM;
    no_sync.fsync = failing_fsync;
    for (const file_ops *ops : {&short_write, &no_sync}) {
        ASSERT_TRUE(file_put(record_, "5\n"));
        file_ops_route = ops;
        errno = 0;
        EXPECT_EQ(rollback_counter_write(record_.c_str(), 123456), -1);
        EXPECT_EQ(errno, EIO) << "the log would give a stale reason";
        file_ops_route = &FILE_OPS_SYSTEM;
        EXPECT_EQ(file_text(record_), "5\n");
    }
    // The next write goes through over what the failed one left.
    ASSERT_EQ(rollback_counter_write(record_.c_str(), 7), 0);
    EXPECT_EQ(file_text(record_), "7\n");
}

} // namespace
