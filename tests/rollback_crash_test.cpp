// The security counter's record under real power-loss rules: the file operations of one
// rollback_counter_write are recorded through the file route, every state a cut after any of them
// may leave is built, and the record read back from each must be the old counter or the new one,
// never a damaged file (which would refuse every package); once the write has returned, only the new.
//
// The record is replaced by a rename, which the shared explorer does not model, so this file has a
// small one of its own: a write or truncation not yet covered by an fsync of its file may be there,
// missing, or (a write) there only up to any byte; a created or renamed name not yet covered by an
// fsync of its folder may be there or missing.
#include "tests/support/files.h"
#include "upgrader/fileops.h"
#include "upgrader/rollback.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

struct file_op {
    enum kind_t { CREATE, WRITE, TRUNCATE, FSYNC, RENAME, FSYNC_FOLDER };
    kind_t kind;
    std::string path;    // the file; the folder for FSYNC_FOLDER; the old name for RENAME
    std::string to;      // RENAME: the new name
    uint64_t offset = 0; // WRITE: where it starts; TRUNCATE: the new length
    std::string data;    // WRITE: the bytes
};

using files = std::map<std::string, std::string>; // path -> content of each file that exists

/* ---- the recording route ---- */

std::vector<file_op> recording;
std::map<int, std::pair<std::string, bool>> open_paths; // descriptor -> path, and whether a folder

void note(file_op::kind_t kind, const std::string &path, const std::string &to = "", uint64_t offset = 0,
          std::string data = "")
{
    recording.push_back(file_op{kind, path, to, offset, std::move(data)});
}

int recorded_open(const char *path, int flags)
{
    const bool existed = access(path, F_OK) == 0;
    const int fd = FILE_OPS_SYSTEM.open(path, flags);
    if (fd < 0) return fd;
    open_paths[fd] = {path, (flags & O_DIRECTORY) != 0};
    if ((flags & O_CREAT) && !existed) note(file_op::CREATE, path);
    if ((flags & O_TRUNC) && existed) note(file_op::TRUNCATE, path);
    return fd;
}

ssize_t recorded_write(int fd, const void *buf, size_t len)
{
    const off_t at = lseek(fd, 0, SEEK_CUR);
    const ssize_t n = FILE_OPS_SYSTEM.write(fd, buf, len);
    if (n > 0)
        note(file_op::WRITE, open_paths[fd].first, "", static_cast<uint64_t>(at),
             std::string(static_cast<const char *>(buf), static_cast<size_t>(n)));
    return n;
}

int recorded_fsync(int fd)
{
    const int rc = FILE_OPS_SYSTEM.fsync(fd);
    const auto &[path, folder] = open_paths[fd];
    if (rc == 0) note(folder ? file_op::FSYNC_FOLDER : file_op::FSYNC, path);
    return rc;
}

int recorded_ftruncate(int fd, off_t len)
{
    const int rc = FILE_OPS_SYSTEM.ftruncate(fd, len);
    if (rc == 0) note(file_op::TRUNCATE, open_paths[fd].first, "", static_cast<uint64_t>(len));
    return rc;
}

int recorded_rename(const char *from, const char *to)
{
    const int rc = FILE_OPS_SYSTEM.rename(from, to);
    if (rc == 0) note(file_op::RENAME, from, to);
    return rc;
}

const file_ops RECORDING_FILE_OPS = {
    .open = recorded_open,
    .write = recorded_write,
    .fsync = recorded_fsync,
    .ftruncate = recorded_ftruncate,
    .rename = recorded_rename,
};

/* ---- the explorer ---- */

std::string folder_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// An operation of the replayed prefix, with the file it acted on and whether a later fsync (of the
// file for data, of the folder for names) put it on the medium.
struct replayed {
    const file_op *op;
    size_t inode;
    bool durable = false;
};

struct replay {
    std::vector<std::string> contents; // each file's content on the medium before the first operation
    std::map<std::string, size_t> names;
    std::vector<replayed> data, renames;
};

replay replay_prefix(const files &before, const std::vector<file_op> &ops, size_t prefix)
{
    replay r;
    for (const auto &[path, content] : before) {
        r.names[path] = r.contents.size();
        r.contents.push_back(content);
    }
    std::map<std::string, size_t> names = r.names;
    for (size_t i = 0; i < prefix; i++) {
        const file_op &op = ops[i];
        switch (op.kind) {
        case file_op::CREATE:
            names[op.path] = r.contents.size();
            r.contents.push_back("");
            r.renames.push_back({&op, names[op.path]});
            break;
        case file_op::WRITE:
        case file_op::TRUNCATE:
            r.data.push_back({&op, names.at(op.path)});
            break;
        case file_op::FSYNC:
            for (replayed &d : r.data)
                if (d.inode == names.at(op.path)) d.durable = true;
            break;
        case file_op::RENAME:
            r.renames.push_back({&op, names.at(op.path)});
            names[op.to] = names.at(op.path);
            names.erase(op.path);
            break;
        case file_op::FSYNC_FOLDER:
            for (replayed &n : r.renames)
                if (folder_of(n.op->path) == op.path) n.durable = true;
            break;
        }
    }
    return r;
}

