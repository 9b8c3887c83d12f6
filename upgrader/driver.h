#pragma once
// The upgrade driver: start-up, the run mode chosen by the argument count, the path test, and the
// package file mapped read-only. main() only guards the host and calls driver_run.

#include "rom.h"

#include <cstddef>
#include <cstdint>

inline constexpr char UPGRADER_NAME[] = "upgrader";
inline constexpr char UPGRADER_VERSION[] = "1.0.0.62";
inline constexpr char UPGRADER_BIN[] = "/basic/bin/upgrader";
inline constexpr char UPGRADER_TOOL_PREFIX[] = "/tmp/upgrader_tool"; // matched on its 18 characters

enum driver_mode {
    DRIVER_MODE_SHM,     // no argument: the image is in the shared-memory segment
    DRIVER_MODE_FILE,    // the package path
    DRIVER_MODE_DIRECT,  // the package path and a second word: the reduced procedure
    DRIVER_MODE_REFUSED, // three or more arguments
};

// A package file mapped read-only and private; the driver owns it for the whole run.
struct package_file {
    int fd;              // -1 when closed
    const uint8_t *data; // null when not mapped
    size_t len;          // the file size at the time of mapping
};

// What the driver holds for a run.
struct driver_state {
    int argc;
    char **argv;
    const char *argv0; // argv[0], or "" when the vector is empty
    driver_mode mode;
    int result;         // the run's result and exit status; 0 until a failure sets it
    int detail;         // the code shown beside the failure text
    int upgrader_state; // the segment's state word; 0 in file mode
    package_file package;
    RomHeader header;                               // decoded header copy
    PartitionHeader partitions[ROM_MAX_PARTITIONS]; // partition header copies, in package order
    uint32_t partitions_read;                       // how many of them hold a record
};

// The run mode for the C argc (program name included).
driver_mode driver_mode_for(int argc);

// The whole run: start-up, then the mode's procedure. Returns the exit status.
int driver_run(int argc, char **argv);

// Opens the process log and logs the banner. Always succeeds.
void driver_startup(void);

// Everything after start-up: logs the arguments and runs the mode's procedure. Returns the exit
// status. Split from driver_run so a test can open its own log first.
int driver_dispatch(driver_state *state, int argc, char **argv);

// Whether argv0 may run the full procedure: exactly UPGRADER_BIN or beginning with
// UPGRADER_TOOL_PREFIX. Logs "upgrader path error\n" when not. Returns 1 when it may, 0 when not.
int driver_path_allowed(const char *argv0);

// Opens path read-only and maps the whole file read-only and private into *out. Returns 0, -196 when
// it does not open, or -195 when it cannot be sized or mapped (an empty file included); logs the
// failure. On failure nothing stays open.
int package_file_open(const char *path, package_file *out);
// Unmaps and closes; safe on a closed record.
void package_file_close(package_file *file);

// Copies and decodes the header and the partition headers that lie inside the image, logging each.
// Stops at the first record that does not fit; never reads past the image. Returns the records read.
uint32_t driver_read_headers(driver_state *state);
