#pragma once
// The device sandbox: a folder laid out like the device (devsim_create) and a runner that enters it
// in new user, mount, PID, IPC, UTS and network namespaces with pivot_root (devsim_run). The program
// under test runs "reboot", "umount /etc/" and "cp /bin/ /tmp/ -rf" on fixed paths, so on a host it
// runs only this way. Used by the devsim tool and by the in-test sandbox helper.

#include "platform/host/sandbox_paths.h"

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

inline constexpr int DEVSIM_MTD_COUNT = 9;
inline constexpr uint32_t DEVSIM_FB_SIZE = 261120; // 480 x 272 x 16 bits
inline constexpr uint32_t DEVSIM_SHM_KEY = 0xA130;
inline constexpr size_t DEVSIM_SHM_IMAGE_OFFSET = 32;
inline constexpr size_t DEVSIM_SHM_STATE_OFFSET = 4;
inline constexpr size_t DEVSIM_KEY_EVENT_LEN = 16; // seconds, microseconds, u16 type, u16 code, i32 value

// Paths inside a root (DEVSIM_MARKER, DEVSIM_DEVICES_LOG, ...) are those of the host backend.

struct devsim_mtd_geometry {
    uint32_t size;
    uint32_t erasesize;
};

struct devsim_profile {
    const char *name;
    devsim_mtd_geometry mtd[DEVSIM_MTD_COUNT];
};

// Returns the named profile, or null when there is none of that name.
const devsim_profile *devsim_profile_find(const char *name);
// Writes the profile names, one a line, to out.
void devsim_profile_list(FILE *out);

// Fault settings of one MTD device, written into /etc/devsim/devices.conf (block index lists as "3,5").
struct devsim_mtd_settings {
    std::string bad_blocks;
    std::string erase_fail;
    std::string write_fail;
    bool unlock_fail = false;
    bool repair_probe = false; // the kernel can repair the partition layout
};

struct devsim_create_options {
    std::string profile = "default";
    std::string rom_version = "50.1.0.0.1"; // /app/version.conf [Version] RomVersion
    int language = 0;                       // /config/Phone/General/Setting.conf [LANGUAGE] Type
    int killapps_status = 0;                // exit status of /app/scripts/killapps.sh
    bool install_upgrader = true;
    std::string upgrader;  // empty: the upgrader this build made
    std::string resources; // empty: the resources folder this build made
    devsim_mtd_settings mtd[DEVSIM_MTD_COUNT];
    bool keep_frames = false;       // [fb0] keep_frames
    std::string devices_conf_extra; // appended to devices.conf as it stands
};

// Lays out a device root at root (created when missing; an existing root is laid out afresh, its
// logs and flash contents reset). Returns 0, or -1 with the reason on standard error.
int devsim_create(const char *root, const devsim_create_options *opts);

// Removes a root that devsim_create made (it must carry the marker). Returns 0, or -1.
int devsim_remove_root(const char *root);

// Opens a path inside a root as the sandbox resolves it (its symlinks stay inside the root).
// Returns the descriptor (close-on-exec), or -1 with errno set.
int devsim_root_open(const char *root, const char *inside, int flags, unsigned mode);

// The build's own upgrader binary and resources folder (compile definitions).
const char *devsim_default_upgrader(void);
const char *devsim_default_resources(void);

struct devsim_key {
    int code = 0;
    double at_s = -1;     // seconds after the command starts; < 0 when when_log is used
    std::string when_log; // the first syslog message containing this text
};

// Parses "CODE@SECONDS" or "CODE@when-log-matches:TEXT". Returns 0, or -1 when malformed.
int devsim_key_parse(const char *text, devsim_key *out);

// Writes a press and a release of code into the root's keypad FIFO, for a program already reading
// it. Returns 0, or -1 with errno set (ENXIO: nobody reads the keypad now).
int devsim_press_key(const char *root, int code);

struct devsim_run_options {
    std::string root;
    std::vector<std::string> argv; // the command, run with PATH=/sbin:/bin; unused when body is set
    std::function<int()> body;     // in-process body instead of a command (the code is already loaded)
    std::vector<std::string> env;  // extra NAME=VALUE entries for the command
    std::vector<int> listeners;    // IPC ids whose /var/ipc/N sockets record what they receive
    std::vector<devsim_key> keys;
    double time_scale = -1;  // DEVSIM_TIME_SCALE for the command; < 0: not set
    std::string shm_package; // host path; empty: no segment
    int32_t shm_state = 0;
    size_t shm_size = 0;         // 0: 16 MiB, or 32 MiB when the package needs it
    double timeout_s = 0;        // 0: none
    double reboot_grace_s = 1.0; // how long the command may go on after a reboot request
    bool quiet = false;          // no progress lines on standard error
    // The flash request (erase, write or unlock, 1 = the first that devices.log records during the
    // run) at which the device loses its power; 0: none.
    uint64_t power_cut = 0;
    const volatile sig_atomic_t *interrupted = nullptr; // set by a signal handler: end the run early
};

struct devsim_mtd_change {
    int id;
    uint64_t bytes; // bytes that differ from before the run
};

// Where a power cut hit: the request number and what the request was.
struct devsim_power_cut {
    uint64_t request = 0; // 0: the run had no power cut
    int mtd = -1;         // N of /dev/mtdN
    std::string kind;     // "erase", "write" or "unlock"
    uint64_t offset = 0;  // where the request started on the device
};

struct devsim_run_result {
    int status = -1;       // 0..255, 128 + signal; -1 when the command never ran
    bool rebooted = false; // ended by a reboot request
    bool timed_out = false;
    bool interrupted = false;
    std::vector<std::string> reboot_requests; // new lines of reboot.log
    int ipc_notices = 0;                      // datagrams received by the listeners
    std::vector<devsim_mtd_change> mtd_changes;
    int violations = 0;         // new "violation" lines in devices.log
    devsim_power_cut power_cut; // the run ended by the power cut it armed
};

// Enters the root and runs the command (or body) there, with the collectors, listeners and keys
// around it; fills *out. Refuses (returns -1, reason on standard error) when the root is missing or
// busy, or when the entered process does not have new namespaces and lacks CAP_SYS_BOOT.
// Returns 0 when the command ran, whatever its status.
int devsim_run(const devsim_run_options *opts, devsim_run_result *out);

// The check from outside that devsim_run makes before the command starts: pid must be in new user,
// mount, PID, IPC, UTS and network namespaces and hold none of CAP_SYS_BOOT, CAP_SYS_MODULE and
// CAP_SYS_TIME in any set. Returns 0, or -1 with the reason in why.
int devsim_check_entered(pid_t pid, char *why, size_t why_len);

// "power cut at request 5 (mtd2 erase 0x10000)".
std::string devsim_power_cut_text(const devsim_power_cut &cut);

// Prints the summary of a run, one item a line.
void devsim_print_summary(FILE *out, const devsim_run_result *result);

// The percentage the upgrading screen's bar shows in a framebuffer of the panel's layout (len at
// least DEVSIM_FB_SIZE), or -1 when the panel shows no bar.
int devsim_panel_progress(const unsigned char *fb, size_t len);

// Whether this machine lets us make the namespaces (and UPGRADER_NO_SANDBOX is not 1).
bool devsim_available(void);
