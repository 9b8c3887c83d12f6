// devsim: lays out a device root and runs programs inside it (tools/devsim/README.md).
#include "tools/devsim/device/device.h"
#include "tools/devsim/powercut/powercut.h"
#include "tools/devsim/preflight/preflight.h"
#include "tools/devsim/view/view.h"

#include "tools/common/tool_cli.h"

#include <cstdio>
#include <cstring>

struct devsim_command {
    const char *name;
    int (*run)(int argc, char **argv);
    const char *summary;
};

// One row per subcommand, each from the header of its room; a new one adds its row here. devsim run
// goes through the view's wrapper, which puts the view beside the run for --view.
static const devsim_command COMMANDS[] = {
    {"create", devsim_cmd_create, "create ROOT [options]           lay out a device root"},
    {"run", devsim_view_run_main, "run ROOT [options] -- CMD ARGS  run a command inside a root"},
    {"key", devsim_cmd_key, "key ROOT CODE...                press keys for the program reading the keypad"},
    {"shot", devsim_shot_main, "shot ROOT OUT.png               what the panel shows, as a PNG"},
    {"devinfo", devsim_devinfo_main, "devinfo ROOT get|set|hwver|dump  edit the store"},
    {"verify", devsim_verify_main, "verify ROOT PACKAGE             compare the flash with a package"},
    {"check", devsim_check_main, "check PACKAGE [device|--fleet F] would a device take the package"},
    {"view", devsim_view_main, "view ROOT [--port N]            the panel, keypad and logs in a browser"},
    {"powercut", devsim_powercut_main,
     "powercut PACKAGE [options]      cut the power at every flash request of an upgrade"},
};

static void usage(FILE *out)
{
    fprintf(out, "usage: devsim COMMAND ...\n");
    for (const devsim_command &c : COMMANDS)
        fprintf(out, "  devsim %s\n", c.summary);
    fprintf(
        out,
        "devsim COMMAND --help tells more.\n"
        "Exit status: the command's (each --help tells them); 2 without a command or with an unknown one.\n");
}

int main(int argc, char **argv)
{
    if (argc < 2 || tool_is_help(argv[1])) {
        usage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    if (tool_is_version(argv[1])) return tool_say_version("devsim");
    for (const devsim_command &c : COMMANDS) {
        if (strcmp(argv[1], c.name) == 0) return c.run(argc - 1, argv + 1);
    }
    if (argv[1][0] == '-')
        fprintf(stderr, "devsim: unknown option %s (devsim --help)\n", argv[1]);
    else
        fprintf(stderr, "devsim: no command %s (devsim --help)\n", argv[1]);
    usage(stderr);
    return 2;
}
