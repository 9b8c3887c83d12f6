#pragma once
// devsim powercut PACKAGE: the same upgrade of a described device, once without a cut to count its
// flash requests, then once per cut point with the power going at that request, each in a fresh
// device root; what every cut leaves in the flash, the store file and /config, what the boot after
// the cut makes of it (the package offered again and the upgrade run to its end), and the checks that
// must hold at every cut point. The results are plain records, so other views can draw them.

#include "tools/devsim/device/device.h"
#include "tools/devsim/sandbox/sandbox.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// A partition after a cut, in devsim verify's words. Partitions outside the package are untouched
// or changed.
enum sweep_flash_state : uint8_t {
    SWEEP_UNTOUCHED,       // byte for byte as before the run
    SWEEP_SAME_AS_PACKAGE, // the package's data from the device's start
    SWEEP_ERASED,          // the package's range all 0xFF
    SWEEP_PARTLY_WRITTEN,  // a mix of the old, the erased and the new
    SWEEP_CHANGED,         // outside the package: not as before
};

enum sweep_store_state : uint8_t {
    STORE_UNTOUCHED, // byte for byte as before the run
    STORE_WHOLE,     // changed, and the next start finds every variable in it
    STORE_RECOVERED, // a save was cut short; the next start completes it from the backup
    STORE_DAMAGED,   // the next start finds no document, or loses a variable
};

enum sweep_config_state : uint8_t {
    CONFIG_UNTOUCHED,     // every file as before the run
    CONFIG_AFTER_UPGRADE, // every file as the run without a cut left it
    CONFIG_BETWEEN,       // each file as before or as after the whole upgrade
    CONFIG_DAMAGED,       // a file neither (missing, emptied, cut or mixed)
};

// The boot after a cut: /tmp is RAM, so it starts empty; the flash, the store and /config are as the
// cut left them. While the autoprovision marker (/config/upgrader_autop) is there the upgrade has not
// finished, and the device offers the same package again and runs the upgrader on it.
struct sweep_reboot {
    bool offered = false;                 // the marker was there and the upgrade ran again
    bool ran = false;                     // false: the second run could not be made
    int status = -1;                      // its exit status (0..255, 128 + signal)
    bool rebooted = false;                // it asked for the reboot
    uint8_t flash[DEVSIM_MTD_COUNT] = {}; // sweep_flash_state after it
    uint8_t store = STORE_UNTOUCHED;      // sweep_store_state after it, judged against the whole run's values
    uint8_t config = CONFIG_UNTOUCHED;    // sweep_config_state after it
    // Every partition of the package the same as the package and a store that loads with every
    // variable as the run without a cut left it.
    bool completed = false;
    std::string errors; // error lines the second run logged that the run without a cut does not, "; "
};

// One cut point.
struct sweep_point {
    uint64_t cut = 0;                     // the flash request the power went at (1 = the first)
    devsim_power_cut request;             // what that request was; request == 0 when the run ended before it
    uint8_t flash[DEVSIM_MTD_COUNT] = {}; // sweep_flash_state of /dev/mtd0 .. mtd8
    uint8_t store = STORE_UNTOUCHED;      // sweep_store_state
    uint8_t config = CONFIG_UNTOUCHED;    // sweep_config_state
    bool flash_as_before = false;         // every partition as before the run
    bool ran = false;                     // false: the run could not be made (a sweep failure)
    sweep_reboot reboot;                  // the boot after the cut
};

// The cut points at which one partition of the package is unusable: partly written or erased.
struct sweep_window {
    uint32_t mtd = 0;
    uint64_t first = 0, last = 0; // cut points; both 0 when it never is
    uint64_t count = 0;           // how many of the swept cut points
};

struct sweep_check {
    std::string text;
    bool held = true;
    uint64_t first_failure = 0; // the first cut point where it failed
};

struct sweep_result {
    uint64_t requests = 0;    // flash requests of the run without a cut
    uint64_t first_erase = 0; // the request number of its first erase; 0: none
    bool reference_rebooted = false;
    int reference_status = -1;
    std::vector<uint32_t> package_mtds; // the partitions the package writes
    std::vector<sweep_point> points;
    std::vector<sweep_window> windows; // one per package partition
    std::vector<sweep_check> checks;
    std::vector<uint64_t> not_completed; // cut points after which the next boot does not finish the upgrade
    double seconds = 0;                  // the whole sweep's run time
};

struct sweep_options {
    std::string package; // host path
    device_desc device;
    uint64_t every = 1; // cut at every K-th request
    int jobs = 0;       // cut points run at once; 0: one per processor this process may use
    double time_scale = 0.01;
    // An erase the power cut leaves its block bad for the boots after it, as worn flash may: what the
    // device does when a cut costs a block.
    bool bad_block_after_cut = false;
};

inline constexpr int SWEEP_INTERRUPTED = 130; // the exit status of a sweep ended by SIGINT or SIGTERM

// Runs the sweep. Its roots are made in a folder devsim-powercut.XXXXXX under $TMPDIR (or /tmp) and
// removed at the end. SIGINT and SIGTERM stop it: the runs under way end in order, the roots are
// removed and it returns SWEEP_INTERRUPTED; the earlier handlers are back on return. Returns 0 when
// every check held, 1 when one failed, -1 when the sweep could not be made (the reason on standard
// error).
int devsim_powercut(const sweep_options *opts, sweep_result *out);

// Fills r->windows, r->not_completed and r->checks from r->points, r->package_mtds and r->first_erase.
void sweep_summarise(sweep_result *r);

// The words for a state ("partly written", ...).
const char *sweep_flash_text(uint8_t state);
const char *sweep_store_text(uint8_t state);
const char *sweep_config_text(uint8_t state);

void sweep_print_text(FILE *out, const sweep_result &r);
void sweep_print_json(FILE *out, const sweep_result &r);

// argv[0] is the subcommand. Returns the exit status: 0 every check held, 1 one failed or the sweep
// could not be made, 2 bad usage, 130 interrupted.
int devsim_powercut_main(int argc, char **argv);

// The sweep as one self-contained page: a timeline of the cut points against the partitions (and the
// store and /config), each cell coloured by the state the cut left, a row for whether the boot after
// the cut finishes the upgrade, the windows in which a partition is unusable and the first erase
// marked, and the checks.
std::string report_sweep_html(const sweep_result &r);
