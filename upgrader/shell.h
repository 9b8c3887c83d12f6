#pragma once
// Shell commands with a time-out and retries, the reboot request, the reboot watchdog and the handler
// for terminating signals.

// The copies the driver makes at start-up in /tmp, where they survive the root file system being
// rewritten, and the commands that make them.
inline constexpr char SYNC_COPY[] = "/tmp/sync";
inline constexpr char REBOOT2_COPY[] = "/tmp/reboot2";
inline constexpr char BIN_COPY_DIR[] = "/tmp/bin";
inline constexpr char SYNC_COPY_COMMAND[] = "cp /bin/sync /tmp/";
inline constexpr char REBOOT2_COPY_COMMAND[] = "cp /sbin/reboot2 /tmp/";
inline constexpr char BIN_COPY_COMMAND[] = "cp /bin/ /tmp/ -rf";

// Runs command through /bin/sh -c, allowing each run timeout_s seconds (0 or less: no limit) and
// repeating a timed-out run up to retries more times (below 0 counts as 0). SIGINT and SIGQUIT are
// ignored and SIGCHLD blocked in the calling thread while it runs; all three are put back on return.
// Returns the exit code (0..255) of a run that ended normally, even non-zero (127 when /bin/sh cannot
// start); -1 when the command is null, the signal state cannot be set or restored, no process can be
// made or waiting fails, the command died of a signal, or every run timed out (each time-out is logged
// with log_warn).
int system_ex(const char *command, int timeout_s, int retries);

// Asks the device to reboot and returns; the results of the commands are not used. reboot_copy_state
// is 0 when the driver copied sync and reboot2 into /tmp (they survive the flash being rewritten);
// any other value runs plain "reboot". A copy that is no longer a file of this user's alone is not run
// (logged): /tmp/sync is then skipped, and plain "reboot" stands in for /tmp/reboot2. Callers wait
// and retry on their own schedule.
void upgrader_reboot(int reboot_copy_state);

// Thread body: after 600 s asks for a reboot, then again about every 11 s. Never returns.
[[noreturn]] void *reboot_watchdog(void *unused);
// Starts reboot_watchdog in a detached thread of its own. Returns 0, or the pthread_create error.
int reboot_watchdog_start(void);

// The exit status of a run ended by a fault signal (SIGBUS, SIGSEGV, SIGILL, SIGFPE, SIGABRT): 128
// plus the signal, as a shell reports a process killed by it, so no fault ever reads as success.
inline constexpr int SIGNAL_FAULT_STATUS_BASE = 128;

// Logs which signal arrived and on which thread ("Catch a signal SIGBUS, thread id %d." and the like).
// A signal that asks the program to stop (SIGINT, SIGQUIT, SIGHUP, ...) then ends the process with
// status 0 through exit. A fault signal ends it at once with _exit (SIGNAL_FAULT_STATUS_BASE + sig):
// the exit handlers may touch what faulted.
[[noreturn]] void upgrader_signal_handler(int sig);
// Installs upgrader_signal_handler for SIGINT, SIGSEGV, SIGILL, SIGHUP, SIGQUIT, SIGABRT, SIGBUS and
// SIGFPE, in this order; the fault signals with SA_RESETHAND, so a fault inside the handler ends the
// process by the signal itself. Returns 0, or -1 when one of them cannot be installed (the rest are
// still tried).
int upgrader_signal_install(void);
