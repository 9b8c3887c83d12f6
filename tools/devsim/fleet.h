#pragma once
// A fleet for pre-flight: one device a line as JSON,
//   {"name": "...", "hwver": "...", "rom_version": "...", "vars": {"NAME": "VALUE"}, "tool_exists": false}
// every key optional (a missing one keeps the base description's value). The file is read as a
// stream; each line is keyed by the description it gives (everything but its name, canonical: the
// variables merged and sorted), each distinct description is checked once in a pool of workers that
// each reuse one device root, and every line's result is written in input order as soon as it is
// known, with at most a window of lines waiting for an earlier one.

#include "tools/devsim/device_desc.h"
#include "tools/devsim/preflight.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
