#pragma once
// Runs a test body inside a fresh device root: fork, new user/mount/PID/IPC/UTS/network namespaces,
// pivot_root into the root, then the body (the code is already loaded). Code that opens the device's
// fixed paths (/dev/mtdN, /dev/log, /tmp/..., /var/ipc/...) is tested only this way.

#include "tools/devsim/sandbox/sandbox.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct sandbox_options {
    std::string profile = "default"; // devsim create --profile
    std::string rom_version;         // installed RomVersion in /app/version.conf; empty: the default
    std::string devices_conf_extra;  // text appended to /etc/devsim/devices.conf
    double time_scale = 0.01;        // DEVSIM_TIME_SCALE inside
    // Further settings of the root and the run (devsim create and devsim run options).
    int language = 0;
    int killapps_status = 0;
    bool install_upgrader = true; // this build's upgrader at /basic/bin/upgrader
    devsim_mtd_settings mtd[DEVSIM_MTD_COUNT];
    bool keep_frames = false;      // every refreshed frame under /var/log/devsim/frames
    std::vector<int> listeners;    // IPC ids whose datagrams land in /var/log/devsim/ipc.log
    std::vector<std::string> keys; // "CODE@SECONDS" or "CODE@when-log-matches:TEXT"
    double timeout_s = 120;        // a body still running then is ended (status 128 + SIGKILL)
    double reboot_grace_s = 1.0;
    std::string shm_package;      // host path: the segment 0xA130 holds it from byte 32
    int32_t shm_state = 0;        // the segment's state word
    size_t shm_size = 0;          // 0: 16 MiB, or 32 MiB when the package needs it
    std::vector<std::string> env; // extra NAME=VALUE entries
    uint64_t power_cut = 0;       // the flash request at which the device loses its power; 0: none
};

class sandbox {
public:
    // Creates a fresh root under a new temporary folder; removed by the destructor.
    // A root that cannot be made is a test failure, and run() then returns -1.
    explicit sandbox(const sandbox_options &opts = {});
    ~sandbox();
    sandbox(const sandbox &) = delete;
    sandbox &operator=(const sandbox &) = delete;

    // Whether this machine can make sandboxes (user namespaces); tests GTEST_SKIP() when not.
    // False when UPGRADER_NO_SANDBOX=1 (the run under qemu-user sets it).
    static bool available();
    // UPGRADER_TEST_SLOWDOWN (>= 1): the sandbox's runs stretch their time scale and limits by it, and
    // so must a test's runs that set a time scale of their own.
    static double slowdown();

    // Runs body inside the root and waits. Returns the body's exit status (0..255), or 128 + signal.
    // A GoogleTest failure inside the body makes the status non-zero. The body sees the command's
    // environment only (PATH=/sbin:/bin, DEVSIM_TIME_SCALE, the options' env), and its changes to
    // process-wide state stay in the sandboxed copy of this process.
    int run(const std::function<int()> &body);
    // The same for a body that uses ASSERT_*: the status is 0 when it raised no failure, else 1.
    int run_test(const std::function<void()> &body);
    // Runs a command of the root (PATH=/sbin:/bin) and returns its status, as devsim run does.
    int run_command(const std::vector<std::string> &argv);
    // The summary of the last run (reboot requests, IPC notices, flash changes, violations).
    const devsim_run_result &last_run() const { return last_; }
    // The options later runs use (the segment, keys, time-out); the root's layout is made already.
    sandbox_options &options() { return opts_; }

    // The host path of a path inside the root ("/tmp/x" -> "<root>/tmp/x").
    std::string path(const std::string &inside) const;
    std::string read(const std::string &inside) const; // whole file, empty when missing
    void write(const std::string &inside, const std::string &text) const;

    std::vector<std::string> syslog_lines() const; // /var/log/devsim/syslog.log, one message each
    std::vector<std::string> device_log() const;   // /var/log/devsim/devices.log lines
    const std::string &root() const { return root_; }

private:
    int run_options(devsim_run_options *run);

    std::string root_;
    sandbox_options opts_;
    devsim_run_result last_;
};
