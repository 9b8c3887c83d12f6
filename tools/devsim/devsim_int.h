#pragma once
// Internals shared by the devsim sources: file helpers and the entry into a root.

#include "tools/devsim/devsim.h"

#include "platform/scoped.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Joins a root and a path inside it ("/r" + "/dev/mtd0").
std::string fs_join(const std::string &root, const char *inside);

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
