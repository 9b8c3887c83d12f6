// The fleet's page: the counts per verdict and per refusal code as bar charts, and the table.
#include "tools/devsim/preflight/preflight.h"

#include "tools/devsim/report/report.h"

#include <algorithm>
#include <cstdio>

// Builds the fleet page as one HTML string. The entry point joins fragments from the static
// helpers in page order: head, summary, charts, table, closing tags. The charts draw on tallies of
// the results, the table on the results themselves, and both take a verdict's colour from the same
// mapping.
static const char *verdict_colour(const std::string &verdict)
{
    if (verdict == PREFLIGHT_ACCEPTED) return REPORT_WRITTEN;
    if (verdict == PREFLIGHT_HANDOVER) return REPORT_BETWEEN;
    if (verdict == PREFLIGHT_REFUSED) return REPORT_DAMAGED;
    return REPORT_PARTLY; // malformed lines and devices not checked
}

static std::string fleet_charts(const fleet_counts &c)
{
    // Every verdict bar gets this largest count as its scale: with counts 6 and 3, both get 6.
    int most = 0;
    for (const auto &[verdict, n] : c.verdicts)
        most = std::max(most, n);
    std::string out = "<h2>Verdicts</h2>\n<div class=\"chart\" id=\"verdicts\">\n";
    // Bars follow this list's order; a verdict missing from the list gets no bar, though it still
    // counts towards the scale.
    for (const char *v : FLEET_VERDICT_ORDER) {
        auto it = c.verdicts.find(v);
        if (it != c.verdicts.end()) out += report_bar(v, it->second, most, verdict_colour(v));
    }
    out += "</div>\n<h2>Refusals by code</h2>\n";
    std::vector<std::pair<int, int>> codes = fleet_refusals_by_count(c);
    if (codes.empty()) return out + "<p>No device refused the package.</p>\n";
    out += "<div class=\"chart\" id=\"refusals\">\n";
    // The first count is the scale, which relies on the largest coming first: counts 5, 2, 1 all
    // get 5.
    for (const auto &[code, n] : codes)
        out += report_bar(std::to_string(code) + " " + fleet_refusal_message(code), n, codes.front().second,
                   REPORT_DAMAGED);
    return out + "</div>\n";
}

static std::string fleet_table(const std::vector<preflight_result> &results)
{
    std::string out =
        "<h2>Devices</h2>\n<table id=\"devices\">\n<tr><th>line</th><th>name</th><th>verdict</th>"
        "<th>code</th><th>reason</th></tr>\n";
    for (const preflight_result &r : results) {
        // Text columns are escaped so markup characters in a device name cannot alter the table;
        // the temporaries outlive the call.
        out += report_format("<tr><td>%d</td><td>%s</td><td style=\"color:%s\">%s</td><td>%s</td><td>%s</td></tr>\n",
                      r.line, report_escaped(r.name).c_str(), verdict_colour(r.verdict), report_escaped(r.verdict).c_str(),
                      report_escaped(fleet_code_column(r)).c_str(), report_escaped(fleet_reason_column(r)).c_str());
    }
    return out + "</table>\n";
}

std::string report_fleet_html(const std::vector<preflight_result> &results, double seconds, int jobs)
{
    std::string out = report_page_head("Fleet check");
    // Counts every result, whatever its verdict.
    out += report_format("<div class=\"summary\">%zu devices, checked in %.2f s with %d job%s.</div>\n",
                  results.size(), seconds, jobs, jobs == 1 ? "" : "s");
    out += fleet_charts(fleet_count_results(results));
    out += fleet_table(results);
    return out + "</body></html>\n";
}
