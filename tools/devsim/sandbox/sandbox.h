#pragma once
// The device sandbox: a folder laid out like the device (devsim_create) and a runner that enters it
// in new user, mount, PID, IPC, UTS and network namespaces with pivot_root (devsim_run). The program
// under test runs "reboot", "umount /etc/" and "cp /bin/ /tmp/ -rf" on fixed paths, so on a host it
// runs only this way. Used by the devsim tool and by the in-test sandbox helper.

#include "platform/host/sandbox_paths.h"
#include "platform/scoped.h"

#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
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

// The upgrader binary and resources folder a new root gets: those installed beside this program, else
// the build's own.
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

// File helpers and the entry into a root, for the rooms that lay out and read roots of their own.

// Joins a root and a path inside it ("/r" + "/dev/mtd0").
std::string fs_join(const std::string &root, const char *inside);

// The lines of text from offset from on, without their line ends; a last line without one counts
// too unless complete_only (a log that is still being written).
std::vector<std::string> fs_lines(const std::string &text, size_t from = 0, bool complete_only = false);

// Each returns 0, or -1 with errno set; none logs.
int fs_mkdirs(const std::string &path, mode_t mode);
int fs_write(const std::string &path, const std::string &text, mode_t mode);
int fs_append(const std::string &path, const std::string &text);
int fs_fill(const std::string &path, uint64_t size, unsigned char byte);
int fs_copy_file(const std::string &src, const std::string &dst, mode_t mode);
int fs_symlink(const char *target, const std::string &link);
// Copies the contents of one open directory into another: files, folders, symlinks and FIFOs.
int fs_copy_tree_at(int src_dir, int dst_dir);
// Removes everything inside an open directory (the directory stays).
int fs_clear_at(int dir);
int fs_remove_tree(const std::string &path);

// Whole file; false when it cannot be read.
bool fs_read(const std::string &path, std::string *out);
bool fs_read_bytes(const std::string &path, std::vector<unsigned char> *out);

// The library folders of this machine that a root gets read-only: "usr/lib" and the like, where they
// exist, and "lib" style names that are symlinks here (mirrored as the same symlinks).
struct fs_library_dir {
    std::string name; // relative to / ("usr/lib64")
    std::string link; // symlink target when the host has a symlink of that name, else empty
};
std::vector<fs_library_dir> fs_library_dirs(void);

// What the entered process needs; filled by the runner before it forks.
struct enter_plan {
    std::string root;              // real path of the root
    int report_fd = -1;            // write end: the init's host pid, then ready or an error
    int go_fd = -1;                // read end: one byte lets the command start
    int stop_fd = -1;              // read end: a byte or end of file ends the run
    std::vector<int> close_fds;    // descriptors of the runner that stay outside
    std::vector<std::string> env;  // the command's whole environment
    std::vector<std::string> argv; // command, when body is empty
    const std::function<int()> *body = nullptr;
    const std::vector<unsigned char> *shm_image = nullptr; // null: no segment
    size_t shm_size = 0;
    int32_t shm_state = 0;
    bool power_cut = false; // a power cut is armed: SIGPWR from inside ends the device
};

// One record on the report pipe.
struct enter_report {
    int32_t kind;   // ENTER_*
    int32_t value;  // the pid for ENTER_PID
    char text[248]; // the reason for ENTER_ERROR
};
inline constexpr int32_t ENTER_PID = 1;
inline constexpr int32_t ENTER_READY = 2;
inline constexpr int32_t ENTER_ERROR = 3;

// Runs in the runner's fresh child: makes the namespaces, forks the init that enters the root and
// starts the command, and exits with the command's status (0..255, 128 + signal). Never returns.
[[noreturn]] void enter_sandbox(const enter_plan *plan);

// In a throwaway child: whether this machine allows the namespaces, maps and mounts an entry makes.
// Returns 0, or -1. Changes the calling process for good, so call it only in a process that exits.
int enter_probe(void);

// Paths inside a root, opened from outside as the sandbox itself would resolve them: symlinks are
// taken relative to the root (a link to /etc/passwd means <root>/etc/passwd), never the machine's.
// The runner works as the user who started it, so every file it touches in a root that a command
// has run in goes through these. Each returns a descriptor or 0, or -1 with errno set.
int root_open(int root_fd, const char *inside, int flags, mode_t mode);
int root_unlink(int root_fd, const char *inside);
// Writes all of buf, going on after a short write or an interrupted one; 0 or -1.
int fs_write_all(int fd, const void *buf, size_t len);
// A regular file inside the root opened for appending (created when missing), or -1.
int root_open_append(int root_fd, const char *inside);
int root_append(int root_fd, const char *inside, const std::string &text);
// A regular file's whole content; false for anything else (a FIFO or device would never end).
bool root_read_regular(int root_fd, const char *inside, std::string *out);
long long root_size(int root_fd, const char *inside);
// Binds a datagram socket at a path inside the root, replacing what is there. Returns the socket.
int root_bind_datagram(int root_fd, const char *inside);

// The text of /app/version.conf for an installed RomVersion.
std::string devsim_version_conf_text(const std::string &rom_version);

// Seconds on the monotonic clock.
double devsim_now_s(void);

struct watch_listener {
    int id;
    unique_fd fd;
};

struct watch_key {
    devsim_key key;
    bool sent = false;
};

// Everything the runner watches while the command runs.
struct watch {
    int root_fd = -1; // every path of the root is opened through it (root_open)
    unique_fd syslog_fd;
    std::vector<watch_listener> listeners;
    // The record files, opened at their first line and kept for the run: opening one for every
    // line made the collector slower than a burn's logging, and the program then waited on it.
    unique_fd syslog_log, ipc_log;
    unique_fd fifo_fd;
    std::vector<watch_key> keys;
    double started = 0;
    int notices = 0;
};

// Binds the collector and listener sockets and opens the FIFO when there are keys. Returns 0, or -1
// with the reason printed; watch_close undoes what was done either way.
int watch_open(watch *w, const devsim_run_options *opts);
// Waits up to timeout_ms for datagrams (or for wake_fd to become readable, when it is not -1),
// records them, and sends the keys that are due.
void watch_collect(watch *w, int timeout_ms, int wake_fd);
// Closes the sockets and removes their files from the root.
void watch_close(watch *w);
// The panel's bar as text, "[##########----------]  50%", or a blank one for a percentage below 0
// (the panel shows none); above 100 shows a full bar.
std::string watch_bar_text(int percent);
// Redraws the status line: time, flash erased and written since the run began, reboot requests.
void watch_show_progress(int root_fd, long long devices_log_start, double elapsed, int reboots);

// What the summary compares against: the flash before the run and where the logs ended.
struct before_run {
    std::string mtd[DEVSIM_MTD_COUNT];
    long long reboot_log = 0;
    long long devices_log = 0;
};

void summary_take_before(int root_fd, before_run *b);
void summary_fill(int root_fd, const before_run *b, devsim_run_result *out);
