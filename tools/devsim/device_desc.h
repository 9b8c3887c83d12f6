#pragma once
// One described device: what devsim create lays out, plus what the device-information store holds
// (the hardware-version text, the variables), the installed RomVersion or none, and whether an
// upgrader tool is already at /tmp/upgrader_tool. The subcommands that answer for a device that
// exists only as a description (devsim check, the power-cut sweep) take these options and lay out a
// throwaway root from them.

#include "tools/devsim/devsim.h"
#include "tools/devsim/options.h"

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
