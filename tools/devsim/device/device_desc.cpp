// A described device: its options, and the throwaway root laid out from it.
#include "tools/devsim/device/device.h"

#include "libupgrader/devinfo/devinfo.h"
#include "libupgrader/devinfo/param.h"
#include "tools/devsim/sandbox/sandbox.h"
#include "upgrader/upgrader.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// Builds a device_desc from options or from direct setter calls, and makes a device root from it
// in two stages. device_desc_layout works from outside: it lays out the tree and then puts or
// removes the version and tool files. device_desc_fill_store must run inside the entered root, so
// device_desc_make_root passes it to devsim_run as the body. The option rows write through the
// desc pointer they were given, and the setters they call make the same checks for every caller.
const char DEVICE_DESC_USAGE[] =
    "  --hwver TEXT            the hardware-version slot, e.g. 50.79.0.0.1.0.0.0 (default: left empty)\n"
    "  --rom-version V|none    installed RomVersion in /app/version.conf; none: no such file\n"
    "  --var NAME=VALUE        a variable of the device-information store; repeatable\n"
    "  --tool-exists           /tmp/upgrader_tool is there already\n"
    "  and the options of devsim create (devsim create --help)\n";

// A written tool that does nothing, should a whole run start it.
static const char TOOL_FILE[] = "#!/bin/sh\nexit 0\n";

// Exactly DEVINFO_KEY_LEN - 1 characters still pass; an empty text passes too and later means that
// the slot is not written.
int device_desc_check_hwver(std::string_view text, std::string *why)
{
    // The slot holds the text and its NUL.
    if (text.size() + 1 > static_cast<size_t>(DEVINFO_KEY_LEN)) {
        *why = "a hardware version holds at most " + std::to_string(DEVINFO_KEY_LEN - 1) + " characters";
        return -1;
    }
    return 0;
}

int device_desc_check_var(std::string_view name, std::string_view value, std::string *why)
{
    if (name.empty()) {
        *why = "a variable needs a name";
        return -1;
    }
    // The message shows at most 40 characters of the name, since the name itself may be the part
    // that is too long.
    if (name.size() >= DEVINFO_VALUE_MAX || value.size() >= DEVINFO_VALUE_MAX) {
        *why = "variable " + std::string(name.substr(0, 40)) + " is longer than the store holds";
        return -1;
    }
    return 0;
}

int device_desc_set_hwver(device_desc *desc, const std::string &text, std::string *why)
{
    // Checked before the assignment, so a refused text leaves the description as it was.
    if (device_desc_check_hwver(text, why) < 0) return -1;
    desc->hwver = text;
    return 0;
}

int device_desc_add_var(device_desc *desc, const std::string &name, const std::string &value,
                        std::string *why)
{
    if (device_desc_check_var(name, value, why) < 0) return -1;
    // A repeated name is appended, not replaced: both pairs reach the store, the later one last.
    desc->vars.emplace_back(name, value);
    return 0;
}

void device_desc_set_rom_version(device_desc *desc, const std::string &text)
{
    desc->has_rom_version = text != "none";
    // For "none" create.rom_version keeps its former text and devsim_create still gets it; the
    // file goes away afterwards, in device_desc_put_files.
    if (desc->has_rom_version) desc->create.rom_version = text;
}

std::vector<cli_option> device_desc_option_rows(device_desc *desc)
{
    std::vector<cli_option> rows = {
        cli_value("--hwver", [desc](const char *v, std::string *why) {
            return device_desc_set_hwver(desc, v, why) == 0;
        }),
        cli_value("--rom-version", [desc](const char *v, std::string *) {
            device_desc_set_rom_version(desc, v);
            return true;
        }),
        cli_value("--var", [desc](const char *v, std::string *why) {
            // Split at the first '=', so A=B=C gives the name A and the value B=C. With =x the
            // name is empty and device_desc_add_var refuses it.
            const char *eq = strchr(v, '=');
            if (!eq) {
                *why = std::string("--var wants NAME=VALUE, not ") + v;
                return false;
            }
            return device_desc_add_var(desc, std::string(v, eq), eq + 1, why) == 0;
        }),
        cli_flag("--tool-exists", &desc->tool_exists),
    };
    // The rows of devsim create include a --rom-version of their own; the one above, which knows
    // "none", stands before it in the table.
    for (cli_option &row : devsim_create_option_rows(&desc->create))
        rows.push_back(std::move(row));
    return rows;
}

