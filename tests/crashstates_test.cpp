// The crash-state explorer on small recordings whose states are worked out by hand.
#include "tests/support/crashstates.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// A state as "path=content path=content", contents shortened to runs like "n*512".
std::string describe(const fs_files &state)
{
    std::string text;
    for (const auto &[path, content] : state) {
        text += text.empty() ? "" : " ";
        text += path + "=";
        // Each pass emits one run of equal bytes and jumps to its end, so 512 'n' then 88 'o'
        // gives "n*512 o*88"; an empty file skips the loop and stays "path=".
        for (size_t at = 0; at < content.size();) {
            size_t next = content.find_first_not_of(content[at], at);
            // The last run has no differing byte after it, so it ends at the content's end.
            if (next == std::string::npos) next = content.size();
            text += (at ? " " : "") + std::string(1, content[at]) + "*" + std::to_string(next - at);
            at = next;
        }
    }
    return text;
}

// For TRUNCATE the offset carries the new length: 1 leaves "n*1" of "nn".
fs_op op(fs_op::kind_t kind, const std::string &path, uint64_t offset = 0, std::string data = "")
{
    return fs_op{kind, path, offset, std::move(data)};
}

TEST(CrashStates, EachOperationNotOnTheMediumIsThereMissingOrCut)
{
    // Longer than two 512-byte sectors and than the 600-byte old file: a cut at 512 leaves 88 old
    // bytes behind, one at 1024 leaves none.
    const std::string block(1100, 'n');
    struct row {
        const char *name;
        std::vector<fs_op> ops;
        std::set<std::string> states;
    };
    // Each set covers a cut at any point of the sequence, so the untouched "/d/f=o*600" belongs to
    // every row, even where a later sync succeeds.
    const row rows[] = {
        {"a write not synced: there, missing, or cut at 512 and 1024",
         {op(fs_op::WRITE, "/d/f", 0, block)},
         {"/d/f=o*600", "/d/f=n*1100", "/d/f=n*512 o*88", "/d/f=n*1024"}},
        {"a write from offset 500: its first boundary is 512",
         {op(fs_op::WRITE, "/d/f", 500, std::string(20, 'n'))},
         {"/d/f=o*600", "/d/f=o*500 n*20 o*80", "/d/f=o*500 n*12 o*88"}},
        {"synced, then a truncation not synced",
         {op(fs_op::WRITE, "/d/f", 0, "nn"), op(fs_op::FSYNC, "/d/f"), op(fs_op::TRUNCATE, "/d/f", 1)},
         {"/d/f=o*600", "/d/f=n*2 o*598", "/d/f=n*1"}},
        {"a new file synced but not its folder may have no name",
         {op(fs_op::CREATE, "/d/g"), op(fs_op::WRITE, "/d/g", 0, "g"), op(fs_op::FSYNC, "/d/g")},
         {"/d/f=o*600", "/d/f=o*600 /d/g=", "/d/f=o*600 /d/g=g*1"}},
        {"after the folder's sync the name stays; a removal not synced may be undone",
         {op(fs_op::CREATE, "/d/g"), op(fs_op::FSYNC_FOLDER, "/d"), op(fs_op::UNLINK, "/d/f")},
         {"/d/f=o*600", "/d/f=o*600 /d/g=", "/d/g="}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::set<std::string> seen;
        size_t count = crash_states_explore({{"/d/f", std::string(600, 'o')}}, r.ops,
                                            [&](const fs_files &state) { seen.insert(describe(state)); });
        EXPECT_EQ(seen, r.states);
        // The set folds repeated states together, so the returned count is compared separately.
        EXPECT_EQ(count, r.states.size());
    }
}

} // namespace
