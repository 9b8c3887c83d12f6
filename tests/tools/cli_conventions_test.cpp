// The command-line conventions every host tool keeps: --help, -h and --version answer on standard
// output with 0, and an unknown option or a missing value fails with the tool's bad-usage status
// and names the help to read. None of these calls gets as far as a device root.
#include "tests/support/files.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct ran {
    int status = -1; // the exit status, or 128 + the signal
    std::string out, err;
};

class ToolConventions : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The armhf run under qemu-arm cannot start the programs it built.
        if (getenv("UPGRADER_NO_BUILT_PROGRAMS")) GTEST_SKIP() << "cannot start the programs of this build";
        dir_ = temp_dir("toolcli");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override
    {
        if (!dir_.empty()) remove_tree(dir_);
    }

    // Runs TOOL with the words, with no standard input.
    ran run(const std::string &tool, std::vector<std::string> words) const
    {
        const std::string path = std::string(UPGRADER_BINARY_DIR) + "/tools/" + tool + "/" + tool;
        EXPECT_EQ(access(path.c_str(), X_OK), 0) << path;
        const std::string out = dir_ + "/out", err = dir_ + "/err";
        words.insert(words.begin(), path);
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            int in = open("/dev/null", O_RDONLY);
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(in, 0);
            dup2(o, 1);
            dup2(e, 2);
            execv(path.c_str(), argv.data());
            _exit(127);
        }
        ran r;
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = file_text(out);
        r.err = file_text(err);
        return r;
    }

    std::string dir_;
};

// One row per tool and command; an empty command is the tool itself.
struct command_row {
    const char *tool, *command;
    int bad_usage;
};
const command_row COMMANDS[] = {
    {"rompack", "", 2},       {"rompack", "build", 2}, {"rompack", "info", 2},     {"rompack", "verify", 2},
    {"rompack", "keygen", 2}, {"rompack", "sign", 2},  {"devsim", "", 2},          {"devsim", "create", 2},
    {"devsim", "run", 125},   {"devsim", "key", 2},    {"devsim", "shot", 2},      {"devsim", "devinfo", 2},
    {"devsim", "verify", 2},  {"devsim", "check", 2},  {"devsim", "view", 2},      {"devsim", "powercut", 2},
    {"mkfont", "", 2},        {"mkpicture", "", 2},    {"mkpicture", "to-raw", 2}, {"mkpicture", "to-png", 2},
    {"mkpicture", "draw", 2},
};

std::vector<std::string> words_of(const command_row &row, const char *last)
{
    std::vector<std::string> words;
    if (*row.command) words.push_back(row.command);
    words.push_back(last);
    return words;
}

std::string name_of(const command_row &row)
{
    return *row.command ? std::string(row.tool) + " " + row.command : row.tool;
}

bool has_usage_line(const std::string &text, const std::string &name)
{
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        if (line.rfind("usage: ", 0) == 0 && (line + " ").find(" " + name + " ") != std::string::npos)
            return true;
        at = end + 1;
    }
    return false;
}

bool mentions_exit_statuses(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text.find("exit status:") != std::string::npos;
}

TEST_F(ToolConventions, HelpIsTheUsageOnStandardOutputWithItsExitStatuses)
{
    for (const command_row &row : COMMANDS) {
        const std::string name = name_of(row);
        SCOPED_TRACE(name);
        const ran help = run(row.tool, words_of(row, "--help"));
        EXPECT_EQ(help.status, 0) << help.err;
        EXPECT_TRUE(has_usage_line(help.out, name)) << help.out;
        EXPECT_TRUE(mentions_exit_statuses(help.out)) << help.out;
        EXPECT_EQ(help.err, "");
        const ran h = run(row.tool, words_of(row, "-h"));
        EXPECT_EQ(h.status, 0) << h.err;
        EXPECT_EQ(h.out, help.out);
    }
}

TEST_F(ToolConventions, VersionIsTheToolAndTheBuildsVersion)
{
    const std::string version = UPGRADER_PROJECT_VERSION;
    for (const command_row &row : COMMANDS) {
        SCOPED_TRACE(name_of(row));
        const ran r = run(row.tool, words_of(row, "--version"));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string(row.tool) + " " + version + "\n");
    }
}

TEST_F(ToolConventions, AnUnknownOptionIsBadUsageAndNamesTheHelp)
{
    for (const command_row &row : COMMANDS) {
        const std::string name = name_of(row);
        SCOPED_TRACE(name);
        const ran r = run(row.tool, words_of(row, "--no-such-option"));
        EXPECT_EQ(r.status, row.bad_usage) << r.err;
        EXPECT_NE(r.err.find(name + ": unknown option"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("(" + name + " --help)"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(ToolConventions, AMissingValueIsBadUsageAndNamesTheHelp)
{
    struct row {
        const char *tool;
        std::vector<std::string> words;
        const char *message; // the whole first line
        int bad_usage;
    };
    const row rows[] = {
        {"rompack",
         {"build", "-o"},
         "rompack build: unknown option or missing value: -o (rompack build --help)",
         2},
        {"rompack",
         {"build", "-o", "p.pkg", "--rom-type"},
         "rompack build: unknown option or missing value: --rom-type (rompack build --help)",
         2},
        {"rompack",
         {"info", "p.pkg", "--pubkey"},
         "rompack info: unknown option or missing value: --pubkey (rompack info --help)",
         2},
        {"rompack",
         {"sign", "p.pkg", "--key"},
         "rompack sign: unknown option or missing value: --key (rompack sign --help)",
         2},
        {"devsim",
         {"check", "p.pkg", "--jobs"},
         "devsim check: --jobs needs a value (devsim check --help)",
         2},
        {"devsim",
         {"run", "root", "--timeout"},
         "devsim run: --timeout needs a value (devsim run --help)",
         125},
        {"mkfont", {"-s"}, "mkfont: unknown option or missing value: -s (mkfont --help)", 2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.message);
        const ran got = run(r.tool, r.words);
        EXPECT_EQ(got.status, r.bad_usage) << got.err;
        EXPECT_EQ(got.err.substr(0, got.err.find('\n')), r.message);
    }
}

} // namespace
