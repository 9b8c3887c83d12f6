#pragma once
// The device: the commands that work on one root (create, run, key, shot, verify, devinfo), and the
// described device that check and powercut lay out roots from.
//
// One described device: what devsim create lays out, plus what the device-information store holds
// (the hardware-version text, the variables), the installed RomVersion or none, and whether an
// upgrader tool is already at /tmp/upgrader_tool. The subcommands that answer for a device that
// exists only as a description (devsim check, the power-cut sweep) take these options and lay out a
// throwaway root from them.

#include "tools/devsim/cli/cli.h"
#include "tools/devsim/sandbox/sandbox.h"

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct device_desc {
    devsim_create_options create; // create.rom_version is the installed version when has_rom_version
    bool has_rom_version = true;  // false ("none"): the root has no /app/version.conf
    std::string hwver;            // the hardware-version slot's text; empty: left as the store makes it
    std::vector<std::pair<std::string, std::string>> vars; // store variables, set in this order
    bool tool_exists = false;                              // /tmp/upgrader_tool is there already
};

// The option lines for a usage text (each "  --name ...  what", ending in a line end).
extern const char DEVICE_DESC_USAGE[];

// The device options as rows for a command's table: --hwver TEXT, --rom-version A.B.C.D.E|none,
// --var NAME=VALUE (repeatable), --tool-exists, and devsim create's options.
std::vector<cli_option> device_desc_option_rows(device_desc *desc);

// Takes the device option at argv[*i]. Returns 1 and moves *i onto the option's last word when
// taken, 0 when argv[*i] is none of them, -1 for a bad value (said on standard error, after who).
int device_desc_option(int argc, char **argv, int *i, device_desc *desc, const char *who);

// The checks the option parser makes, for descriptions that come from elsewhere (a fleet file).
// Each returns 0, or -1 with the reason in *why.
int device_desc_set_hwver(device_desc *desc, const std::string &text, std::string *why);
int device_desc_add_var(device_desc *desc, const std::string &name, const std::string &value,
                        std::string *why);
// The same checks alone, for a reader that keys lines before it makes a description of them.
int device_desc_check_hwver(std::string_view text, std::string *why);
int device_desc_check_var(std::string_view name, std::string_view value, std::string *why);
// "none" means no version file.
void device_desc_set_rom_version(device_desc *desc, const std::string &text);

// Lays out root as devsim create does with desc->create, then the version file and the tool file as
// described. The store is not filled: that takes the root entered (device_desc_fill_store).
// Returns 0, or -1 with the reason on standard error.
int device_desc_layout(const char *root, const device_desc *desc);

// Writes or removes /app/version.conf and /tmp/upgrader_tool under root ("" inside the entered root)
// as desc has them, for a root laid out once and described again. Returns 0, or -1 with errno set.
int device_desc_put_files(const char *root, const device_desc *desc);

// Inside the entered root: initialises the store and writes the variables and the hardware-version
// text into it. Returns 0, or -1 with the reason in *why.
int device_desc_fill_store(const device_desc *desc, std::string *why);

// Both steps: lays out root and enters it once to fill the store. A root ready for devsim run.
// Returns 0, or -1 with the reason on standard error.
int device_desc_make_root(const char *root, const device_desc *desc);

// The devsim subcommands. Each takes the arguments after its own name (argv[0] is the subcommand)
// and returns the process exit status. cli/main.cpp dispatches through its table of these.

int devsim_cmd_create(int argc, char **argv);

// What goes beside a devsim run given --view (the view, in the tool): start before the run (-1: the
// run is not made), end after it with its exit status.
struct devsim_run_beside {
    std::function<int(const std::string &root, int port)> start;
    std::function<void(int status)> end;
};
int devsim_cmd_run(int argc, char **argv, const devsim_run_beside *beside = nullptr);
int devsim_cmd_key(int argc, char **argv);

// The option rows of devsim create, for commands that lay out a root of their own.
std::vector<cli_option> devsim_create_option_rows(devsim_create_options *opts);

// Makes SIGINT, SIGTERM and SIGHUP set the flag it returns, for devsim_run_options::interrupted: a
// subcommand then ends its runs in order. A process forked after the call has its own copy.
const volatile sig_atomic_t *devsim_catch_interrupts(void);

// devsim devinfo ROOT get NAME | set NAME VALUE | hwver TEXT | dump
// Edits the device-information store of a device root with the store library itself, run inside
// the root, so a device can be prepared (lock variables, SW_protect, MID_VERSION, the
// hardware-version slot) before the upgrader runs on it.

// argv[0] is the subcommand's name. Returns the exit status: 0 done, 1 the store refused or the
// variable is missing, 2 bad usage or a root that cannot be entered.
int devsim_devinfo_main(int argc, char **argv);

// devsim verify ROOT PACKAGE: whether the flash of a device root holds the flash partitions of a
// package, each compared byte for byte with /dev/mtdN from the device's start, the place the check
// record gives every partition unless a partition map moves it.

struct devsim_verify_row {
    uint32_t index;        // the partition's place in the package
    uint32_t id;           // N of /dev/mtdN
    uint32_t size;         // bytes of data in the package
    uint64_t differing;    // bytes of the flash that differ from the package (missing ones count)
    int64_t first_differs; // offset of the first differing byte, -1 when there is none
};

// The whole of /dev/mtdN of a root, read as the sandbox resolves the path. False (errno set) when it
// cannot be read.
bool devsim_read_flash(const char *root, uint32_t id, std::string *out);

// Compares every flash partition of the package image with the root's flash. Returns the number of
// partitions that differ (0: the flash holds the package), or -1 with the reason in err when the
// package cannot be walked or a device not read. rows gets one entry per flash partition.
int devsim_verify(const char *root, const uint8_t *image, size_t len, std::vector<devsim_verify_row> *rows,
                  char *err, size_t err_len);

// argv[0] is the subcommand. Returns the exit status: 0 the flash holds the package, 1 it does not or
// it cannot be read, 2 bad usage.
int devsim_verify_main(int argc, char **argv);

// devsim shot ROOT OUT.png: what a device root's panel shows, as a portrait 272 x 480 PNG.

// argv[0] is the subcommand ("shot"), argv[1] the device root, argv[2] the PNG to write ("--help" alone
// prints the usage). Returns the exit status: 0; 1 when the framebuffer cannot be read or the PNG not
// written; 2 for bad usage.
int devsim_shot_main(int argc, char **argv);
