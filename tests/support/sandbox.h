#pragma once
// Runs a test body inside a fresh device root: fork, new user/mount/PID/IPC/UTS/network namespaces,
// pivot_root into the root, then the body (the code is already loaded). Code that opens the device's
// fixed paths (/dev/mtdN, /dev/log, /tmp/..., /var/ipc/...) is tested only this way.

#include <functional>
#include <string>
#include <vector>

struct sandbox_options {
    std::string profile = "default";   // devsim create --profile
    std::string rom_version;           // installed RomVersion in /app/version.conf; empty: the default
    std::string devices_conf_extra;    // text appended to /etc/devsim/devices.conf
    double time_scale = 0.01;          // DEVSIM_TIME_SCALE inside
};

class sandbox {
public:
    // Creates a fresh root under a new temporary folder; removed by the destructor.
    explicit sandbox(const sandbox_options &opts = {});
    ~sandbox();
    sandbox(const sandbox &) = delete;
    sandbox &operator=(const sandbox &) = delete;

    // Whether this machine can make sandboxes (user namespaces); tests GTEST_SKIP() when not.
    static bool available();

    // Runs body inside the root and waits. Returns the body's exit status (0..255), or 128 + signal.
    // A GoogleTest failure inside the body makes the status non-zero.
    int run(const std::function<int()> &body);

    // The host path of a path inside the root ("/tmp/x" -> "<root>/tmp/x").
    std::string path(const std::string &inside) const;
    std::string read(const std::string &inside) const;           // whole file, empty when missing
    void write(const std::string &inside, const std::string &text) const;

    std::vector<std::string> syslog_lines() const;   // /var/log/devsim/syslog.log, one message each
    std::vector<std::string> device_log() const;     // /var/log/devsim/devices.log lines
    const std::string &root() const { return root_; }

private:
    std::string root_;
    sandbox_options opts_;
};
