// The sweep's page: a timeline of the cut points against the partitions, the store and /config.
#include "tools/devsim/powercut/powercut.h"

#include "tools/devsim/report/report.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

// Timeline geometry, in SVG units.
inline constexpr int LABEL_W = 90; // the row names
// The points share this width evenly, so one point's cell is PLOT_W / count units wide: 9 units
// for 100 points, 0.9 for 1000.
inline constexpr int PLOT_W = 900; // the cut points
inline constexpr int NOTE_W = 230; // the window notes right of the plot
inline constexpr int ROW_H = 22;
inline constexpr int ROW_PITCH = 30;
inline constexpr int PLOT_TOP = 34; // room for the first-erase label
inline constexpr int AXIS_TICKS = 8;

// The table is indexed by the state's value, so its order has to follow the SWEEP_ constants up to
// SWEEP_CHANGED. A value above that takes the damaged colour instead of reading past the table.
static const char *flash_colour(uint8_t state)
{
    static const char *const COLOURS[] = {REPORT_UNTOUCHED, REPORT_WRITTEN, REPORT_ERASED, REPORT_PARTLY,
                                          REPORT_DAMAGED};
    return state <= SWEEP_CHANGED ? COLOURS[state] : REPORT_DAMAGED;
}

// The store and /config share one scale: as before, as after, recovered or between, damaged.
static const char *file_colour(uint8_t state)
{
    // Store and config states both index this table and are both bounded by STORE_DAMAGED, so the
    // two sets of values must keep the same order of meaning.
    static const char *const COLOURS[] = {REPORT_UNTOUCHED, REPORT_WRITTEN, REPORT_BETWEEN, REPORT_DAMAGED};
    return state <= STORE_DAMAGED ? COLOURS[state] : REPORT_DAMAGED;
}

// The boot after a cut: it finishes the upgrade (1) or not (0).
static const char *boot_colour(uint8_t completed)
{
    return completed ? REPORT_WRITTEN : REPORT_DAMAGED;
}

static const char *boot_text(uint8_t completed)
{
    return completed ? "finishes the upgrade" : "does not finish the upgrade";
}

// One row of the timeline: the points' states, consecutive equal ones drawn as one run.
struct timeline_row {
    // Also the key by which sweep_timeline finds the row a window belongs to, so partition rows
    // must be named "mtd" plus the number.
    std::string name;
    // Same order and length as sweep_result::points, because draw_row uses one index for both.
    std::vector<uint8_t> states; // one per point
    const char *(*colour)(uint8_t);
    const char *(*text)(uint8_t);
};

// The left edge of a point's cell. An index equal to count is valid and gives the plot's right
// edge, which is how callers close the last cell. With 300 points, index 150 lands at 90 + 150 *
// 900 / 300 = 540 and index 300 at 990. The count must not be zero.
static double point_x(size_t index, size_t count)
{
    return LABEL_W + static_cast<double>(index) * PLOT_W / static_cast<double>(count);
}

// The index of the first point cut at or after request, or the count when there is none.
static size_t point_at(const sweep_result &r, uint64_t request)
{
    // Stopping at the first match relies on the points being in ascending order of cut.
    size_t i = 0;
    while (i < r.points.size() && r.points[i].cut < request)
        ++i;
    return i;
}

// Merging equal neighbours keeps the number of rectangles down to the number of state changes.
// With three points in states 0, 0, 1 it draws one cell from x 90 to 690 and one from 690 to 990.
static std::string draw_row(const sweep_result &r, const timeline_row &row, int y)
{
    size_t n = r.points.size();
    std::string out = report_format("<text x=\"%d\" y=\"%d\" class=\"label\">%s</text>\n", LABEL_W - 8, y + 16,
                             report_escaped(row.name).c_str());
    for (size_t i = 0; i < n;) {
        size_t j = i;
        while (j + 1 < n && row.states[j + 1] == row.states[i])
            ++j;
        // The right edge is the start of the point after the run, so the last point's own cell is
        // included and neighbouring runs meet without a gap.
        double x0 = point_x(i, n), x1 = point_x(j + 1, n);
        out += report_format("<rect class=\"cell\" data-row=\"%s\" data-state=\"%s\" data-first=\"%" PRIu64
                      "\" data-last=\"%" PRIu64
                      "\" x=\"%.2f\" y=\"%d\" width=\"%.2f\" height=\"%d\" fill=\"%s\">"
                      "<title>cut points %" PRIu64 " to %" PRIu64 ": %s %s</title></rect>\n",
                      report_escaped(row.name).c_str(), row.text(row.states[i]), r.points[i].cut, r.points[j].cut,
                      x0, y, x1 - x0, ROW_H, row.colour(row.states[i]), r.points[i].cut, r.points[j].cut,
                      report_escaped(row.name).c_str(), row.text(row.states[i]));
        i = j + 1;
    }
    return out;
}

