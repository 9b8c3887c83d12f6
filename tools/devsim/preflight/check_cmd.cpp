// devsim check: whether a described device, or each device of a fleet file, would take a package.
#include "tools/devsim/preflight/preflight.h"

#include "tools/devsim/cli/cli.h"
#include "tools/devsim/device/device.h"
#include "tools/devsim/report/report.h"
#include "tools/devsim/sandbox/sandbox.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Turns a command line into checks of one package against either a single described device or the
// devices of a fleet file. Options are parsed first, then the package is read whole into memory,
// and then the sandbox is probed, so bad usage and unreadable packages are reported before any
// device is set up. With a fleet file, fleet_check_file streams the answers to stdout and its
// counts give the exit status; otherwise one result is printed and its verdict does. Both paths
// get their options from check_options, which also sets the shared interrupted pointer.
static std::string usage_text(void)
{
    return std::string(
               "usage: devsim check PACKAGE [device options] [--json]\n"
               "       devsim check PACKAGE --fleet FILE [--jobs N] [--json] [device options]\n"
               "Runs the upgrader's package check against a throwaway device root laid out from the\n"
               "description; nothing is burned and nothing outside that root changes.\n"
               "  --fleet FILE            one device a line: {\"name\": \"...\", \"hwver\": \"...\",\n"
               "                          \"rom_version\": \"...\", \"vars\": {\"NAME\": \"VALUE\"}}; the device\n"
               "                          options are the defaults of every line\n"
               "                          lines that describe the same device (all but the name) are\n"
               "                          checked once; the summary says how many distinct ones\n"
               "                          (\"distinct\" with --json)\n"
               "  --jobs N                devices checked at once (default: one per CPU); each job keeps\n"
               "                          one device root and puts back what a check changed\n"
               "  --json                  one JSON object (a line per device with --fleet)\n"
               "  --html OUT.html         with --fleet: also write the counts and the table as one page\n"
               "                          (it holds every line, so memory grows with the file)\n") +
           DEVICE_DESC_USAGE +
           "The check reads neither the flash nor /basic/bin/upgrader: its roots take --profile small\n"
           "and no upgrader unless told otherwise.\n"
           "Exit status: 0 accepted (every device with --fleet), 1 refused (any), 2 bad usage or a\n"
           "package or fleet file that cannot be read, 130 interrupted.\n";
}

namespace {

struct check_args {
    std::string package;
    // Null means the option was not given; for fleet, that selects the single-device check.
    const char *fleet = nullptr;
    const char *html = nullptr;
    long long jobs = 0; // 0: one per CPU
    bool json = false;
    device_desc desc = preflight_device();
};

} // namespace

// Returns -1 to go on, or the exit status to end with.
static int parse_args(int argc, char **argv, check_args *a)
{
    cli_command cmd{"devsim check", usage_text(),
                    {cli_flag("--json", &a->json), cli_text("--html", &a->html), cli_text("--fleet", &a->fleet),
                     cli_integer("--jobs", CLI_JOBS, &a->jobs)}};
    // These rows are built on a->desc, which already holds the values of preflight_device(), the
    // defaults for options left out.
    for (cli_option &row : device_desc_option_rows(&a->desc))
        cmd.options.push_back(std::move(row));
    cli_words words;
    int rc = cli_parse_or_say(cmd, argc, argv, &words, 2);
    if (rc >= 0) return rc;
    if (words.positional.size() > 1) return cli_say_bad(cmd, "one PACKAGE only", 2, false);
    if (words.positional.empty()) return cli_say_bad(cmd, "", 2, true);
    a->package = words.positional[0];
    // The page is built from per-line results, which only a fleet run collects.
    if (a->html && !a->fleet) return cli_say_bad(cmd, "--html goes with --fleet", 2, false);
    return -1;
}

// Null until check_options has run, so test the pointer before reading through it.
static const volatile sig_atomic_t *interrupted = nullptr; // the workers have their own copy

// Ctrl-C ends the checks under way in order, so that no throwaway root is left behind; the devices
// not checked are reported as such.
static preflight_options check_options(void)
{
    interrupted = devsim_catch_interrupts();
    preflight_options opts;
    opts.interrupted = interrupted;
    return opts;
}

// An interruption outranks a refusal. Counts of 5 accepted and 1 handed over give 0; one
// malformed, refused or unchecked line gives 1; a file without devices gives 0.
static int fleet_exit_status(const fleet_outcome &o)
{
    if (o.interrupted) return 130;
    for (const auto &[verdict, n] : o.counts.verdicts)
        if (verdict != PREFLIGHT_ACCEPTED && verdict != PREFLIGHT_HANDOVER && n > 0) return 1;
    return 0;
}

static int check_fleet(const check_args &a, const std::vector<uint8_t> &image)
{
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    fleet_options opts;
    // An explicit --jobs wins. Without it, 8 online CPUs give 8 jobs, and a sysconf failure (-1)
    // gives 1.
    opts.jobs = static_cast<int>(a.jobs > 0 ? a.jobs : cpus > 0 ? cpus : 1);
    opts.json = a.json;
    // Keeps a copy of the result for every line, so it is on only when the page needs them.
    opts.keep_results = a.html != nullptr;
    opts.check = check_options();
    // A million lines of output: written in large pieces, and flushed whenever the check waits.
    static char out_buf[1 << 16];
    // The buffer is static because stdout still uses it after this function returns, up to the
    // flush at exit. The call has to come before anything is written to stdout.
    setvbuf(stdout, out_buf, _IOFBF, sizeof out_buf);
    fleet_outcome o;
    std::string why;
    if (fleet_check_file(a.fleet, image, a.desc, opts, stdout, &o, &why) < 0) {
        // After a read error, the answers and the summary are already in the buffer; flushing puts
        // them ahead of the message.
        fflush(stdout);
        fprintf(stderr, "devsim check: %s\n", why.c_str());
        return 2;
    }
    // Reached after an interrupted run too. A page that cannot be written gives 2, whatever the
    // verdicts were.
    if (a.html && report_write(a.html, report_fleet_html(o.results, o.seconds, o.jobs)) < 0) return 2;
    return fleet_exit_status(o);
}

int devsim_check_main(int argc, char **argv)
{
    check_args a;
    int rc = parse_args(argc, argv, &a);
    if (rc >= 0) return rc;
    std::vector<uint8_t> image;
    std::string why;
    if (preflight_read_package(a.package.c_str(), &image, &why) < 0) {
        fprintf(stderr, "devsim check: %s\n", why.c_str());
        return 2;
    }
    if (!devsim_available()) {
        fprintf(stderr, "devsim check: this machine does not let devsim make the device sandbox\n");
        return 2;
    }
    if (a.fleet) return check_fleet(a, image);
    preflight_result r;
    preflight_check_device(image, a.desc, check_options(), &r);
    if (a.json)
        printf("%s\n", preflight_to_json(r).c_str());
    else
        preflight_print(stdout, r);
    // The result is printed before this test, so an interrupted check still shows its answer.
    // Evaluating the arguments of preflight_check_device has already set the pointer.
    if (interrupted && *interrupted) return 130;
    // A failed check gives 2 here, while in a fleet it counts as 1.
    if (r.verdict == PREFLIGHT_ERROR) return 2;
    return r.verdict == PREFLIGHT_REFUSED ? 1 : 0;
}
