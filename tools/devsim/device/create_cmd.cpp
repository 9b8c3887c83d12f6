// devsim create: its option table (shared with the commands that lay out a root of their own) around
// devsim_create.
#include "tools/devsim/cli/cli.h"
#include "tools/devsim/device/device.h"
#include "tools/devsim/sandbox/sandbox.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

// Turns a command line into a devsim_create_options and hands it to devsim_create. The rows from
// devsim_create_option_rows hold pointers into that struct, so parsing writes the settings
// straight into it and the struct must outlive the rows. Options about one flash device go through
// mtd_option, which splits the word with parse_mtd_arg and applies a small setter to that device's
// entry. --list-profiles is added by the command itself, so other users of the rows do not get it.
static const char CREATE_USAGE[] =
    "usage: devsim create ROOT [options]\n"
    "  --profile NAME          partition sizes (--list-profiles shows them); default: default\n"
    "  --rom-version V         installed RomVersion in /app/version.conf\n"
    "  --language N            [LANGUAGE] Type in /config/Phone/General/Setting.conf\n"
    "  --killapps-status N     exit status of /app/scripts/killapps.sh\n"
    "  --upgrader PATH         the binary installed as /basic/bin/upgrader (default: the one\n"
    "                          installed with devsim, else this build's)\n"
    "  --no-upgrader           install none\n"
    "  --resources DIR         copied into /app/resources (default: those installed with devsim,\n"
    "                          else this build's)\n"
    "  --bad-blocks mtdN=LIST  block indexes whose erase and write fail, e.g. mtd7=3,5\n"
    "  --erase-fail mtdN=LIST  block indexes whose erase fails\n"
    "  --write-fail mtdN=LIST  block indexes whose write fails\n"
    "  --unlock-fail mtdN      MEMUNLOCK fails\n"
    "  --repair-probe mtdN     the repair probe answers 0 (the kernel can repair)\n"
    "  --keep-frames           keep every refreshed frame under /var/log/devsim/frames\n"
    "Exit status: 0 laid out, 1 it could not be, 2 bad usage.\n";

// "mtd7=3,5" or "mtd7": the device index, and the list after "=" when there is one.
static int parse_mtd_arg(const char *text, const char **list)
{
    // Once "mtd" matches, text[3] is at worst the closing NUL, which the range test refuses, so
    // nothing is read past the end. The result is 0 to 8.
    if (strncmp(text, "mtd", 3) != 0 || text[3] < '0' || text[3] > '8') return -1;
    if (text[4] == '\0') {
        *list = "";
        return text[3] - '0';
    }
    // The index is a single digit: in mtd12 the '2' stands where '=' must be, and the word is
    // refused.
    if (text[4] != '=') return -1;
    // Only the characters are checked here, no number is made of them. With mtd7=3,5 the result is
    // 7 and the list is "3,5", a pointer into text that is valid as long as text is.
    for (const char *p = text + 5; *p; ++p) {
        if (!(*p == ',' || (*p >= '0' && *p <= '9'))) return -1;
    }
    *list = text + 5;
    return text[3] - '0';
}

// --bad-blocks and its kind: mtdN=LIST into the field of that device, or mtdN for a switch.
static cli_option mtd_option(const char *name, devsim_create_options *opts,
                             std::function<void(devsim_mtd_settings *, const char *list)> set)
{
    // The row runs this during parsing, after mtd_option has returned, so the name is copied into
    // a string of its own; opts is kept as a pointer.
    return cli_value(name, [name = std::string(name), opts, set](const char *value, std::string *why) {
        const char *list = nullptr;
        int id = parse_mtd_arg(value, &list);
        if (id < 0) {
            *why = name + " wants mtdN or mtdN=LIST, not " + value;
            return false;
        }
        set(&opts->mtd[id], list);
        return true;
    });
}

std::vector<cli_option> devsim_create_option_rows(devsim_create_options *opts)
{
    using mtd = devsim_mtd_settings;
    // The list setters assign, so a second --bad-blocks for mtd7 replaces the first, while one for
    // mtd3 goes to another entry.
    return {
        cli_text("--profile", &opts->profile),
        cli_text("--rom-version", &opts->rom_version),
        cli_integer("--language", {0, 1000}, &opts->language),
        cli_integer("--killapps-status", CLI_STATUS, &opts->killapps_status),
        cli_text("--upgrader", &opts->upgrader),
        cli_flag("--no-upgrader", &opts->install_upgrader, false),
        cli_text("--resources", &opts->resources),
        mtd_option("--bad-blocks", opts, [](mtd *s, const char *list) { s->bad_blocks = list; }),
        mtd_option("--erase-fail", opts, [](mtd *s, const char *list) { s->erase_fail = list; }),
        mtd_option("--write-fail", opts, [](mtd *s, const char *list) { s->write_fail = list; }),
        mtd_option("--unlock-fail", opts, [](mtd *s, const char *) { s->unlock_fail = true; }),
        mtd_option("--repair-probe", opts, [](mtd *s, const char *) { s->repair_probe = true; }),
        cli_flag("--keep-frames", &opts->keep_frames),
    };
}

int devsim_cmd_create(int argc, char **argv)
{
    devsim_create_options opts;
    bool list_profiles = false;
    cli_command cmd{"devsim create", CREATE_USAGE, devsim_create_option_rows(&opts)};
    cmd.options.push_back(cli_flag("--list-profiles", &list_profiles));
    cli_words words;
    int rc = cli_parse_or_say(cmd, argc, argv, &words, 2);
    // Zero or more is an exit status that ends the command here; a negative value means the words
    // were taken and the work goes on.
    if (rc >= 0) return rc;
    // Tested before ROOT is asked for, so --list-profiles works with no root named.
    if (list_profiles) {
        devsim_profile_list(stdout);
        return 0;
    }
    if (words.positional.size() != 1 || words.dashes)
        return cli_say_bad(cmd, words.positional.size() > 1 ? "one ROOT only" : "", 2, true);
    return devsim_create(words.positional[0].c_str(), &opts) == 0 ? 0 : 1;
}
