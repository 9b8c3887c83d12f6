// The create and run subcommands: argument parsing around devsim_create and devsim_run.
#include "tools/devsim/commands.h"
#include "tools/devsim/devsim.h"

#include <signal.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

// Turns the command lines of devsim's create, run and key subcommands into option structs or key
// presses, and their outcomes into exit statuses. Each parsing loop moves an arg_cursor over argv:
// is_option tests the current word, option_value fetches its value and may step the cursor onto
// the next word, and a parser checks the text before it is stored. Create and run do no work until
// the whole line has parsed, then hand the struct to devsim_create or devsim_run. The runs share
// one interrupt flag, which signal handlers set and a watch loop reads through a pointer.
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

// Walks "--name VALUE" and "--name=VALUE" options.
struct arg_cursor {
    int argc;
    char **argv;
    // Index of the word being read. After a separate value has been taken it rests on that value,
    // so the loop's own increment moves on to the next option.
    int i;
    // Points into the current word just after its "=", or is null when the value is a word of its
    // own. It is written only when is_option matches, so it belongs to the last option that
    // matched.
    const char *inline_value;
};

// Compares the whole name, not just a prefix: "--shm" does not match "--shm-size=64" because the
// character after the first five is "-", neither the end nor "=". For "--state=5" it matches and
// leaves inline_value at "5".
static bool is_option(arg_cursor *c, const char *name)
{
    const char *arg = c->argv[c->i];
    size_t len = strlen(name);
    if (strncmp(arg, name, len) != 0) return false;
    if (arg[len] == '\0') {
        c->inline_value = nullptr;
        return true;
    }
    if (arg[len] != '=') return false;
    c->inline_value = arg + len + 1;
    return true;
}

// Call it once, right after is_option has matched, since it relies on inline_value and may advance
// the cursor. With the words "--state" "5" at indexes 2 and 3 it moves i from 2 to 3 and returns
// "5". The next word is taken even when it starts with a dash, which lets "--state -1" through.
static const char *option_value(arg_cursor *c)
{
    if (c->inline_value) return c->inline_value;
    if (c->i + 1 >= c->argc) {
        fprintf(stderr, "devsim: %s needs a value\n", c->argv[c->i]);
        return nullptr;
    }
    return c->argv[++c->i];
}

// Accepts the text only if all of it is one number within min..max, both ends included; out is
// left untouched otherwise. Base 0 lets the prefix choose: "0x10" is 16 and "010" is 8.
static bool parse_int(const char *text, long min, long max, long *out)
{
    char *end = nullptr;
    // strtol sets errno on overflow but never clears it, so an old error would make a good number
    // look bad.
    errno = 0;
    long v = strtol(text, &end, 0);
    // An empty text leaves end at its start, and trailing characters such as the x in "12x" leave
    // end short of the terminator; both are refused.
    if (errno || end == text || *end != '\0' || v < min || v > max) return false;
    *out = v;
    return true;
}

static bool parse_double(const char *text, double *out)
{
    char *end = nullptr;
    double v = strtod(text, &end);
    // Written as a negated comparison so that NaN, which strtod accepts as text, is refused along
    // with negative numbers.
    if (end == text || *end != '\0' || !(v >= 0)) return false;
    *out = v;
    return true;
}

// "mtd7=3,5" or "mtd7": the device index, and the list after "=" when there is one.
static int parse_mtd_arg(const char *text, const char **list)
{
    // The tests run left to right and stop at the first mismatch, so a short text such as "mtd" is
    // refused at its terminator before text[4] is read. One digit from 0 to 8 is the whole index;
    // "mtd10" fails further down, as its fifth character is neither the end nor "=".
    if (strncmp(text, "mtd", 3) != 0 || text[3] < '0' || text[3] > '8') return -1;
    if (text[4] == '\0') {
        *list = "";
        return text[3] - '0';
    }
    if (text[4] != '=') return -1;
    // Checks the characters only: digits and commas in any arrangement pass, and so does an empty
    // list.
    for (const char *p = text + 5; *p; ++p) {
        if (!(*p == ',' || (*p >= '0' && *p <= '9'))) return -1;
    }
    *list = text + 5;
    return text[3] - '0';
}

