#pragma once
// Whole runs of the upgrader in a device root, time scaled down: the device the packages are built
// for, the packages, and readers of what a run left behind (syslog, IPC notices, killapps calls,
// reboot requests, flash, the screens drawn).

#include "tests/support/packages.h"
#include "tests/support/sandbox.h"
#include "tools/rompack/rompack.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class BasicUI;

// The device every scenario starts from: model 50, OEM 79, match id 1; installed RomVersion
// 40.1.3.0.1 (the legacy model number first, platform 3), so a burn from shared memory also marks
// LINEKEY8 as unused.
inline constexpr char E2E_HWVER[] = "50.79.0.0.1.0.0.0";
inline constexpr char E2E_ROM_VERSION[] = "40.1.3.0.1";
inline constexpr uint32_t E2E_PACKAGE_VERSION = 0x01030002; // 1.3.0.2, one newer than the installed one
inline constexpr uint32_t E2E_INSTALLED_VERSION = 0x01030001;
inline constexpr char E2E_PACKAGE[] = "/tmp/p.rom";
inline constexpr char E2E_UPGRADER[] = "/basic/bin/upgrader";

// Data that is never 0xFF, so written flash always differs from erased flash.
std::vector<uint8_t> e2e_data(size_t size, uint8_t seed);
rompack_partition_recipe e2e_flash_partition(uint32_t id, size_t size, uint8_t seed);
// A package the device accepts: a 70,000-byte kernel for mtd2.
rompack_recipe e2e_recipe(void);
// A partition map (MTD CONFIG) partition with this text as /tmp/mtd.conf.
rompack_partition_recipe e2e_map_partition(const std::string &text);
// A map text in which every partition lies in the flash window (so each differs from the check
// record, whose entries start at 0); without the key of index skip when skip is 0 to 8.
std::string e2e_map_text(int skip = -1);
// The upgrader tool partition: this build's upgrader binary, with version.
rompack_partition_recipe e2e_tool_partition(uint32_t version);

// The options every scenario shares: scale 0.01 (the watchdog's 600 s are 6 s), a listener on id 2,
// a short grace after a reboot request.
sandbox_options e2e_options(void);

// One device root and what its last run left.
class e2e_device {
public:
    explicit e2e_device(const sandbox_options &opts = e2e_options(), const char *hwver = E2E_HWVER);
    sandbox &box() { return sb_; }
    const sandbox &box() const { return sb_; }

    void put(const std::string &inside, const std::vector<uint8_t> &bytes) const;
    void put_package(const std::vector<uint8_t> &image, const char *inside = E2E_PACKAGE) const;
    // Puts the package at E2E_PACKAGE and has the next runs make the segment with it, and state.
    void put_shm_package(const std::vector<uint8_t> &image, int32_t state = 0);
    // Runs the command and returns its status.
    int run(const std::vector<std::string> &argv);
    // Runs this build's driver in a new process of the root, as the program started with argv would
    // run: before runs there first, after gets driver_run's result while that process still lives and
    // gives the run's status (without it, the result's low byte). For what a test must set or read
    // from inside the program's own process.
    int run_driver(const std::vector<std::string> &argv, const std::function<void()> &before = nullptr,
                   const std::function<int(int)> &after = nullptr);

    std::vector<std::string> syslog() const;  // the messages, without the syslog prefix
    std::vector<std::string> ipc() const;     // "type/p1" of each notice id 2 received, in order
    // The run's new reboot.log lines, less the repeats of a request the program retried after its
    // time-out.
    std::vector<std::string> reboots() const;
    bool killapps_ran() const;
    std::string flash(int id) const;         // the whole of /dev/mtdN
    bool flash_erased(int id) const;         // every byte 0xFF
    std::vector<std::string> frames() const; // every refreshed frame, in order
    // Renders a screen in a fresh process in this root, as the panel would show it.
    std::string reference_frame(const std::function<void(BasicUI &)> &draw);
    // Whether one of the run's frames shows the failure screen with text and code, drawn over the
    // progress bar the frame itself shows (or over none).
    bool drew_failure_screen(const std::string &text, int code);
    bool drew_countdown_screen(int code, int seconds = 60);
    // Whether a frame shows the one-line message drawn over that failure screen.
    bool drew_message_over_failure(const std::string &message, const std::string &text, int code);

private:
    sandbox sb_;
    long long frames_before_ = 0;
};

// Whether the texts appear in lines in this order, each in a later line than the one before. On
// failure why tells the first text missing.
bool e2e_in_order(const std::vector<std::string> &lines, const std::vector<std::string> &texts,
                  std::string *why);
bool e2e_has(const std::vector<std::string> &lines, const std::string &text);
// For a process inside the root: waits (for up to a minute, polling every half millisecond) until the
// file at path, such as the syslog or devices.log, holds text. False when it never does.
bool e2e_wait_inside(const char *path, const char *text);
std::string e2e_join(const std::vector<std::string> &lines);
