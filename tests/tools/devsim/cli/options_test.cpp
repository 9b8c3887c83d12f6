// The option parser every devsim command declares its options to.
#include "tools/devsim/cli/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct parsed {
    cli_result result;
    std::string error;
    cli_words words;
    bool json = false;
    std::string html;
    long long jobs = 0;
    long long small = 0;
};

// A command with a flag, a text, a limited number and a name that starts another's (--jobs-max).
parsed parse(std::vector<std::string> args, bool end_at_first_word = false)
{
    parsed p;
    cli_command cmd{"devsim test",
                    "usage: devsim test WORD [options]\n",
                    {cli_flag("--json", &p.json), cli_text("--html", &p.html), cli_integer("--jobs", CLI_JOBS, &p.jobs),
                     cli_integer("--jobs-max", {0, 9}, &p.small)},
                    end_at_first_word};
    args.insert(args.begin(), "test");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    p.result = cli_parse(cmd, static_cast<int>(argv.size()), argv.data(), &p.words, &p.error);
    return p;
}

TEST(DevsimOptions, BothSpellingsAndEveryPlaceOfAWord)
{
    const std::vector<std::string> spellings[] = {
        {"--jobs", "7", "--html", "a=b.html", "w", "--json"},
        {"--jobs=7", "--html=a=b.html", "w", "--json"},
        {"w", "--jobs=7", "--json", "--html", "a=b.html"},
    };
    for (const auto &args : spellings) {
        SCOPED_TRACE(args[0]);
        parsed p = parse(args);
        ASSERT_EQ(p.result, cli_result::ok) << p.error;
        EXPECT_EQ(p.jobs, 7);
        EXPECT_EQ(p.html, "a=b.html") << "the value is everything after the first =";
        EXPECT_TRUE(p.json);
        EXPECT_EQ(p.words.positional, std::vector<std::string>{"w"});
    }
    parsed hex = parse({"--jobs", "0x10", "--jobs-max=3"});
    ASSERT_EQ(hex.result, cli_result::ok) << hex.error;
    EXPECT_EQ(hex.jobs, 16);
    EXPECT_EQ(hex.small, 3) << "--jobs-max is not --jobs";
}

TEST(DevsimOptions, RefusesWithTheReason)
{
    struct row {
        std::vector<std::string> args;
        std::string error; // the whole message
    };
    const row rows[] = {
        {{"w", "--html"}, "devsim test: --html needs a value (devsim test --help)\n"},
        {{"--jobs"}, "devsim test: --jobs needs a value (devsim test --help)\n"},
        {{"--jobs", "0"}, "devsim test: --jobs wants a number from 1 to 1024, not '0'\n"},
        {{"--jobs=1025"}, "devsim test: --jobs wants a number from 1 to 1024, not '1025'\n"},
        {{"--jobs", "7x"}, "devsim test: --jobs wants a number from 1 to 1024, not '7x'\n"},
        {{"--jobs="}, "devsim test: --jobs wants a number from 1 to 1024, not ''\n"},
        {{"--json=1"}, "devsim test: --json takes no value\n"},
        {{"--jsonx"},
         "devsim test: unknown option --jsonx (devsim test --help)\nusage: devsim test WORD [options]\n"},
        {{"w", "-x"},
         "devsim test: unknown option -x (devsim test --help)\nusage: devsim test WORD [options]\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.args[0]);
        parsed p = parse(r.args);
        EXPECT_EQ(p.result, cli_result::bad);
        EXPECT_EQ(p.error, r.error);
    }
    EXPECT_EQ(parse({"--jobs", "1024"}).jobs, 1024) << "the limit itself is taken";
}

TEST(DevsimOptions, HelpDashesAndWordsOfTheCommandsOwn)
{
    EXPECT_EQ(parse({"w", "--help"}).result, cli_result::help);
    EXPECT_EQ(parse({"-h"}).result, cli_result::help);
    EXPECT_EQ(parse({"w", "--version"}).result, cli_result::version);
    parsed value = parse({"--html", "--version"});
    EXPECT_EQ(value.result, cli_result::ok) << "there it is the value of --html";
    EXPECT_EQ(value.html, "--version");

    parsed run = parse({"root", "--json", "--", "cmd", "--jobs", "0"});
    ASSERT_EQ(run.result, cli_result::ok) << run.error;
    EXPECT_TRUE(run.words.dashes);
    EXPECT_EQ(run.words.after_dashes, (std::vector<std::string>{"cmd", "--jobs", "0"}));
    EXPECT_EQ(run.jobs, 0) << "nothing after -- is an option";

    // A command whose words after the first are all its own (devinfo ROOT set NAME -1).
    parsed own = parse({"--json", "root", "set", "NAME", "-1", "--jobs"}, true);
    ASSERT_EQ(own.result, cli_result::ok) << own.error;
    EXPECT_TRUE(own.json);
    EXPECT_EQ(own.words.positional, (std::vector<std::string>{"root", "set", "NAME", "-1", "--jobs"}));
    EXPECT_EQ(parse({"root", "-1"}).result, cli_result::bad) << "elsewhere it is an option";
}

} // namespace