// Frames the cells from the window's first to its last cut and writes the range beside the plot.
// An empty window gets only the note, as its first and last are not used.
static std::string draw_window(const sweep_result &r, const sweep_window &w, int y)
{
    size_t n = r.points.size();
    double x_note = LABEL_W + PLOT_W + 10;
    if (w.count == 0)
        return report_format("<text x=\"%.0f\" y=\"%d\" class=\"note\">never unusable</text>\n", x_note, y + 16);
    size_t first = point_at(r, w.first), last = point_at(r, w.last);
    // When w.last lies beyond every point, point_at returns n, and the clamp keeps the frame
    // inside the plot.
    double x0 = point_x(first, n), x1 = point_x(std::min(last + 1, n), n);
    // The frame stands 3 units outside the row above and below, and is at least 2 units wide so
    // that a single cut stays visible among thousands.
    return report_format("<rect class=\"window\" data-mtd=\"%u\" data-first=\"%" PRIu64 "\" data-last=\"%" PRIu64
                  "\" x=\"%.2f\" y=\"%d\" width=\"%.2f\" height=\"%d\" fill=\"none\" stroke=\"#1d2026\" "
                  "stroke-width=\"2\"/>\n"
                  "<text x=\"%.0f\" y=\"%d\" class=\"note\">window %" PRIu64 "&#8211;%" PRIu64 " (%" PRIu64
                  " cuts)</text>\n",
                  w.mtd, w.first, w.last, x0, y - 3, std::max(x1 - x0, 2.0), ROW_H + 6, x_note, y + 16,
                  w.first, w.last, w.count);
}

