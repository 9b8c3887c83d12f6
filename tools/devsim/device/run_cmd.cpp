// devsim run: its option table around devsim_run, the summary and the exit status; --view through
// the hook the view gives.
#include "tools/devsim/cli/cli.h"
#include "tools/devsim/device/device.h"
#include "tools/devsim/sandbox/sandbox.h"

#include <signal.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Parses the options into a devsim_run_options, checks which of them may go together, and runs the
// command after "--" in the root through run_and_say, which turns the result into one exit status.
// The option rows write into variables of devsim_cmd_run, so these must live until parsing is
// over. With --view the caller's hook starts before the run and ends after it with the run's
// status. Signals reach the run through a flag: the handler sets it, and the run is given a
// pointer to it.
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
    "  --view [--port N]       serve the devsim view page of the root during the run and\n"
    "                          after it, until Ctrl-C; the address is printed\n"
    "Exit status: the command's; 0 when it ended in a reboot, 124 on time-out, 130 when interrupted,\n"
    "137 after a power cut, 125 when it did not run.\n";


static volatile sig_atomic_t interrupted = 0; // set by the handler below, read by the runs' watch loops

static void on_interrupt(int)
{
    // Storing to a volatile sig_atomic_t is among the few things a signal handler may do; the
    // orderly ending is left to the code that reads the flag.
    interrupted = 1;
}

const volatile sig_atomic_t *devsim_catch_interrupts(void)
{
    // The braces zero sa_flags, so SA_RESTART is off: a blocking call that can be interrupted
    // returns with EINTR, and its caller gets to look at the flag.
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);
    // Nothing here sets the flag back to 0, so a later run in the same process that is given this
    // pointer finds it still set.
    return &interrupted;
}

// Runs, prints the summary and returns devsim run's exit status.
static int run_and_say(devsim_run_options *opts)
{
    devsim_run_result result;
    // No result to sum up in this case, so no summary is printed.
    if (devsim_run(opts, &result) < 0) return 125;
    devsim_print_summary(stdout, &result);
    // The first case that holds decides, so a power cut comes before a reboot, a time-out or an
    // interrupt. SIGKILL is 9, which makes 137.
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
                      // Borrows an integer row for its check, as the value goes into a list and
                      // not into one variable: 1 and 255 are taken, 0 and 256 refused.
                      if (!cli_integer("--listen", {1, 255}, &id).take(value, why)) return false;
                      opts->listeners.push_back(id);
                      return true;
                  }),
        cli_value("--key",
                  [opts](const char *value, std::string *why) {
                      devsim_key key;
                      // The key joins the list only when the whole word parsed, so opts->keys
                      // holds no half-filled entry.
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
                      // Every 32-bit value is a valid state, so none can stand for "not given";
                      // state_given carries that for the check against --shm.
                      return cli_integer("--state", {INT32_MIN, INT32_MAX}, &opts->shm_state).take(value, why);
                  }),
        cli_integer("--shm-size", {33, 0x7FFFFFFF}, &opts->shm_size),
        cli_text("--shm", &opts->shm_package),
        cli_integer("--power-cut", CLI_COUNT, &opts->power_cut),
        cli_value("--env",
                  [opts](const char *value, std::string *why) {
                      // Only the presence of '=' is asked for: A= passes with an empty value, A
                      // alone does not.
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
    // Bad usage is 125 here, not 2 as in the other commands, because the command's own status is
    // passed on and may well be 2.
    int rc = cli_parse_or_say(cmd, argc, argv, &words, 125);
    if (rc >= 0) return rc;
    if (words.positional.size() > 1) return cli_say_bad(cmd, "one ROOT only; the command goes after --", 125, false);
    if (words.positional.empty() || words.after_dashes.empty()) return cli_say_bad(cmd, "", 125, true);
    opts.root = words.positional[0];
    opts.argv = words.after_dashes;
    // Options that need each other are checked after parsing, so --state may stand before or after
    // --shm.
    if (state_given && opts.shm_package.empty()) return cli_say_bad(cmd, "--state needs --shm PACKAGE", 125, false);
    if (port_given && !view) return cli_say_bad(cmd, "--port goes with --view", 125, false);
    // The hook may be missing altogether or have an empty start, and calling an empty
    // std::function throws.
    if (view && !(beside && beside->start)) return cli_say_bad(cmd, "--view needs the devsim tool", 125, false);
    // Started only after every usage check has passed, so a refused command line leaves no view to
    // end. If the start fails, the run is not made and end is not called.
    if (view && beside->start(opts.root, static_cast<int>(port)) < 0) return 125;
    // Ctrl-C or a SIGTERM ends the run in order (the command is stopped, /config copied back, the
    // summary printed) instead of leaving the sandbox to its parent-death signal.
    opts.interrupted = devsim_catch_interrupts();
    int status = run_and_say(&opts);
    // Matches the successful start above and is called whatever the status, also for the 125 of a
    // run that was not made.
    if (view) beside->end(status);
    return status;
}
