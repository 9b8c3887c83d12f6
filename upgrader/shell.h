#pragma once
// Shell commands with a time-out and retries, the reboot request, the reboot watchdog and the handler
// for terminating signals.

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
// any other value runs plain "reboot". Callers wait and retry on their own schedule.
void upgrader_reboot(int reboot_copy_state);

// Thread body: after 600 s asks for a reboot, then again about every 11 s. Never returns.
[[noreturn]] void *reboot_watchdog(void *unused);
// Starts reboot_watchdog in a detached thread of its own. Returns 0, or the pthread_create error.
int reboot_watchdog_start(void);

// Logs which signal arrived and on which thread, then ends the process with status 0 through exit.
[[noreturn]] void upgrader_signal_handler(int sig);
// Installs upgrader_signal_handler for SIGINT, SIGSEGV, SIGILL, SIGHUP, SIGQUIT, SIGABRT and SIGBUS,
// in this order. Returns 0, or -1 when one of them cannot be installed (the rest are still tried).
int upgrader_signal_install(void);