// Shared by the options that name a flash device. The name passed in picks the field of that
// device's settings, so repeating an option for another device adds to the earlier ones, while
// repeating it for the same device replaces the list.
static int create_mtd_option(arg_cursor *c, devsim_create_options *opts, const char *name)
{
    const char *value = option_value(c);
    if (!value) return -1;
    const char *list = nullptr;
    int id = parse_mtd_arg(value, &list);
    if (id < 0) {
        fprintf(stderr, "devsim create: %s wants mtdN or mtdN=LIST, not %s\n", name, value);
        return -1;
    }
    devsim_mtd_settings &s = opts->mtd[id];
    if (strcmp(name, "--bad-blocks") == 0) s.bad_blocks = list;
    if (strcmp(name, "--erase-fail") == 0) s.erase_fail = list;
    if (strcmp(name, "--write-fail") == 0) s.write_fail = list;
    if (strcmp(name, "--unlock-fail") == 0) s.unlock_fail = true;
    if (strcmp(name, "--repair-probe") == 0) s.repair_probe = true;
    return 0;
}

// Returns 0 when the option was taken, 1 when it is none of create's, -1 for a bad value.
static int create_option(arg_cursor *c, devsim_create_options *opts)
{
    static const char *const MTD_OPTIONS[] = {"--bad-blocks", "--erase-fail", "--write-fail", "--unlock-fail",
                                              "--repair-probe"};
    for (const char *name : MTD_OPTIONS) {
        // Tried first; once a name matches, its result is final and the options below are not
        // looked at.
        if (is_option(c, name)) return create_mtd_option(c, opts, name);
    }
    const char *v = nullptr;
    long n = 0;
    if (is_option(c, "--no-upgrader")) {
        opts->install_upgrader = false;
        return 0;
    }
    if (is_option(c, "--keep-frames")) {
        opts->keep_frames = true;
        return 0;
    }
    struct text_option {
        const char *name;
        std::string *value;
    };
    // The table holds pointers into the caller's opts, so it is rebuilt on each call instead of
    // being static.
    const text_option texts[] = {{"--profile", &opts->profile},
                                 {"--rom-version", &opts->rom_version},
                                 {"--upgrader", &opts->upgrader},
                                 {"--resources", &opts->resources}};
    for (const text_option &t : texts) {
        if (!is_option(c, t.name)) continue;
        // Leaves before the assignment when the value is missing, so the field keeps its default.
        if (!(v = option_value(c))) return -1;
        *t.value = v;
        return 0;
    }
    if (is_option(c, "--language")) {
        if (!(v = option_value(c)) || !parse_int(v, 0, 1000, &n)) return -1;
        opts->language = static_cast<int>(n);
        return 0;
    }
    if (is_option(c, "--killapps-status")) {
        if (!(v = option_value(c)) || !parse_int(v, 0, 255, &n)) return -1;
        opts->killapps_status = static_cast<int>(n);
        return 0;
    }
    return 1;
}

// Lets another command accept create's options among its own. The result is turned round from
// create_option's: 1 when taken, 0 when it is not one of create's, -1 for a bad value. The
// caller's index moves only on 1, and then to the last word used, so the caller still has to step
// past it.
int devsim_create_option(int argc, char **argv, int *i, devsim_create_options *opts)
{
    arg_cursor c{argc, argv, *i, nullptr};
    int rc = create_option(&c, opts);
    if (rc == 0) *i = c.i;
    return rc < 0 ? -1 : rc == 0 ? 1 : 0;
}

