// The table-driven option parser.
#include "tools/devsim/cli/cli.h"

#include "tools/common/tool_cli.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

cli_option cli_flag(const char *name, bool *out, bool value)
{
    return {name, false, [out, value](const char *, std::string *) {
                *out = value;
                return true;
            }};
}

cli_option cli_text(const char *name, std::string *out)
{
    return cli_value(name, [out](const char *value, std::string *) {
        *out = value;
        return true;
    });
}

cli_option cli_text(const char *name, const char **out)
{
    return cli_value(name, [out](const char *value, std::string *) {
        *out = value;
        return true;
    });
}

// Decimal, or hexadecimal after 0x.
static bool parse_integer(const char *text, long long *out)
{
    bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char *digits = hex ? text + 2 : text;
    if (*digits == '\0' || *digits == ' ' || *digits == '+' || (hex && *digits == '-')) return false;
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(digits, &end, hex ? 16 : 10);
    if (errno || *end != '\0') return false;
    *out = v;
    return true;
}

cli_option cli_integer(const char *name, cli_range range, long long *out)
{
    return cli_value(name, [name = std::string(name), range, out](const char *value, std::string *why) {
        long long n = 0;
        if (!parse_integer(value, &n) || n < range.min || n > range.max) {
            std::string limits = range.max == INT64_MAX
                                     ? "of at least " + std::to_string(range.min)
                                     : "from " + std::to_string(range.min) + " to " + std::to_string(range.max);
            *why = name + " wants a number " + limits + ", not '" + value + "'";
            return false;
        }
        *out = n;
        return true;
    });
}

cli_option cli_seconds(const char *name, double *out)
{
    return cli_value(name, [name = std::string(name), out](const char *value, std::string *why) {
        char *end = nullptr;
        double v = strtod(value, &end);
        if (end == value || *end != '\0' || !(v >= 0)) {
            *why = name + " wants a number of 0 or more, not '" + value + "'";
            return false;
        }
        *out = v;
        return true;
    });
}

cli_option cli_value(const char *name, std::function<bool(const char *, std::string *)> take)
{
    return {name, true, std::move(take)};
}

int cli_take(const std::vector<cli_option> &rows, int argc, char **argv, int *i, std::string *why)
{
    const char *arg = argv[*i];
    const char *eq = strchr(arg, '=');
    size_t len = eq ? static_cast<size_t>(eq - arg) : strlen(arg);
    for (const cli_option &row : rows) {
        if (row.name.size() != len || row.name.compare(0, len, arg, len) != 0) continue;
        const char *value = nullptr;
        if (!row.takes_value) {
            if (eq) {
                *why = row.name + " takes no value";
                return -1;
            }
        } else if (eq) {
            value = eq + 1;
        } else if (*i + 1 < argc) {
            value = argv[*i + 1];
        } else {
            *why = row.name + " needs a value";
            return -1;
        }
        std::string reason;
        if (!row.take(value, &reason)) {
            *why = reason.empty() ? "bad value for " + row.name + ": '" + value + "'" : reason;
            return -1;
        }
        if (row.takes_value && !eq) ++*i;
        return 1;
    }
    return 0;
}

cli_result cli_parse(const cli_command &cmd, int argc, char **argv, cli_words *out, std::string *error)
{
    *out = cli_words{};
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        bool words_only = cmd.options_end_at_first_word && !out->positional.empty();
        if (words_only || arg[0] != '-' || arg[1] == '\0') {
            out->positional.push_back(arg);
            continue;
        }
        if (strcmp(arg, "--") == 0) {
            out->dashes = true;
            out->after_dashes.assign(argv + i + 1, argv + argc);
            break;
        }
        if (tool_is_help(arg)) return cli_result::help;
        if (tool_is_version(arg)) return cli_result::version;
        std::string why;
        int rc = cli_take(cmd.options, argc, argv, &i, &why);
        if (rc == 1) continue;
        // Only an option that wants a value refuses its last word without "=": the value is missing.
        const bool missing_value = rc < 0 && !strchr(arg, '=') && i + 1 >= argc;
        const std::string help = " (" + cmd.name + " --help)\n";
        if (rc == 0)
            *error = cmd.name + ": unknown option " + arg + help + cmd.usage;
        else if (missing_value)
            *error = cmd.name + ": " + why + help;
        else
            *error = cmd.name + ": " + why + "\n";
        return cli_result::bad;
    }
    return cli_result::ok;
}

int cli_parse_or_say(const cli_command &cmd, int argc, char **argv, cli_words *out, int bad_status)
{
    std::string error;
    switch (cli_parse(cmd, argc, argv, out, &error)) {
    case cli_result::ok:
        return -1;
    case cli_result::help:
        fputs(cmd.usage.c_str(), stdout);
        return 0;
    case cli_result::version:
        return tool_say_version(cmd.name.c_str());
    case cli_result::bad:
        break;
    }
    fputs(error.c_str(), stderr);
    return bad_status;
}

int cli_say_bad(const cli_command &cmd, const std::string &why, int bad_status, bool with_usage)
{
    if (!why.empty()) fprintf(stderr, "%s: %s\n", cmd.name.c_str(), why.c_str());
    if (with_usage) fputs(cmd.usage.c_str(), stderr);
    return bad_status;
}
