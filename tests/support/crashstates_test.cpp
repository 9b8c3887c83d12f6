// The crash-state explorer on small recordings whose states are worked out by hand.
#include "tests/support/crashstates.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// A state as "path=content path=content", contents shortened to runs like "n*512", zero bytes as "0".
std::string describe(const fs_files &state)
{
    std::string text;
    for (const auto &[path, content] : state) {
        text += text.empty() ? "" : " ";
        text += path + "=";
        for (size_t at = 0; at < content.size();) {
            // Finds the end of the run of equal bytes that starts at at; npos means the run goes
            // on to the end. "nn" and 598 times "o" become "n*2 o*598", and an empty file shows as
            // its path and "=" only.
            size_t next = content.find_first_not_of(content[at], at);
            if (next == std::string::npos) next = content.size();
            char shown = content[at] == '\0' ? '0' : content[at];
            text += (at ? " " : "") + std::string(1, shown) + "*" + std::to_string(next - at);
            at = next;
        }
    }
    return text;
}

fs_op op(fs_op::kind_t kind, const std::string &path, uint64_t offset = 0, std::string data = "",
         std::string to = "")
{
    return fs_op{kind, path, offset, std::move(data), std::move(to)};
}

// Starts from one file of 600 bytes: a full sector and 88 bytes of a second. count is what the
// explorer returned, while seen merges equal descriptions.
std::set<std::string> explore(const std::vector<fs_op> &ops, size_t *count)
{
    std::set<std::string> seen;
    *count = crash_states_explore({{"/d/f", std::string(600, 'o')}}, ops,
                                  [&](const fs_files &state) { seen.insert(describe(state)); });
    return seen;
}

TEST(CrashStates, EachOperationNotOnTheMediumIsThereMissingOrInPart)
{
    struct row {
        const char *name;
        std::vector<fs_op> ops;
        std::set<std::string> states;
    };
    // The states are those after any prefix, so the untouched file is in each row. In the first
    // row two sectors give 4 subsets, times two lengths, 8 states. In the fourth, the cut before
    // the fsync can leave the new file nameless, empty, one zero byte long or whole.
    const row rows[] = {
        {"a write past the end: any subset of its sectors, with the old length or the new",
         {op(fs_op::WRITE, "/d/f", 0, std::string(1024, 'n'))},
         {"/d/f=o*600", "/d/f=n*512 o*88", "/d/f=o*512 n*88", "/d/f=n*600", // the old length
          "/d/f=o*600 0*424", "/d/f=n*512 o*88 0*424", "/d/f=o*512 n*512", "/d/f=n*1024"}},
        {"a write inside the file, from offset 500: its sectors end at 512 and 520",
         {op(fs_op::WRITE, "/d/f", 500, std::string(20, 'n'))},
         {"/d/f=o*600", "/d/f=o*500 n*20 o*80", "/d/f=o*500 n*12 o*88", "/d/f=o*512 n*8 o*80"}},
        {"synced, then a truncation not synced",
         {op(fs_op::WRITE, "/d/f", 0, "nn"), op(fs_op::FSYNC, "/d/f"), op(fs_op::TRUNCATE, "/d/f", 1)},
         {"/d/f=o*600", "/d/f=n*2 o*598", "/d/f=n*1"}},
        {"a new file synced but not its folder may have no name",
         {op(fs_op::CREATE, "/d/g"), op(fs_op::WRITE, "/d/g", 0, "g"), op(fs_op::FSYNC, "/d/g")},
         {"/d/f=o*600", "/d/f=o*600 /d/g=", "/d/f=o*600 /d/g=0*1", "/d/f=o*600 /d/g=g*1"}},
        {"after the folder's sync the name stays; a removal not synced may be undone",
         {op(fs_op::CREATE, "/d/g"), op(fs_op::FSYNC_FOLDER, "/d"), op(fs_op::UNLINK, "/d/f")},
         {"/d/f=o*600", "/d/f=o*600 /d/g=", "/d/g="}},
        {"a file renamed over another: the old one or the new, never a mix, once the new is synced",
         {op(fs_op::CREATE, "/d/t"), op(fs_op::WRITE, "/d/t", 0, "nn"), op(fs_op::FSYNC, "/d/t"),
          op(fs_op::RENAME, "/d/t", 0, "", "/d/f"), op(fs_op::FSYNC_FOLDER, "/d")},
         {"/d/f=o*600", "/d/f=o*600 /d/t=", "/d/f=o*600 /d/t=0*2", "/d/f=o*600 /d/t=n*2", "/d/f=n*2"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        size_t count = 0;
        EXPECT_EQ(explore(r.ops, &count), r.states);
        // The set alone would hide a state visited twice; an equal count shows that each was
        // visited once.
        EXPECT_EQ(count, r.states.size());
    }
}

// Past six sectors not every subset is tried, but a lost sector in the middle, and one kept alone,
// still are.
TEST(CrashStates, ALongWriteLosesOrKeepsAnySingleSector)
{
    // The 4096 bytes are 8 sectors, the fourth being bytes 1536 to 2047. Past byte 600 the old
    // file had nothing, so a lost sector there reads as zeros.
    size_t count = 0;
    std::set<std::string> seen = explore({op(fs_op::WRITE, "/d/f", 0, std::string(4096, 'n'))}, &count);
    EXPECT_TRUE(seen.count("/d/f=n*1536 0*512 n*2048")) << "only the fourth sector lost";
    EXPECT_TRUE(seen.count("/d/f=o*600 0*936 n*512 0*2048")) << "only the fourth sector there";
    // All subsets with both lengths would be 2 * 256. The explorer finds 32 states: 28 sector sets
    // with the new length, and 4 with the old one, where only the first two sectors can be seen.
    EXPECT_LT(count, 2u * 256u);
}

// Once the operations have returned, only what no fsync covers may still be lost: a rename whose folder
// was not synced may be undone, one whose folder was may not.
TEST(CrashStates, AfterTheLastOperationOnlyWhatNoSyncCoversMayBeLost)
{
    // The new file's data is synced before the rename, so neither row may show it empty or with
    // zeros; only the names are open.
    const std::vector<fs_op> replace = {op(fs_op::CREATE, "/d/t"), op(fs_op::WRITE, "/d/t", 0, "nn"),
                                        op(fs_op::FSYNC, "/d/t"), op(fs_op::RENAME, "/d/t", 0, "", "/d/f")};
    struct row {
        const char *name;
        std::vector<fs_op> ops;
        std::set<std::string> states;
    };
    std::vector<fs_op> synced = replace;
    synced.push_back(op(fs_op::FSYNC_FOLDER, "/d"));
    // Without the folder's sync the creation and the rename are each there or missing. That makes
    // four combinations but three states, since a kept rename gives the new /d/f with or without
    // the creation. The sync settles both and leaves one state.
    const row rows[] = {
        {"the folder not synced", replace, {"/d/f=o*600", "/d/f=o*600 /d/t=n*2", "/d/f=n*2"}},
        {"the folder synced", synced, {"/d/f=n*2"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::set<std::string> seen;
        size_t count =
            crash_states_explore_returned({{"/d/f", std::string(600, 'o')}}, r.ops,
                                          [&](const fs_files &state) { seen.insert(describe(state)); });
        EXPECT_EQ(seen, r.states);
        EXPECT_EQ(count, r.states.size());
    }
}

} // namespace