// Partitions of the package come first, in the package's order and even if no cut changed them.
// Others follow by number, but only when some point found them touched. The store, /config and
// next boot rows close the list.
static std::vector<timeline_row> sweep_rows(const sweep_result &r)
{
    std::vector<timeline_row> rows;
    std::vector<int> ids(r.package_mtds.begin(), r.package_mtds.end());
    for (int id = 0; id < DEVSIM_MTD_COUNT; ++id) {
        bool touched = std::any_of(r.points.begin(), r.points.end(),
                                   [id](const sweep_point &p) { return p.flash[id] != SWEEP_UNTOUCHED; });
        // The search keeps a package partition from getting a second row.
        if (touched && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    for (int id : ids) {
        timeline_row row{"mtd" + std::to_string(id), {}, flash_colour, sweep_flash_text};
        for (const sweep_point &p : r.points)
            row.states.push_back(p.flash[id]);
        rows.push_back(row);
    }
    timeline_row store{"store", {}, file_colour, sweep_store_text};
    timeline_row config{"/config", {}, file_colour, sweep_config_text};
    for (const sweep_point &p : r.points) {
        store.states.push_back(p.store);
        config.states.push_back(p.config);
    }
    rows.push_back(store);
    rows.push_back(config);
    timeline_row boot{"next boot", {}, boot_colour, boot_text};
    for (const sweep_point &p : r.points)
        boot.states.push_back(p.reboot.completed ? 1 : 0);
    rows.push_back(boot);
    return rows;
}

// Needs at least one point, since n - 1 would wrap around on an empty sweep; sweep_timeline
// returns before calling it in that case.
static std::string draw_axis(const sweep_result &r, int y)
{
    size_t n = r.points.size();
    std::string out;
    for (int t = 0; t <= AXIS_TICKS; ++t) {
        // The last tick computes n itself, so it is pulled back to the last point. With 100 points
        // the ticks fall on 0, 12, 25, 37, 50, 62, 75, 87 and 99. Below eight points some ticks
        // repeat an index and are drawn on top of each other.
        size_t i = std::min(n - 1, n * static_cast<size_t>(t) / AXIS_TICKS);
        // Half a cell is added so the tick marks the middle of the point's cell, not its left
        // edge.
        double x = point_x(i, n) + PLOT_W / (2.0 * static_cast<double>(n));
        out += report_format("<line x1=\"%.2f\" y1=\"%d\" x2=\"%.2f\" y2=\"%d\" stroke=\"#777\"/>"
                      "<text x=\"%.2f\" y=\"%d\" class=\"tick\">%" PRIu64 "</text>\n",
                      x, y, x, y + 5, x, y + 18, r.points[i].cut);
    }
    out += report_format("<text x=\"%.0f\" y=\"%d\" class=\"tick\">cut at flash request</text>\n",
                  LABEL_W + PLOT_W / 2.0, y + 34);
    return out;
}

static std::string draw_first_erase(const sweep_result &r, int bottom)
{
    // If no point cuts exactly at the first erase, the line stands at the next point, while the
    // label still gives the real request number. A first_erase of 0 draws nothing.
    size_t i = point_at(r, r.first_erase);
    if (r.first_erase == 0 || i >= r.points.size()) return "";
    double x = point_x(i, r.points.size());
    return report_format(
        "<line class=\"first-erase\" x1=\"%.2f\" y1=\"%d\" x2=\"%.2f\" y2=\"%d\" stroke=\"#1d2026\" "
        "stroke-dasharray=\"4 3\"/><text x=\"%.2f\" y=\"%d\" class=\"mark\">first erase (request %" PRIu64
        ")</text>\n",
        x, PLOT_TOP - 14, x, bottom, x + 4, PLOT_TOP - 18, r.first_erase);
}

static std::string sweep_timeline(const sweep_result &r)
{
    // The drawing functions divide by the number of points, so an empty sweep has to stop here.
    if (r.points.empty()) return "<p>No cut points.</p>\n";
    std::vector<timeline_row> rows = sweep_rows(r);
    int bottom = PLOT_TOP + static_cast<int>(rows.size()) * ROW_PITCH;
    // The 44 units below the rows hold the ticks and the axis title, whose baseline is at bottom +
    // 34.
    std::string out = report_format("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
                             "font-family=\"system-ui,sans-serif\" font-size=\"12\">\n"
                             "<style>.label{text-anchor:end}.tick{text-anchor:middle;fill:#444}"
                             ".note{fill:#1d2026}.mark{fill:#1d2026}</style>\n",
                             LABEL_W + PLOT_W + NOTE_W, bottom + 44);
    for (size_t k = 0; k < rows.size(); ++k) {
        int y = PLOT_TOP + static_cast<int>(k) * ROW_PITCH;
        out += draw_row(r, rows[k], y);
        for (const sweep_window &w : r.windows) {
            // The window is added after its row because SVG paints in document order, which puts
            // the frame over the cells. A window whose partition has no row is not drawn.
            if ("mtd" + std::to_string(w.mtd) == rows[k].name) out += draw_window(r, w, y);
        }
    }
    out += draw_first_erase(r, bottom);
    out += draw_axis(r, bottom);
    return out + "</svg>\n";
}

static std::string sweep_checks(const sweep_result &r)
{
    std::string out = "<h2>Checks</h2>\n<table>\n";
    for (const sweep_check &c : r.checks) {
        // The first_failure value is read only for a check that did not hold.
        if (c.held)
            out += "<tr><td class=\"ok\">ok</td><td>" + report_escaped(c.text) + "</td></tr>\n";
        else
            out += report_format("<tr><td class=\"failed\">FAILED</td><td>%s (first at cut point %" PRIu64
                          ")</td></tr>\n",
                          report_escaped(c.text).c_str(), c.first_failure);
    }
    return out + "</table>\n";
}

std::string report_sweep_html(const sweep_result &r)
{
    std::string out = report_page_head("Power-cut sweep");
    // The count of finished upgrades is the points less not_completed, so that list must not hold
    // more entries than there are points.
    out +=
        report_format("<div class=\"summary\">The run without a cut: %" PRIu64 " flash requests, the first erase at "
               "request %" PRIu64 ", %s. %zu cut points, swept in %.1f s; the boot after the cut "
               "finishes the upgrade after %zu of them.</div>\n",
               r.requests, r.first_erase, r.reference_rebooted ? "rebooted" : "did not reboot",
               r.points.size(), r.seconds, r.points.size() - r.not_completed.size());
    // These labels restate the colour choices of flash_colour, and the two legends below those of
    // file_colour and boot_colour; a change in one needs the same change in the other.
    out += report_legend({{"untouched", REPORT_UNTOUCHED},
                   {"written (the same as the package)", REPORT_WRITTEN},
                   {"erased", REPORT_ERASED},
                   {"partly written", REPORT_PARTLY},
                   {"changed outside the package", REPORT_DAMAGED}});
    out += report_legend({{"store, /config: as before", REPORT_UNTOUCHED},
                   {"whole / as after the upgrade", REPORT_WRITTEN},
                   {"recovered from the backup / between", REPORT_BETWEEN},
                   {"damaged", REPORT_DAMAGED}});
    out +=
        report_legend({{"next boot: finishes the upgrade", REPORT_WRITTEN}, {"does not finish it", REPORT_DAMAGED}});
    out += "<p>A framed stretch is a partition's window: the cut points that leave it unusable (partly "
           "written or erased). The next boot starts from what the cut left, is offered the package again "
           "and runs the upgrade to its end.</p>\n";
    out += sweep_timeline(r);
    out += sweep_checks(r);
    return out + "</body></html>\n";
}