// Exit status 2 stands for bad usage and 1 for a creation that failed. Words are handled in order,
// so --help or --list-profiles answers only if nothing before it was refused.
int devsim_cmd_create(int argc, char **argv)
{
    devsim_create_options opts;
    const char *root = nullptr;
    arg_cursor c{argc, argv, 1, nullptr};
    for (; c.i < argc; ++c.i) {
        const char *arg = argv[c.i];
        if (strcmp(arg, "--help") == 0) {
            fputs(CREATE_USAGE, stdout);
            return 0;
        }
        if (strcmp(arg, "--list-profiles") == 0) {
            devsim_profile_list(stdout);
            return 0;
        }
        if (arg[0] == '-') {
            int rc = create_option(&c, &opts);
            if (rc > 0) fprintf(stderr, "devsim create: unknown option %s\n%s", arg, CREATE_USAGE);
            if (rc != 0) return 2;
            continue;
        }
        if (root) {
            fprintf(stderr, "devsim create: one ROOT only\n%s", CREATE_USAGE);
            return 2;
        }
        root = arg;
    }
    if (!root) {
        fputs(CREATE_USAGE, stderr);
        return 2;
    }
    return devsim_create(root, &opts) == 0 ? 0 : 1;
}

// Unlike create_option it has no separate answer for an unknown name: that is reported here and
// gives -1, the same as a bad value.
static int run_option(arg_cursor *c, devsim_run_options *opts, bool *state_given)
{
    const char *v = nullptr;
    long n = 0;
    if (is_option(c, "--quiet")) {
        opts->quiet = true;
        return 0;
    }
    if (is_option(c, "--listen")) {
        if (!(v = option_value(c)) || !parse_int(v, 1, 255, &n)) return -1;
        opts->listeners.push_back(static_cast<int>(n));
        return 0;
    }
    if (is_option(c, "--key")) {
        devsim_key key;
        if (!(v = option_value(c)) || devsim_key_parse(v, &key) < 0) {
            fprintf(stderr, "devsim run: --key wants CODE@SECONDS or CODE@when-log-matches:TEXT\n");
            return -1;
        }
        opts->keys.push_back(key);
        return 0;
    }
    if (is_option(c, "--state")) {
        // The limits are checked on the long, so the cast below cannot lose bits.
        if (!(v = option_value(c)) || !parse_int(v, INT32_MIN, INT32_MAX, &n)) return -1;
        opts->shm_state = static_cast<int32_t>(n);
        *state_given = true;
        return 0;
    }
    if (is_option(c, "--shm-size")) {
        if (!(v = option_value(c)) || !parse_int(v, 33, 0x7FFFFFFF, &n)) return -1;
        opts->shm_size = static_cast<size_t>(n);
        return 0;
    }
    if (is_option(c, "--shm")) {
        if (!(v = option_value(c))) return -1;
        opts->shm_package = v;
        return 0;
    }
    if (is_option(c, "--power-cut")) {
        if (!(v = option_value(c)) || !parse_int(v, 1, LONG_MAX, &n)) return -1;
        opts->power_cut = static_cast<uint64_t>(n);
        return 0;
    }
    if (is_option(c, "--env")) {
        // Only the presence of "=" is required, so "NAME=" with an empty value is accepted.
        if (!(v = option_value(c)) || !strchr(v, '=')) return -1;
        opts->env.push_back(v);
        return 0;
    }
    struct seconds_option {
        const char *name;
        double *value;
    };
    const seconds_option seconds[] = {{"--time-scale", &opts->time_scale},
                                      {"--timeout", &opts->timeout_s},
                                      {"--grace", &opts->reboot_grace_s}};
    for (const seconds_option &t : seconds) {
        // The && binds tighter than the ?:, so a missing value gives -1 without parse_double being
        // called on null.
        if (is_option(c, t.name)) return (v = option_value(c)) && parse_double(v, t.value) ? 0 : -1;
    }
    fprintf(stderr, "devsim run: unknown option %s\n%s", c->argv[c->i], RUN_USAGE);
    return -1;
}

static volatile sig_atomic_t interrupted = 0; // set by the handler below, read by the runs' watch loops

