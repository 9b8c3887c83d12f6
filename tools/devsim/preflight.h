#pragma once
// Pre-flight: whether a described device would take a package, answered by the upgrader's own package
// check run against a throwaway root laid out from the description. Nothing is burned and nothing
// outside the throwaway root changes; the root is removed afterwards.

#include "platform/scoped.h"
#include "tools/devsim/device_desc.h"

#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

inline constexpr char PREFLIGHT_ACCEPTED[] = "accepted";
inline constexpr char PREFLIGHT_HANDOVER[] = "hand-over"; // the package's upgrader tool would take over
inline constexpr char PREFLIGHT_REFUSED[] = "refused";
inline constexpr char PREFLIGHT_MALFORMED[] = "malformed"; // a fleet line that describes no device
inline constexpr char PREFLIGHT_ERROR[] = "error";         // the device could not be laid out or entered

// The code a hand-over gives, as the driver sees it.
inline constexpr int PREFLIGHT_HANDOVER_CODE = 11;

// One thing on the device that the check changed.
struct preflight_change {
    std::string what;          // "hardware-version key", "MID_VERSION", "SW_protect", "/tmp/ver_hardware"
    std::string before, after; // "(none)" when it was not there
};

// The answer for one device, plain, so that printers and report writers can take it.
struct preflight_result {
    std::string name;    // the device's name (a fleet line's "name"), or empty
    int line = 0;        // the fleet file's line, 0 for a single device
    std::string verdict; // PREFLIGHT_*
    int code = 0;        // 0, PREFLIGHT_HANDOVER_CODE or the check's negative code
    std::string message; // the code's UPD_MSG_ text without its line end; empty when it has none
    std::string reason;  // the rule in plain words, or why the line or device could not be checked
    std::vector<std::string> partitions; // "/dev/mtdN" that would be written, in package order
    std::vector<std::string> saved;      // the special files the check saved, in plain words
    bool handover = false;               // the upgrader would start the saved or existing tool
    std::vector<preflight_change> changes;
};

// The package check as the driver runs it, on an image in memory: the one call to extend when the
// driver checks more before it (it fills what upgrader_rompack_check fills).
struct RomCheckInfo;
struct RomHeader;
struct PartitionHeader;
int preflight_package_check(const uint8_t *image, size_t image_len, RomCheckInfo *table, RomHeader *header,
                            PartitionHeader *partitions, int *burn_flags);

// The description a check starts from. The check reads neither the flash nor the installed program,
// so its throwaway roots take the small partitions and no /basic/bin/upgrader unless the options say
// otherwise: a fleet of a thousand then writes a thousand small roots, not sixteen gigabytes of erased
// flash.
device_desc preflight_device(void);

struct preflight_options {
    std::string tmp_dir; // where the throwaway roots are made; empty: $TMPDIR or /tmp
    // Set by a signal handler: the check under way is ended in order (its root removed) and none
    // starts after it.
    const volatile sig_atomic_t *interrupted = nullptr;
};

// Checks image against desc in a throwaway root. Always fills *out (verdict PREFLIGHT_ERROR with the
// reason when the device could not be checked or the check was interrupted).
void preflight_check_device(const std::vector<uint8_t> &image, const device_desc &desc,
                            const preflight_options &opts, preflight_result *out);

// One file of a root as it was laid out: its bytes, or none.
struct preflight_kept_file {
    const char *path;
    bool exists = false;
    std::string bytes;
};

// A device root kept for check after check and entered once. The first check lays it out and starts
// a runner that holds the sandbox open; inside, each check runs in a process of its own and puts
// back what it may have changed (the store's files, the files the check writes: its "changed" and
// "saved" lists), so the next one finds what a fresh layout gives. A check that could not put the
// root back ends the sandbox, and the next one lays the root out afresh. Every description checked
// in one server must have the create options of the first (a fleet's lines share them).
struct preflight_server {
    std::string dir;  // the folder made for the root in the options' tmp_dir; empty: none laid out
    std::string root; // dir + "/root"
    std::vector<preflight_kept_file> store; // the store's files as laid out
    device_desc layout;                     // what the root was laid out from
    pid_t runner = -1;                      // the process running the sandbox
    unique_fd channel;                      // to the checker inside: descriptions out, answers in
};

// preflight_check_device in the server's root (started now when it is not). Always fills *out.
void preflight_server_check(preflight_server *server, const std::vector<uint8_t> &image,
                            const device_desc &desc, const preflight_options &opts, preflight_result *out);
// Ends the sandbox and removes the root and its folder. Safe on a server never started.
void preflight_server_stop(preflight_server *server);

// Reads a whole package file. Returns 0, or -1 with the reason in *why.
int preflight_read_package(const char *path, std::vector<uint8_t> *out, std::string *why);

// One result as a JSON object on one line (no line end): name, line, verdict, result, message,
// reason, partitions, saved, handover, changes; and back. from_json returns -1 for a text that is
// not such an object.
std::string preflight_to_json(const preflight_result &r);

// The same object in the three pieces around its line and name, for writing many lines of one
// result: head + line number + middle + name as a JSON string + tail is preflight_to_json's text.
struct preflight_json_pieces {
    std::string head, middle, tail;
};
preflight_json_pieces preflight_json_split(const preflight_result &r);
// A text as a JSON string, quotes included (bytes that are not UTF-8 replaced).
std::string preflight_json_string(const std::string &text);
int preflight_from_json(const std::string &text, preflight_result *out);

// The answer for one device, as a person reads it.
void preflight_print(FILE *out, const preflight_result &r);
