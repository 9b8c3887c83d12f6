// The special files saved from a package are rewritten in place (the file that touch made is opened
// and written, as the file-saving steps have it): their file operations are recorded, every
// state a cut may leave is built from them, and each is named. A cut may leave the old file, the new
// one, the new one followed by the old one's last bytes (the shorter length not yet on the medium) or
// a mix of the two; it must never leave the old content cut short or an empty file where the old one
// had content. (The key-value files are replaced whole instead, and judged strictly with the store.)
#include "tests/support/crashstates.h"
#include "tests/support/files.h"
#include "upgrader/savefile.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace {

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
    auto save = [](const std::string &content) {
        return [content](const char *path) { return save_file_write(path, content.data(), content.size()); };
    };
    const rewrite_case cases[] = {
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
        std::vector<fs_op> ops;
        {
            fs_recorder recorder;
            ASSERT_EQ(c.rewrite(path.c_str()), 0);
            ops = recorder.ops();
        }
        ASSERT_EQ(file_text(path), c.now);
        size_t seen[OUTCOMES] = {};
        size_t explored = crash_states_explore({{path, c.was}}, ops, [&](const fs_files &state) {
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