// Does nothing but set the flag, as little else is allowed in a signal handler; the orderly stop
// is left to the loop that reads it.
static void on_interrupt(int)
{
    interrupted = 1;
}

const volatile sig_atomic_t *devsim_catch_interrupts(void)
{
    // The zeroed flags leave SA_RESTART off, so a blocking call such as a sleep can return early
    // with EINTR when the signal comes, instead of holding up the check of the flag.
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);
    return &interrupted;
}

// Returns 125 for each failure before or in starting the run, keeping it apart from 2, which the
// command itself may well return.
int devsim_cmd_run(int argc, char **argv)
{
    devsim_run_options opts;
    bool state_given = false;
    arg_cursor c{argc, argv, 1, nullptr};
    for (; c.i < argc; ++c.i) {
        const char *arg = argv[c.i];
        // Everything after the first "--" goes to the command word for word, including words that
        // look like devsim options.
        if (strcmp(arg, "--") == 0) {
            for (int k = c.i + 1; k < argc; ++k)
                opts.argv.push_back(argv[k]);
            break;
        }
        if (strcmp(arg, "--help") == 0) {
            fputs(RUN_USAGE, stdout);
            return 0;
        }
        if (arg[0] == '-') {
            if (run_option(&c, &opts, &state_given) < 0) {
                fprintf(stderr, "devsim run: bad value for %s\n", arg);
                return 125;
            }
            continue;
        }
        if (!opts.root.empty()) {
            fprintf(stderr, "devsim run: one ROOT only; the command goes after --\n");
            return 125;
        }
        opts.root = arg;
    }
    if (opts.root.empty() || opts.argv.empty()) {
        fputs(RUN_USAGE, stderr);
        return 125;
    }
    // Checked after the loop because --state may come before --shm. The separate flag is needed
    // because every 32-bit value, 0 included, is a valid state.
    if (state_given && opts.shm_package.empty()) {
        fprintf(stderr, "devsim run: --state needs --shm PACKAGE\n");
        return 125;
    }
    // Ctrl-C or a SIGTERM ends the run in order (the command is stopped, /config copied back, the
    // summary printed) instead of leaving the sandbox to its parent-death signal.
    opts.interrupted = devsim_catch_interrupts();
    devsim_run_result result;
    if (devsim_run(&opts, &result) < 0) return 125;
    devsim_print_summary(stdout, &result);
    // The order of these tests decides when several hold: a power cut wins over a reboot, a reboot
    // over a time-out, and the command's own status counts only when none applies. Here 128 + 9
    // gives the 137 of the usage text.
    if (result.power_cut.request > 0) return 128 + SIGKILL; // every process ended as by SIGKILL
    if (result.rebooted) return 0;
    if (result.timed_out) return 124;
    if (result.interrupted) return 130;
    return result.status;
}

int devsim_cmd_key(int argc, char **argv)
{
    if (argc < 3 || strcmp(argv[1], "--help") == 0) {
        fputs("usage: devsim key ROOT CODE...   press and release each key, for the program reading the "
              "keypad\n",
              argc < 3 ? stderr : stdout);
        return argc < 3 ? 2 : 0;
    }
    // Each code is checked just before it is pressed, so in "28 x" the key 28 has already been
    // sent when x is refused with status 2.
    for (int i = 2; i < argc; ++i) {
        long code = 0;
        if (!parse_int(argv[i], 0, 0xFFFF, &code)) {
            fprintf(stderr, "devsim key: %s is not a key code\n", argv[i]);
            return 2;
        }
        if (devsim_press_key(argv[1], static_cast<int>(code)) < 0) {
            // Opening a FIFO for writing without blocking fails with ENXIO when no process has it
            // open for reading, hence the plainer message for that case.
            fprintf(stderr, "devsim key: %s%s: %s\n", argv[1], DEVSIM_KEY_FIFO,
                    errno == ENXIO ? "nobody reads the keypad now" : strerror(errno));
            return 1;
        }
    }
    return 0;
}
