// The create, run and key subcommands: their option tables around devsim_create and devsim_run.
#include "tools/devsim/cli/cli.h"
#include "tools/devsim/device/device.h"
#include "tools/devsim/sandbox/sandbox.h"

#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

static const char CREATE_USAGE[] =
    "usage: devsim create ROOT [options]\n"
    "  --profile NAME          partition sizes (--list-profiles shows them); default: default\n"
    "  --rom-version V         installed RomVersion in /app/version.conf\n"
    "  --language N            [LANGUAGE] Type in /config/Phone/General/Setting.conf\n"
    "  --killapps-status N     exit status of /app/scripts/killapps.sh\n"
    "  --upgrader PATH         the binary installed as /basic/bin/upgrader (default: this build's)\n"
    "  --no-upgrader           install none\n"
    "  --resources DIR         copied into /app/resources (default: this build's resources)\n"
    "  --bad-blocks mtdN=LIST  block indexes whose erase and write fail, e.g. mtd7=3,5\n"
    "  --erase-fail mtdN=LIST  block indexes whose erase fails\n"
    "  --write-fail mtdN=LIST  block indexes whose write fails\n"
    "  --unlock-fail mtdN      MEMUNLOCK fails\n"
    "  --repair-probe mtdN     the repair probe answers 0 (the kernel can repair)\n"
    "  --keep-frames           keep every refreshed frame under /var/log/devsim/frames\n";

static const char RUN_USAGE[] =
    "usage: devsim run ROOT [options] -- COMMAND ARGS...\n"
    "  --listen N              record what IPC id N receives (/var/log/devsim/ipc.log); repeatable\n"
    "  --key CODE@SECONDS      press and release key CODE that many seconds after the start\n"
    "  --key CODE@when-log-matches:TEXT   ... when a syslog message contains TEXT\n"
    "  --time-scale X          DEVSIM_TIME_SCALE for the command (its sleeps times X)\n"
    "  --shm PACKAGE           put the package in the shared-memory segment (key 0xA130)\n"
    "  --state N               the segment's state word (with --shm)\n"
    "  --shm-size BYTES        segment size (default 16 MiB, 32 MiB when the package needs it)\n"
    "  --timeout S             end the run after S seconds\n"
    "  --grace S               how long the command may go on after a reboot request (default 1)\n"
    "  --env NAME=VALUE        extra environment for the command; repeatable\n"
    "  --quiet                 no progress lines\n"
    "  --power-cut N           the device loses its power at the Nth flash request (erase, write or\n"
    "                          unlock, as devices.log numbers them), which is left cut half way\n"
    "  --view [--port N]       after ROOT: serve the devsim view page of the root during the run and\n"
    "                          after it, until Ctrl-C; the address is printed\n"
    "Exit status: the command's; 0 when it ended in a reboot, 124 on time-out, 130 when interrupted,\n"
    "137 after a power cut, 125 when it did not run.\n";

// "mtd7=3,5" or "mtd7": the device index, and the list after "=" when there is one.
static int parse_mtd_arg(const char *text, const char **list)
{
    if (strncmp(text, "mtd", 3) != 0 || text[3] < '0' || text[3] > '8') return -1;
    if (text[4] == '\0') {
        *list = "";
        return text[3] - '0';
    }
    if (text[4] != '=') return -1;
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
    if (rc >= 0) return rc;
    if (list_profiles) {
        devsim_profile_list(stdout);
        return 0;
    }
    if (words.positional.size() != 1 || words.dashes)
        return cli_say_bad(cmd, words.positional.size() > 1 ? "one ROOT only" : "", 2, true);
    return devsim_create(words.positional[0].c_str(), &opts) == 0 ? 0 : 1;
}

static volatile sig_atomic_t interrupted = 0; // set by the handler below, read by the runs' watch loops

static void on_interrupt(int)
{
    interrupted = 1;
}

const volatile sig_atomic_t *devsim_catch_interrupts(void)
{
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);
    return &interrupted;
}

// Runs, prints the summary and returns devsim run's exit status.
static int run_and_say(devsim_run_options *opts)
{
    devsim_run_result result;
    if (devsim_run(opts, &result) < 0) return 125;
    devsim_print_summary(stdout, &result);
    if (result.power_cut.request > 0) return 128 + SIGKILL; // every process ended as by SIGKILL
    if (result.rebooted) return 0;
    if (result.timed_out) return 124;
    if (result.interrupted) return 130;
    return result.status;
}

