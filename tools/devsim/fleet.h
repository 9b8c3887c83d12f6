#pragma once
// A fleet for pre-flight: one device a line as JSON,
//   {"name": "...", "hwver": "...", "rom_version": "...", "vars": {"NAME": "VALUE"}, "tool_exists": false}
// every key optional (a missing one keeps the base description's value), checked in parallel jobs.

#include "tools/devsim/device_desc.h"
#include "tools/devsim/preflight.h"

#include <cstdint>
#include <cstdio>
#include <string>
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

// The table (name, verdict, code, reason) and the closing counts per verdict and per refusal code.
void fleet_print_table(FILE *out, const std::vector<preflight_result> &results, double seconds, int jobs);
// One JSON object a line, then {"summary": {...}} with the same counts.
void fleet_print_json(FILE *out, const std::vector<preflight_result> &results, double seconds, int jobs);
