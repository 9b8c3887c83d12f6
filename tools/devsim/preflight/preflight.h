#pragma once
// Pre-flight: whether a described device would take a package, answered by the upgrader's own package
// check run against a throwaway root laid out from the description. Nothing is burned and nothing
// outside the throwaway root changes; the root is removed afterwards.

#include "platform/scoped.h"
#include "tools/devsim/device/device.h"

#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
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

// A fleet for pre-flight: one device a line as JSON,
//   {"name": "...", "hwver": "...", "rom_version": "...", "vars": {"NAME": "VALUE"}, "tool_exists": false}
// every key optional (a missing one keeps the base description's value). The file is read as a
// stream; each line is keyed by the description it gives (everything but its name, canonical: the
// variables merged and sorted), each distinct description is checked once in a pool of workers that
// each reuse one device root, and every line's result is written in input order as soon as it is
// known, with at most a window of lines waiting for an earlier one.

// One line as read, before it is put on top of the base description.
struct fleet_line {
    int line = 0;
    std::string name;  // the line's "name", or "line N"
    std::string error; // not empty: the line describes no device, and this is why
    bool has_hwver = false, has_rom_version = false, has_tool = false;
    std::string hwver, rom_version; // rom_version "none": no version file
    bool tool_exists = false;
    std::vector<std::pair<std::string, std::string>> vars; // the first var_count are this line's
    size_t var_count = 0;
};

// The JSON library behind the reader (simdjson where the build has it).
class fleet_json {
public:
    fleet_json();
    ~fleet_json();
    fleet_json(const fleet_json &) = delete;
    fleet_json &operator=(const fleet_json &) = delete;
    // Reads one line's text into *out: its line number and text first, then the members. Returns
    // 0, or -1 with out->error set (the name is kept when it could be read). Blank lines are the
    // caller's to skip.
    int parse(std::string_view text, int line, fleet_line *out);

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

// The description a line gives on top of base (its variables after base's).
device_desc fleet_line_desc(const device_desc &base, const fleet_line &line);

// How many results have each verdict, and how many refusals each code.
struct fleet_counts {
    std::map<std::string, int> verdicts;
    std::map<int, int> codes; // refusals only
};
inline constexpr const char *FLEET_VERDICT_ORDER[] = {
    PREFLIGHT_ACCEPTED, PREFLIGHT_HANDOVER, PREFLIGHT_REFUSED, PREFLIGHT_MALFORMED, PREFLIGHT_ERROR};
fleet_counts fleet_count_results(const std::vector<preflight_result> &results);
// The refusal codes with their counts, the commonest first.
std::vector<std::pair<int, int>> fleet_refusals_by_count(const fleet_counts &c);
// A refusal code's UPD_MSG_ text without its line end, or "(no UPD_MSG_ text)".
std::string fleet_refusal_message(int code);
// The table's code column ("-" for a device not checked) and its reason column (for an accepted
// device, what it would go through).
std::string fleet_code_column(const preflight_result &r);
std::string fleet_reason_column(const preflight_result &r);

// Lines that may wait for an earlier line's answer while later ones are read; the workers run ahead
// by as many distinct devices as these lines hold.
inline constexpr size_t FLEET_WINDOW = 4096;
// A worker's start (laying out and entering its root) costs some ten checks in a root it keeps: a
// new one is started only for more waiting devices than this for each worker there is.
inline constexpr size_t FLEET_QUEUE_PER_START = 8;

struct fleet_options {
    int jobs = 1;              // worker processes at most (each started when the others are busy)
    bool json = false;         // one JSON object a line, then {"summary": ...}; else the table
    bool keep_results = false; // also keep every line's result (for a page): grows with the file
    size_t window = FLEET_WINDOW;
    size_t queue_per_start = FLEET_QUEUE_PER_START;
    preflight_options check;
};

struct fleet_outcome {
    int lines = 0;    // lines answered
    int distinct = 0; // distinct devices checked (not those an interrupt left unchecked)
    int jobs = 0;     // workers started (at least 1)
    fleet_counts counts;
    double seconds = 0;
    bool interrupted = false;
    std::vector<preflight_result> results; // with keep_results
};

// Checks every line of the fleet file at path against image and writes each line's result to out in
// input order, then the summary (the table's closing counts, or the JSON summary line). Returns 0,
// or -1 when the file cannot be read (the reason in *why; the lines read before a read error are
// answered all the same).
int fleet_check_file(const char *path, const std::vector<uint8_t> &image, const device_desc &base,
                     const fleet_options &opts, FILE *out, fleet_outcome *outcome, std::string *why);

// What the two JSON readers of a fleet line share: each member of the line's object goes through
// these, so the rules and the reasons are the same whichever library read the text.

enum class fleet_value { string, integer, boolean, object, other };

// A member's value as the reader saw it: text holds a string's bytes or an integer's digits.
struct fleet_member {
    fleet_value kind = fleet_value::other;
    std::string_view text;
    bool flag = false;
};

// Sets out->error. Returns -1.
int fleet_fail(fleet_line *out, std::string why);
// Starts a line: its number, "line N" as its name, nothing else set.
void fleet_line_start(fleet_line *out, int line);
// One member of the line's object; "vars" comes here only when it is not an object (an error).
// Returns 0, or -1 with out->error set.
int fleet_take_member(fleet_line *out, std::string_view key, const fleet_member &value);
// One member of "vars". Returns 0, or -1 with out->error set.
int fleet_take_var(fleet_line *out, std::string_view name, const fleet_member &value);

// devsim check PACKAGE [device options] [--json]
// devsim check PACKAGE --fleet FILE [--jobs N] [--json]
// Whether a described device, or each device of a fleet file, would take the package, answered by the
// upgrader's own package check in a throwaway device root (above).

// argv[0] is the subcommand's name. Returns the exit status: 0 accepted (every device), 1 refused
// (any device, or a malformed fleet line), 2 bad usage, a file that cannot be read or a device that
// could not be checked.
int devsim_check_main(int argc, char **argv);

// The fleet as one self-contained page: the counts per verdict and per refusal code as bar charts,
// and the table.
std::string report_fleet_html(const std::vector<preflight_result> &results, double seconds, int jobs);
