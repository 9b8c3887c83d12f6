// The in-place rewrites under real power-loss rules: the file operations of config_write_int and
// save_file_write are recorded, every state a cut may leave is built from them, and each is named.
// A cut may leave the old file, the new one, the new one followed by the old one's last bytes (the
// shorter length not yet on the medium) or, where the length changes, a new start on an old rest;
// it must never leave the old content cut short or an empty file where the old one had content.
#include "tests/support/crashstates.h"
#include "tests/support/files.h"
#include "upgrader/fileops.h"
#include "upgrader/kv.h"
#include "upgrader/savefile.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>

namespace {

fs_recording recording;
std::map<int, std::string> open_paths; // descriptor -> the path it was opened with

void note(fs_op::kind_t kind, int fd, uint64_t offset = 0, std::string data = "")
{
    recording.add(fs_op{kind, open_paths[fd], offset, std::move(data)});
}

int recorded_open(const char *path, int flags)
{
    int fd = FILE_OPS_SYSTEM.open(path, flags);
    if (fd >= 0) open_paths[fd] = path;
    return fd;
}

ssize_t recorded_write(int fd, const void *buf, size_t len)
{
    off_t at = lseek(fd, 0, SEEK_CUR);
    ssize_t n = FILE_OPS_SYSTEM.write(fd, buf, len);
    if (n > 0)
        note(fs_op::WRITE, fd, static_cast<uint64_t>(at), std::string(static_cast<const char *>(buf), n));
    return n;
}

int recorded_fsync(int fd)
{
    int rc = FILE_OPS_SYSTEM.fsync(fd);
    if (rc == 0) note(fs_op::FSYNC, fd);
    return rc;
}

int recorded_ftruncate(int fd, off_t len)
{
    int rc = FILE_OPS_SYSTEM.ftruncate(fd, len);
    if (rc == 0) note(fs_op::TRUNCATE, fd, static_cast<uint64_t>(len));
    return rc;
}

const file_ops RECORDING_FILE_OPS = {
    .open = recorded_open,
    .write = recorded_write,
    .fsync = recorded_fsync,
    .ftruncate = recorded_ftruncate,
    .rename = ::rename, // the rewrites never rename
};

enum outcome { OLD, NEW, NEW_CUT_SHORT, NEW_WITH_OLD_TAIL, MIXED, OLD_CUT_SHORT, EMPTIED, OUTCOMES };
const char *const OUTCOME_NAMES[OUTCOMES] = {
    "old", "new", "new cut short", "new + old tail", "new start on old rest", "old cut short", "emptied"};

bool starts_with(const std::string &text, const std::string &start)
{
    return text.size() < start.size() ? false : text.compare(0, start.size(), start) == 0;
}

outcome judge(const std::string &was, const std::string &now, const std::string &state)
{
    if (state == was) return OLD;
    if (state == now) return NEW;
    if (state.empty()) return EMPTIED;
    if (state.size() < was.size() && starts_with(was, state)) return OLD_CUT_SHORT;
    if (state.size() < now.size() && starts_with(now, state)) return NEW_CUT_SHORT;
    if (state.size() > now.size() && state == now + was.substr(now.size())) return NEW_WITH_OLD_TAIL;
    return MIXED;
}

// A settings file of about 1.5 KiB with the key in its first lines, so a rewrite spans sectors.
std::string settings(const std::string &sync_value)
{
    std::string text = "[LANGUAGE]\nType=0\n[General]\nUpgradeSync=" + sync_value + "\n";
    for (int i = 0; i < 60; i++)
        text += "Option" + std::to_string(i) + "=value-" + std::to_string(i) + "\n";
    return text;
}

// A partition map of so many lines; base sets the addresses, so two maps differ from the first line.
std::string map_text(int lines, int base)
{
    std::string text = "[mtd]\n";
    for (int i = 0; i < lines; i++)
        text += "mtd" + std::to_string(i % 9) + "=0x" + std::to_string(base + i) + ",0x40000\n";
    return text;
}

struct rewrite_case {
    const char *name;
    std::string was, now;
    std::function<int(const char *path)> rewrite;
};

TEST(RewriteCrashStates, ACutNeverLeavesTheOldContentCutShortOrEmptied)
{
    auto sync_to = [](int value) {
        return [value](const char *path) { return config_write_int(path, "UpgradeSync", value); };
    };
    auto save = [](const std::string &content) {
        return [content](const char *path) { return save_file_write(path, content.data(), content.size()); };
    };
    const rewrite_case cases[] = {
        {"config_write_int, same length (the driver's 0 to 1)", settings("0"), settings("1"), sync_to(1)},
        {"config_write_int, shorter", settings("100"), settings("1"), sync_to(1)},
        {"config_write_int, longer", settings("5"), settings("123456"), sync_to(123456)},
        {"save_file_write over a longer file", map_text(40, 100000), map_text(9, 200000),
         save(map_text(9, 200000))},
        {"save_file_write over a shorter file", map_text(9, 100000), map_text(40, 200000),
         save(map_text(40, 200000))},
        {"save_file_write into the file touch made", "", map_text(40, 200000), save(map_text(40, 200000))},
    };
    for (const rewrite_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = temp_file("rewrite-crash.");
        ASSERT_FALSE(path.empty());
        ASSERT_TRUE(file_put(path, c.was));
        recording.clear();
        file_ops_route = &RECORDING_FILE_OPS;
        int rc = c.rewrite(path.c_str());
        file_ops_route = &FILE_OPS_SYSTEM;
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(file_text(path), c.now);
        size_t seen[OUTCOMES] = {};
        size_t explored = crash_states_explore({{path, c.was}}, recording.ops(), [&](const fs_files &state) {
            seen[judge(c.was, c.now, state.at(path))]++;
        });
        unlink(path.c_str());
        std::string report;
        for (int o = OLD; o < OUTCOMES; o++)
            if (seen[o]) report += std::string(", ") + OUTCOME_NAMES[o] + " " + std::to_string(seen[o]);
        printf("%s: %zu crash states%s\n", c.name, explored, report.c_str());
        EXPECT_EQ(seen[OLD_CUT_SHORT], 0u);
        EXPECT_EQ(seen[EMPTIED], 0u);
    }
}

} // namespace
