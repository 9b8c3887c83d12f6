// The durable rewrite steps of the file route: an in-place rewrite that is cut to its length even when
// its sync fails, and a replacement through a temporary file that leaves the old file whole whenever a
// step fails.
#include "tests/support/files.h"
#include "upgrader/fileops.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

int fail_with(int error)
{
    errno = error;
    return -1;
}

int fsync_eio(int)
{
    return fail_with(EIO);
}

int fsync_einval(int)
{
    return fail_with(EINVAL);
}

ssize_t write_enospc(int, const void *, size_t)
{
    return fail_with(ENOSPC);
}

// Half of the first write goes out, then the medium is full.
bool half_written = false;
ssize_t write_half_then_enospc(int fd, const void *buf, size_t len)
{
    if (half_written) return fail_with(ENOSPC);
    half_written = true;
    return FILE_OPS_SYSTEM.write(fd, buf, len / 2);
}

int rename_exdev(const char *, const char *)
{
    return fail_with(EXDEV);
}

// Puts a route in place for one scope.
class route_scope {
public:
    explicit route_scope(const file_ops &ops) : ops_(ops) { file_ops_route = &ops_; }
    ~route_scope() { file_ops_route = &FILE_OPS_SYSTEM; }

private:
    file_ops ops_;
};

class FileOpsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        path_ = temp_file("fileops.");
        ASSERT_FALSE(path_.empty());
    }
    void TearDown() override
    {
        unlink(path_.c_str());
        unlink((path_ + ".tmp").c_str());
        unlink((path_ + ".link").c_str());
    }
    std::string path_;
};

} // namespace

// A sync the medium refuses is reported, but the file is still cut: no old tail stays behind the new
// content. A file with nothing to sync (EINVAL) is simply cut.
TEST_F(FileOpsTest, RewriteCutsTheFileEvenWhenItsSyncFails)
{
    struct row {
        const char *name;
        int (*fsync)(int);
        int rc;
    };
    const row rows[] = {{"sync fails", fsync_eio, -1}, {"nothing to sync", fsync_einval, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(file_put(path_, "an older and much longer text\n"));
        file_ops ops = FILE_OPS_SYSTEM;
        ops.fsync = r.fsync;
        int fd = open(path_.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        {
            route_scope scope(ops);
            EXPECT_EQ(file_ops_rewrite(fd, "new\n", 4), r.rc);
        }
        close(fd);
        EXPECT_EQ(file_text(path_), "new\n");
    }
}

TEST_F(FileOpsTest, ReplaceLeavesTheOldFileWholeWhenAStepFails)
{
    struct row {
        const char *name;
        void (*fault)(file_ops *);
    };
    const row rows[] = {
        {"the write fails", [](file_ops *o) { o->write = write_enospc; }},
        {"the write stops half way",
         [](file_ops *o) {
             half_written = false;
             o->write = write_half_then_enospc;
         }},
        {"the sync fails", [](file_ops *o) { o->fsync = fsync_eio; }},
        {"the rename fails", [](file_ops *o) { o->rename = rename_exdev; }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(file_put(path_, "old text\n"));
        file_ops ops = FILE_OPS_SYSTEM;
        r.fault(&ops);
        {
            route_scope scope(ops);
            EXPECT_EQ(file_ops_replace(path_.c_str(), "the new text\n", 13), -1);
        }
        EXPECT_EQ(file_text(path_), "old text\n");
        EXPECT_NE(access((path_ + ".tmp").c_str(), F_OK), 0) << "the temporary file stays";
    }
}

// Reached through a link, with a temporary file a cut left behind: the link's target gets the new text
// and keeps its mode, the link stays a link, and the leftover is gone.
TEST_F(FileOpsTest, ReplaceWritesTheLinksTargetAndKeepsItsMode)
{
    ASSERT_TRUE(file_put(path_, "old text\n"));
    ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
    ASSERT_TRUE(file_put(path_ + ".tmp", "left by a cut\n"));
    const std::string link = path_ + ".link";
    ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);

    EXPECT_EQ(file_ops_replace(link.c_str(), "the new text\n", 13), 0);
    EXPECT_EQ(file_text(path_), "the new text\n");
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_NE(access((path_ + ".tmp").c_str(), F_OK), 0);
}

// A link at the temporary name (planted, or left by anything) is removed, never written through.
TEST_F(FileOpsTest, ReplaceRemovesALinkAtTheTemporaryNameWithoutFollowingIt)
{
    const std::string victim = path_ + ".victim";
    ASSERT_TRUE(file_put(victim, "not ours\n"));
    ASSERT_EQ(symlink(victim.c_str(), (path_ + ".tmp").c_str()), 0);

    EXPECT_EQ(file_ops_replace(path_.c_str(), "the new text\n", 13), 0);
    EXPECT_EQ(file_text(path_), "the new text\n");
    EXPECT_EQ(file_text(victim), "not ours\n");
    struct stat st {};
    EXPECT_NE(lstat((path_ + ".tmp").c_str(), &st), 0);
    unlink(victim.c_str());
}
