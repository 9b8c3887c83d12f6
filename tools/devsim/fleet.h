#pragma once
// A fleet for pre-flight: one device a line as JSON,
//   {"name": "...", "hwver": "...", "rom_version": "...", "vars": {"NAME": "VALUE"}, "tool_exists": false}
// every key optional (a missing one keeps the base description's value), checked in parallel jobs.

#include "tools/devsim/device_desc.h"
#include "tools/devsim/preflight.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct fleet_entry {
    int line = 0;
    std::string name;
    device_desc desc;
    std::string error; // not empty: the line describes no device, and this is why
};

// Parses one line (line numbers from 1) on top of base. Blank lines give false (no entry).
bool fleet_parse_line(const std::string &text, int line, const device_desc &base, fleet_entry *out);
// Every line of a file. Returns 0, or -1 when the file cannot be read (the reason in *why).
int fleet_read(const char *path, const device_desc &base, std::vector<fleet_entry> *out, std::string *why);

// Checks every well-formed entry against image in jobs worker processes (at least one), and returns
// one result per entry in input order; a malformed entry gives its PREFLIGHT_MALFORMED result, and
// one left unchecked (interrupted) a PREFLIGHT_ERROR one.
std::vector<preflight_result> fleet_check(const std::vector<uint8_t> &image,
                                          const std::vector<fleet_entry> &entries, int jobs,
                                          const preflight_options &opts);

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

// The table (name, verdict, code, reason) and the closing counts per verdict and per refusal code.
void fleet_print_table(FILE *out, const std::vector<preflight_result> &results, double seconds, int jobs);
// One JSON object a line, then {"summary": {...}} with the same counts.
void fleet_print_json(FILE *out, const std::vector<preflight_result> &results, double seconds, int jobs);