int device_desc_option(int argc, char **argv, int *i, device_desc *desc, const char *who)
{
    std::string why;
    int rc = cli_take(device_desc_option_rows(desc), argc, argv, i, &why);
    if (rc < 0) fprintf(stderr, "%s: %s\n", who, why.c_str());
    return rc;
}

static int remove_file(const std::string &path)
{
    // A file that is not there counts as removed. On any other failure errno is still the one
    // unlink set, which callers print.
    return unlink(path.c_str()) < 0 && errno != ENOENT ? -1 : 0;
}

int device_desc_put_files(const char *root, const device_desc *desc)
{
    const std::string version = fs_join(root, "/app/version.conf");
    const std::string tool = fs_join(root, UPGRADER_TOOL_PATH);
    // Each file is either written or removed, never just skipped, so a root used again does not
    // keep a file from its earlier description.
    int rc = desc->has_rom_version
                 ? fs_write(version, devsim_version_conf_text(desc->create.rom_version), 0644)
                 : remove_file(version);
    // Done only when the version file went well, so a failure there keeps its result and its
    // errno.
    if (rc == 0) rc = desc->tool_exists ? fs_write(tool, TOOL_FILE, 0755) : remove_file(tool);
    return rc;
}

int device_desc_layout(const char *root, const device_desc *desc)
{
    // Comes first because the next step corrects files inside the tree that this one lays out.
    if (devsim_create(root, &desc->create) < 0) return -1;
    if (device_desc_put_files(root, desc) < 0) {
        fprintf(stderr, "devsim: writing /app/version.conf or %s in %s: %s\n", UPGRADER_TOOL_PATH, root,
                strerror(errno));
        return -1;
    }
    return 0;
}

int device_desc_fill_store(const device_desc *desc, std::string *why)
{
    if (kiv_devinfo_init() != 0) {
        *why = "the device-information store did not initialise";
        return -1;
    }
    // The first refusal ends the loop; variables set before it are not taken back.
    for (const auto &[name, value] : desc->vars) {
        if (kiv_devinfo_set_exten_variable(name.c_str(), value.c_str()) != 0) {
            *why = "the store refused " + name + "=" + value;
            return -1;
        }
    }
    if (desc->hwver.empty()) return 0;
    // Written with its NUL, as the package check writes it back.
    int len = static_cast<int>(desc->hwver.size()) + 1;
    // Success is the full count coming back: for 50.79.0.0.1.0.0.0, 17 characters, len is 18 with
    // the NUL. Any other count is a failure.
    if (kiv_devinfo_set_hwver_key(desc->hwver.c_str(), len) != len) {
        *why = "writing the hardware-version slot failed";
        return -1;
    }
    return 0;
}

int device_desc_make_root(const char *root, const device_desc *desc)
{
    if (device_desc_layout(root, desc) < 0) return -1;
    devsim_run_options opts;
    opts.root = root;
    opts.quiet = true;
    opts.timeout_s = 60;
    // The reason goes to standard error from inside; the status tells the runner.
    opts.body = [desc] {
        std::string why;
        if (device_desc_fill_store(desc, &why) == 0) return 0;
        fprintf(stderr, "devsim: %s\n", why.c_str());
        return 1;
    };
    devsim_run_result result;
    // A negative return means the run itself failed; a body that could not fill the store shows up
    // as a nonzero status below.
    if (devsim_run(&opts, &result) < 0) return -1;
    if (result.status != 0) {
        fprintf(stderr, "devsim: the store of %s could not be filled (status %d)\n", root, result.status);
        return -1;
    }
    return 0;
}
