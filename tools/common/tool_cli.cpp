// The answers every host tool gives to --help, --version and an option it does not know.
#include "tools/common/tool_cli.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>

bool tool_is_help(const char *arg)
{
    return strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0;
}

bool tool_is_version(const char *arg)
{
    return strcmp(arg, "--version") == 0;
}

int tool_say_version(const char *name)
{
    const size_t tool_len = strcspn(name, " ");
    printf("%.*s %s\n", static_cast<int>(tool_len), name, TOOL_VERSION);
    return 0;
}

int tool_answer_help_or_version(const char *name, const char *usage, int argc, char **argv)
{
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        if (tool_is_help(argv[i])) {
            fputs(usage, stdout);
            return 0;
        }
        if (tool_is_version(argv[i])) return tool_say_version(name);
    }
    return -1;
}

int tool_say_unknown_option(const char *name, const char *arg, int status)
{
    fprintf(stderr, "%s: unknown option or missing value: %s (%s --help)\n", name, arg, name);
    return status;
}

const char *tool_getopt_refused(char **argv, const char *optstring, char buf[3])
{
    // Inside a cluster (-xo) getopt has not moved past the word yet, so only the letter is sure.
    if (optopt > 0 && optopt < 128 && !strchr(optstring, optopt)) {
        buf[0] = '-';
        buf[1] = static_cast<char>(optopt);
        buf[2] = '\0';
        return buf;
    }
    return argv[optind - 1];
}