// devsim run's options, and --view and --port for the view beside it.
static std::vector<cli_option> run_option_rows(devsim_run_options *opts, bool *state_given, bool *view,
                                               long long *port, bool *port_given)
{
    return {
        cli_flag("--quiet", &opts->quiet),
        cli_value("--listen",
                  [opts](const char *value, std::string *why) {
                      int id = 0;
                      if (!cli_integer("--listen", {1, 255}, &id).take(value, why)) return false;
                      opts->listeners.push_back(id);
                      return true;
                  }),
        cli_value("--key",
                  [opts](const char *value, std::string *why) {
                      devsim_key key;
                      if (devsim_key_parse(value, &key) < 0) {
                          *why = "--key wants CODE@SECONDS or CODE@when-log-matches:TEXT";
                          return false;
                      }
                      opts->keys.push_back(key);
                      return true;
                  }),
        cli_value("--state",
                  [opts, state_given](const char *value, std::string *why) {
                      *state_given = true;
                      return cli_integer("--state", {INT32_MIN, INT32_MAX}, &opts->shm_state).take(value, why);
                  }),
        cli_integer("--shm-size", {33, 0x7FFFFFFF}, &opts->shm_size),
        cli_text("--shm", &opts->shm_package),
        cli_integer("--power-cut", CLI_COUNT, &opts->power_cut),
        cli_value("--env",
                  [opts](const char *value, std::string *why) {
                      if (!strchr(value, '=')) {
                          *why = "--env wants NAME=VALUE";
                          return false;
                      }
                      opts->env.push_back(value);
                      return true;
                  }),
        cli_seconds("--time-scale", &opts->time_scale),
        cli_seconds("--timeout", &opts->timeout_s),
        cli_seconds("--grace", &opts->reboot_grace_s),
        cli_flag("--view", view),
        cli_value("--port",
                  [port, port_given](const char *value, std::string *why) {
                      *port_given = true;
                      return cli_integer("--port", CLI_PORT, port).take(value, why);
                  }),
    };
}

int devsim_cmd_run(int argc, char **argv, const devsim_run_beside *beside)
{
    devsim_run_options opts;
    bool state_given = false, view = false, port_given = false;
    long long port = 0;
    cli_command cmd{"devsim run", RUN_USAGE, run_option_rows(&opts, &state_given, &view, &port, &port_given)};
    cli_words words;
    int rc = cli_parse_or_say(cmd, argc, argv, &words, 125);
    if (rc >= 0) return rc;
    if (words.positional.size() > 1) return cli_say_bad(cmd, "one ROOT only; the command goes after --", 125, false);
    if (words.positional.empty() || words.after_dashes.empty()) return cli_say_bad(cmd, "", 125, true);
    opts.root = words.positional[0];
    opts.argv = words.after_dashes;
    if (state_given && opts.shm_package.empty()) return cli_say_bad(cmd, "--state needs --shm PACKAGE", 125, false);
    if (port_given && !view) return cli_say_bad(cmd, "--port goes with --view", 125, false);
    if (view && !(beside && beside->start)) return cli_say_bad(cmd, "--view needs the devsim tool", 125, false);
    if (view && beside->start(opts.root, static_cast<int>(port)) < 0) return 125;
    // Ctrl-C or a SIGTERM ends the run in order (the command is stopped, /config copied back, the
    // summary printed) instead of leaving the sandbox to its parent-death signal.
    opts.interrupted = devsim_catch_interrupts();
    int status = run_and_say(&opts);
    if (view) beside->end(status);
    return status;
}

int devsim_cmd_key(int argc, char **argv)
{
    const cli_command cmd{"devsim key",
                          "usage: devsim key ROOT CODE...   press and release each key, for the program reading "
                          "the keypad\n",
                          {},
                          true};
    cli_words words;
    int rc = cli_parse_or_say(cmd, argc, argv, &words, 2);
    if (rc >= 0) return rc;
    if (words.positional.size() < 2 || words.dashes) return cli_say_bad(cmd, "", 2, true);
    const char *root = words.positional[0].c_str();
    for (size_t i = 1; i < words.positional.size(); ++i) {
        const char *word = words.positional[i].c_str();
        long long code = 0;
        std::string why;
        if (!cli_integer("CODE", {0, 0xFFFF}, &code).take(word, &why)) {
            fprintf(stderr, "devsim key: %s is not a key code\n", word);
            return 2;
        }
        if (devsim_press_key(root, static_cast<int>(code)) < 0) {
            fprintf(stderr, "devsim key: %s%s: %s\n", root, DEVSIM_KEY_FIFO,
                    errno == ENXIO ? "nobody reads the keypad now" : strerror(errno));
            return 1;
        }
    }
    return 0;
}