// How many ways an operation not on the medium may be left: for a write, any number of its bytes
// from none to all; for the rest, missing or there.
size_t ways(const replayed &d)
{
    if (d.durable) return 1;
    return d.op->kind == file_op::WRITE ? d.op->data.size() + 1 : 2;
}

// choice 0 is always "all of it there", so a durable operation takes choice 0.
files build_state(const replay &r, const std::vector<size_t> &choice)
{
    std::vector<std::string> contents = r.contents;
    size_t next = 0;
    for (const replayed &d : r.data) {
        const size_t c = choice[next++];
        std::string &content = contents[d.inode];
        const size_t offset = static_cast<size_t>(d.op->offset);
        if (d.op->kind == file_op::TRUNCATE) {
            if (c == 0) content.resize(offset, '\0');
            continue;
        }
        const size_t kept = d.op->data.size() - c;
        if (content.size() < offset + kept) content.resize(offset + kept, '\0');
        content.replace(offset, kept, d.op->data, 0, kept);
    }
    std::map<std::string, size_t> names = r.names;
    for (const replayed &n : r.renames) {
        if (choice[next++] != 0) continue;
        if (n.op->kind == file_op::CREATE) {
            names[n.op->path] = n.inode;
            continue;
        }
        names[n.op->to] = n.inode;
        auto from = names.find(n.op->path);
        if (from != names.end() && from->second == n.inode) names.erase(from);
    }
    files state;
    for (const auto &[path, inode] : names)
        state[path] = contents[inode];
    return state;
}

// Calls visit for each distinct state a cut after any prefix of ops may leave, with whether the
// cut came after all of them.
void explore(const files &before, const std::vector<file_op> &ops,
             const std::function<void(const files &state, bool after_all)> &visit)
{
    std::set<files> seen[2];
    for (size_t prefix = 0; prefix <= ops.size(); prefix++) {
        const replay r = replay_prefix(before, ops, prefix);
        std::vector<size_t> radix;
        for (const replayed &d : r.data)
            radix.push_back(ways(d));
        for (const replayed &n : r.renames)
            radix.push_back(n.durable ? 1 : 2);
        std::vector<size_t> choice(radix.size(), 0);
        const bool after_all = prefix == ops.size();
        for (;;) {
            files state = build_state(r, choice);
            if (seen[after_all].insert(state).second) visit(state, after_all);
            size_t i = 0;
            while (i < choice.size() && ++choice[i] == radix[i])
                choice[i++] = 0;
            if (i == choice.size()) break;
        }
    }
}

/* ---- the test ---- */

class RollbackCrashStates : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/rollback-crash.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        record_ = dir_ + "/upgrader_security_counter";
        temp_ = record_ + ".new";
    }
    void TearDown() override
    {
        file_ops_route = &FILE_OPS_SYSTEM;
        put({});
        rmdir(dir_.c_str());
    }
    // Makes the folder hold exactly these files.
    void put(const files &state) const
    {
        for (const std::string &path : {record_, temp_}) {
            auto file = state.find(path);
            if (file == state.end())
                unlink(path.c_str());
            else
                ASSERT_TRUE(file_put(path, file->second));
        }
    }
    std::string dir_, record_, temp_;
};

std::string describe(const files &state)
{
    std::string text;
    for (const auto &[path, content] : state)
        text += path.substr(path.rfind('/') + 1) + "=\"" + content + "\" ";
    return text;
}

TEST_F(RollbackCrashStates, ACutLeavesTheOldCounterOrTheNewNeverADamagedRecord)
{
    struct row {
        const char *name;
        std::vector<std::pair<bool, std::string>> before; // (the record, else the temporary), content
        uint64_t old_counter;                             // 0 with no record before
        uint64_t counter;
    };
    const row rows[] = {
        {"the first record", {}, 0, 5},
        {"a higher counter over 5", {{true, "5\n"}}, 5, 6},
        {"the longest counter over 5", {{true, "5\n"}}, 5, UINT64_MAX},
        {"a shorter counter over a longer one", {{true, "123456789\n"}}, 123456789, 123456790},
        {"a temporary file an earlier cut left", {{true, "5\n"}, {false, "9999999999"}}, 5, 7},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        files before;
        for (const auto &[is_record, content] : r.before)
            before[is_record ? record_ : temp_] = content;
        put(before);
        recording.clear();
        open_paths.clear();
        file_ops_route = &RECORDING_FILE_OPS;
        const int rc = rollback_counter_write(record_.c_str(), r.counter);
        file_ops_route = &FILE_OPS_SYSTEM;
        ASSERT_EQ(rc, 0);
        ASSERT_FALSE(recording.empty());

        size_t states = 0;
        explore(before, recording, [&](const files &state, bool after_all) {
            SCOPED_TRACE(describe(state) + (after_all ? "(after the write returned)" : ""));
            ++states;
            put(state);
            uint64_t read = 0;
            const int read_rc = rollback_counter_read(record_.c_str(), &read);
            ASSERT_GE(read_rc, 0) << "a damaged record";
            if (after_all) {
                EXPECT_EQ(read, r.counter);
            } else {
                EXPECT_TRUE(read == r.old_counter || read == r.counter) << read;
            }
            EXPECT_EQ(read_rc == ROLLBACK_COUNTER_NONE, read == 0);
        });
        printf("%s: %zu crash states\n", r.name, states);
    }
}

} // namespace
