#pragma once
// One self-contained page (inline style and SVG, no script, nothing fetched) for a power-cut sweep
// and for a fleet check, from the same records that their text and JSON printers take.

#include "tools/devsim/powercut_cmd.h"
#include "tools/devsim/preflight.h"

#include <string>
#include <vector>

// The sweep: a timeline of the cut points against the partitions (and the store and /config), each
// cell coloured by the state the cut left, a row for whether the boot after the cut finishes the
// upgrade, the windows in which a partition is unusable and the first erase marked, and the checks.
std::string report_sweep_html(const sweep_result &r);
// The fleet: the counts per verdict and per refusal code as bar charts, and the table.
std::string report_fleet_html(const std::vector<preflight_result> &results, double seconds, int jobs);

// Writes a page to path. Returns 0, or -1 with the reason on standard error.
int report_write(const char *path, const std::string &page);
