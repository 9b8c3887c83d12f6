#pragma once
// The option parser of every devsim command. A command declares its options as rows (the name,
// whether it takes a value, what it accepts); "--name VALUE" and "--name=VALUE" are the same
// everywhere, and each command has one usage text, printed for --help and after an unknown option.
// --version answers "devsim VERSION" in every command.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The limits the commands share, in one place.
struct cli_range {
    long long min, max;
};
inline constexpr cli_range CLI_JOBS{1, 1024};   // workers at once (check --fleet, powercut)
inline constexpr cli_range CLI_PORT{0, 65535};  // 0: a free port
inline constexpr cli_range CLI_STATUS{0, 255};  // an exit status
inline constexpr cli_range CLI_COUNT{1, INT64_MAX}; // a request number or a step

struct cli_option {
    std::string name; // "--jobs"
    bool takes_value = false;
    // Takes the value (null for a flag). Returns false with the reason in *why, a whole message
    // ("--jobs wants ..."); left empty, the parser names the option and the value.
    std::function<bool(const char *value, std::string *why)> take;
};

cli_option cli_flag(const char *name, bool *out, bool value = true);
cli_option cli_text(const char *name, std::string *out);
cli_option cli_text(const char *name, const char **out);
cli_option cli_integer(const char *name, cli_range range, long long *out);
// A number of seconds or a factor: 0 or more.
cli_option cli_seconds(const char *name, double *out);
// An option with a value of its own kind; take says why it refuses one.
cli_option cli_value(const char *name, std::function<bool(const char *value, std::string *why)> take);

// An integer option into a field of another width; the range keeps it in that width.
template <typename T> cli_option cli_integer(const char *name, cli_range range, T *out)
{
    return cli_value(name, [name = std::string(name), range, out](const char *value, std::string *why) {
        long long n = 0;
        cli_option row = cli_integer(name.c_str(), range, &n);
        if (!row.take(value, why)) return false;
        *out = static_cast<T>(n);
        return true;
    });
}

struct cli_command {
    std::string name;  // "devsim check": the head of every message
    std::string usage; // the whole usage text, ending in a line end
    std::vector<cli_option> options;
    // Every word after the first that is not an option is a word of the command's own, even one
    // that starts with '-' (devsim devinfo ROOT set NAME -1).
    bool options_end_at_first_word = false;
};

struct cli_words {
    std::vector<std::string> positional; // the words that are no option, before "--"
    std::vector<std::string> after_dashes; // the words after "--"
    bool dashes = false;                   // "--" was there
};

enum class cli_result { ok, help, version, bad };

// Parses argv[1..argc): argv[0] is the command's own name. "--help" and "-h" ask for the usage,
// "--version" for the version. On bad, *error holds the message, ending in a line end; an unknown
// option or a missing value names "NAME --help", and the usage follows an unknown option.
cli_result cli_parse(const cli_command &cmd, int argc, char **argv, cli_words *out, std::string *error);

// cli_parse, and says it: the usage or the version on standard output, the error on standard error.
// Returns -1 when the command goes on, 0 after the usage or the version, bad_status after a bad word.
int cli_parse_or_say(const cli_command &cmd, int argc, char **argv, cli_words *out, int bad_status);

// One option at argv[*i] among rows, for a caller with a loop of its own. Returns 1 and moves *i
// onto the option's last word when it was taken, 0 when argv[*i] is none of them, -1 with the
// reason in *why.
int cli_take(const std::vector<cli_option> &rows, int argc, char **argv, int *i, std::string *why);

// The usage followed by a line that names an error, for a command's own checks of its words.
int cli_say_bad(const cli_command &cmd, const std::string &why, int bad_status, bool with_usage);
