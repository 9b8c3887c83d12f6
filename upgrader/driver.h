#pragma once
// The upgrade driver: start-up, the run mode chosen by the argument count, the process locks, the
// check, the stop of the applications, the burn stage and the tails that end in the failure exit.
// main() only guards the host and calls driver_run.

#include "rom.h"
#include "upgrader.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

class BasicUI;
struct UpgradeShm;

inline constexpr char KILLAPPS_COMMAND[] = "/app/scripts/killapps.sh";
inline constexpr char SETTING_CONF[] = "/config/Phone/General/Setting.conf";
inline constexpr char AUTOPROVISION_MARKER_REMOVE[] = "rm -f /config/upgrader_autop";

enum driver_mode {
    DRIVER_MODE_SHM,     // no argument: the image is in the shared-memory segment
    DRIVER_MODE_FILE,    // the package path
    DRIVER_MODE_DIRECT,  // the package path and a second word: the reduced procedure
    DRIVER_MODE_REFUSED, // three or more arguments
};

// A package file mapped read-only and private, or (on a device with a package key) a private copy of
// the package in memory of this process's own; the driver owns it for the whole run.
struct package_file {
    int fd;              // -1 when closed, and always for a copy
    const uint8_t *data; // null when not mapped
    size_t len;          // the file size at the time of mapping, or the bytes copied
    size_t mapped;       // the length of the mapping at data
};

// What the driver holds for a run. The flash writer borrows the image, the check buffers and ui.
struct driver_state {
    int argc;
    char **argv;
    const char *argv0; // argv[0], or "" when the vector is empty
    driver_mode mode;
    BasicUI *ui;           // created first; deleted by a failure exit that returns
    int reboot_copy_state; // 0 when /sbin/reboot2 was copied to /tmp, else -1
    int cfg_semid;         // SEM_KEY_SAVE_FILE, negative when not obtained
    int memory_semid;      // SEM_KEY_MEMORY (shared-memory mode), negative when not obtained
    int result;            // the run's result and exit status; 0 until a failure sets it
    int detail;            // the code shown beside the failure text
    int upgrader_state;    // the segment's state word; 0 in file mode
    package_file package;  // file and direct mode
    UpgradeShm *shm;       // shared-memory mode; null when not attached
    int shm_id;            // the id of the segment attached; -1 when none
    const uint8_t *image;  // the package image: the private copy on a device with a package key, else
                           // the file mapping or the segment
    size_t image_len;      // bytes of it that may be read
    RomCheckInfo table;
    RomHeader header;                               // decoded header copy
    PartitionHeader partitions[ROM_MAX_PARTITIONS]; // partition header copies, in package order
    int burn_flags[ROM_MAX_PARTITIONS];             // 1 = write partition j
    uint64_t security_counter;                      // signed into the package; 0 without a key
};

// The run mode for the C argc (program name included).
driver_mode driver_mode_for(int argc);

// The whole run: start-up, then the mode's procedure. Returns the exit status; most failed runs
// never return (the failure screen waits for the reboot).
int driver_run(int argc, char **argv);

// The lock that keeps one upgrader per program path, with the names its log lines use.
struct process_lock {
    key_t key;
    const char *name; // "upgrader_process" or "upgrader_tool_process"
};
// The lock for argv0 in file and shared-memory mode: exactly UPGRADER_BIN, or beginning with
// UPGRADER_TOOL_PATH (a longer name such as /tmp/upgrader_tool_b included). Null for any other path,
// after logging "upgrader path error\n".
const process_lock *driver_process_lock_for(const char *argv0);

// Whether the segment's state word reports a failed hand-over (-1, -2): the run ends with -199.
bool driver_state_word_failed(int upgrader_state);
// Whether shared-memory mode stops the applications for this state word (not for 2 or -3, where
// the downloader has stopped them itself).
bool driver_state_word_stops_apps(int upgrader_state);

// Opens path read-only and maps the whole file read-only and private into *out. Returns 0, -196 when
// it does not open, or -195 when it cannot be sized or mapped (an empty file included); logs the
// failure. On failure nothing stays open.
int package_file_open(const char *path, package_file *out);
// Reads the whole file at path (as long as it is when opened) into anonymous memory of this process,
// read-only once filled: no other process can change a byte of it afterwards, and the file is not
// read again. Returns 0, -196 when it does not open, or -195 when it cannot be sized, is empty or a
// folder, cannot be read, or the memory cannot be had; logs the failure. On failure nothing stays.
int package_copy_file(const char *path, package_file *out);
// Copies the package's extent and its signature trailer (the extent computed from live, cut at
// live_len) out of memory another process may write, such as the shared-memory segment, into
// anonymous memory of this process, read-only once filled. The extent of the copy is what a later
// check computes again, so bytes changed during the copy can only make that check fail. Returns 0,
// or -1 when the memory cannot be had (logged).
int package_copy_memory(const uint8_t *live, size_t live_len, package_file *out);
// Unmaps and closes; safe on a closed record.
void package_file_close(package_file *file);

// Runs "/app/scripts/killapps.sh" through the shell. Returns 0 when it exited with 0; otherwise logs
// "killapps failed!\n" and returns -1.
int killapps(void);
