/*
 * Turns finished results into two self-contained HTML pages and writes a page to disk. The sweep
 * page turns each cut point's states into timeline rows, merges equal neighbours into coloured
 * runs, lays window frames, the first-erase line and an axis over them as inline SVG, and ends
 * with the table of checks. The fleet page counts the results into bar charts and lists them in a
 * table. Both are built as one string from the same head, legend, bar and escaping helpers, and
 * share one set of colours. Nothing is kept between calls, and only the final write touches a
 * file.
 */
#include "tools/devsim/report_html.h"

#include "tools/devsim/fleet.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// Timeline geometry, in SVG units.
inline constexpr int LABEL_W = 90; // the row names
// The cut points share this width evenly, so with 300 points each one is 3 units wide.
inline constexpr int PLOT_W = 900; // the cut points
inline constexpr int NOTE_W = 230; // the window notes right of the plot
inline constexpr int ROW_H = 22;
// The 8 units left between rows hold the window frames, which reach 3 units above and below their
// row; frames on neighbouring rows stay 2 units apart.
inline constexpr int ROW_PITCH = 30;
inline constexpr int PLOT_TOP = 34; // room for the first-erase label
// Counts the intervals, not the marks: draw_axis draws one mark more than this, at both ends and
// between.
inline constexpr int AXIS_TICKS = 8;

// Holds bare pointers, so both texts must outlive the legend call; the callers pass literals and
// the constants below.
struct state_colour {
    const char *text;
    const char *colour;
};

static const char *const UNTOUCHED_COLOUR = "#9aa1ab";
static const char *const WRITTEN_COLOUR = "#3c9d4e";
static const char *const ERASED_COLOUR = "#dfe9f3";
static const char *const PARTLY_COLOUR = "#f19a2b";
static const char *const DAMAGED_COLOUR = "#d3423a";
static const char *const BETWEEN_COLOUR = "#4a86c8";

// The state is the index into the table, so the table must follow the numeric order of the SWEEP_
// states and have an entry for each up to SWEEP_CHANGED. A larger value gets the damaged colour
// instead of reading past the end.
static const char *flash_colour(uint8_t state)
{
    static const char *const COLOURS[] = {UNTOUCHED_COLOUR, WRITTEN_COLOUR, ERASED_COLOUR, PARTLY_COLOUR,
                                          DAMAGED_COLOUR};
    return state <= SWEEP_CHANGED ? COLOURS[state] : DAMAGED_COLOUR;
}

// The store and /config share one scale: as before, as after, recovered or between, damaged.
static const char *file_colour(uint8_t state)
{
    // Indexed like the flash table, here with STORE_DAMAGED as the last entry. The /config row
    // uses it too, so its states must keep the same order of meaning as the store's.
    static const char *const COLOURS[] = {UNTOUCHED_COLOUR, WRITTEN_COLOUR, BETWEEN_COLOUR, DAMAGED_COLOUR};
    return state <= STORE_DAMAGED ? COLOURS[state] : DAMAGED_COLOUR;
}

// The boot after a cut: it finishes the upgrade (1) or not (0).
static const char *boot_colour(uint8_t completed)
{
    // Takes a uint8_t rather than a bool so that it fits timeline_row's function pointer.
    return completed ? WRITTEN_COLOUR : DAMAGED_COLOUR;
}

static const char *boot_text(uint8_t completed)
{
    return completed ? "finishes the upgrade" : "does not finish the upgrade";
}

// Needed for every text that comes from the results, since it lands both in element content and in
// double-quoted attributes such as data-row and data-label. Each input character is handled once,
// so the ampersands added here are not escaped again.
static std::string escaped(const std::string &text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Declared apart from the definition to carry the attribute, which lets the compiler check the
// arguments against the format: the format is argument 1, the values start at argument 2.
static std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static std::string format(const char *fmt, ...)
{
    char buf[1024];
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    if (n < 0) return "";
    // n is the length the full text needed, which can exceed what buf holds. A result of 1023
    // bytes is the longest possible, so long or unbounded pieces are joined with + outside this
    // function.
    return std::string(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

// The three columns of .chart match the three divs that bar returns: label, bar, count. A bar's
// percentage is taken of the 520px column, so 50% is 260px.
static const char PAGE_STYLE[] =
    "body{margin:24px;font:14px system-ui,sans-serif;color:#1d2026;background:#fff}"
    "h1{font-size:20px;margin:0 0 4px}h2{font-size:16px;margin:24px 0 8px}"
    ".summary{color:#555;margin-bottom:12px}"
    ".legend span{display:inline-block;margin-right:14px}"
    ".legend i{display:inline-block;width:14px;height:14px;border:1px solid #777;vertical-align:-2px;"
    "margin-right:4px}"
    "table{border-collapse:collapse}td,th{padding:3px 10px;border-bottom:1px solid #e3e6ea;text-align:left;"
    "vertical-align:top}th{background:#f3f5f7}"
    ".ok{color:#2d7d3c}.failed{color:#c0332b;font-weight:600}"
    ".chart{display:grid;grid-template-columns:max-content 520px max-content;gap:6px 10px;align-items:center}"
    ".bar{height:18px;border-radius:3px}";

// Joins the pieces with + so that the style sheet is not subject to the 1 KiB limit of format. The
// title is not escaped; both callers pass plain literals.
static std::string page_head(const char *title)
{
    return std::string("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>") + title +
           "</title><style>" + PAGE_STYLE + "</style></head><body>\n<h1>" + title + "</h1>\n";
}

static std::string legend(const std::vector<state_colour> &items)
{
    std::string out = "<div class=\"legend\">";
    for (const state_colour &s : items)
        out += format("<span><i style=\"background:%s\"></i>%s</span>", s.colour, s.text);
    return out + "</div>\n";
}

// One row of the timeline: the points' states, consecutive equal ones drawn as one run.
struct timeline_row {
    std::string name;
    std::vector<uint8_t> states; // one per point
    // How this row's state numbers become a fill and a tooltip text. The same number means
    // different things in different rows, so the two functions must belong to the states stored
    // here.
    const char *(*colour)(uint8_t);
    const char *(*text)(uint8_t);
};

// The left edge of a point's cell. Of 300 points, index 100 starts at 90 + 100 * 900 / 300 = 390.
// An index equal to count gives the right edge of the plot, 990, which callers use to close the
// last cell; count must not be 0.
static double point_x(size_t index, size_t count)
{
    return LABEL_W + static_cast<double>(index) * PLOT_W / static_cast<double>(count);
}

// The index of the first point cut at or after request, or the count when there is none.
static size_t point_at(const sweep_result &r, uint64_t request)
{
    // Stops at the first match, which relies on the points being in ascending order of cut.
    size_t i = 0;
    while (i < r.points.size() && r.points[i].cut < request)
        ++i;
    return i;
}

// Draws one rectangle per run of equal states rather than one per point, which keeps the page
// small for a long sweep. row.states must have an entry for every point, because it is indexed
// alongside r.points.
static std::string draw_row(const sweep_result &r, const timeline_row &row, int y)
{
    size_t n = r.points.size();
    std::string out = format("<text x=\"%d\" y=\"%d\" class=\"label\">%s</text>\n", LABEL_W - 8, y + 16,
                             escaped(row.name).c_str());
    for (size_t i = 0; i < n;) {
        // j ends on the last point of the run, so the rectangle reaches to the left edge of point
        // j + 1. States 0, 0, 1 give one rectangle over points 0 and 1, then one over point 2.
        size_t j = i;
        while (j + 1 < n && row.states[j + 1] == row.states[i])
            ++j;
        double x0 = point_x(i, n), x1 = point_x(j + 1, n);
        out += format("<rect class=\"cell\" data-row=\"%s\" data-state=\"%s\" data-first=\"%" PRIu64
                      "\" data-last=\"%" PRIu64
                      "\" x=\"%.2f\" y=\"%d\" width=\"%.2f\" height=\"%d\" fill=\"%s\">"
                      "<title>cut points %" PRIu64 " to %" PRIu64 ": %s %s</title></rect>\n",
                      escaped(row.name).c_str(), row.text(row.states[i]), r.points[i].cut, r.points[j].cut,
                      x0, y, x1 - x0, ROW_H, row.colour(row.states[i]), r.points[i].cut, r.points[j].cut,
                      escaped(row.name).c_str(), row.text(row.states[i]));
        i = j + 1;
    }
    return out;
}

static std::string draw_window(const sweep_result &r, const sweep_window &w, int y)
{
    size_t n = r.points.size();
    double x_note = LABEL_W + PLOT_W + 10;
    // An empty window has no meaningful first and last, so it gets only the note and no frame.
    if (w.count == 0)
        return format("<text x=\"%.0f\" y=\"%d\" class=\"note\">never unusable</text>\n", x_note, y + 16);
    size_t first = point_at(r, w.first), last = point_at(r, w.last);
    // The frame includes the whole cell of the last point, hence last + 1. When point_at finds no
    // point for w.last it returns n, and the min keeps the edge at the plot's end.
    double x0 = point_x(first, n), x1 = point_x(std::min(last + 1, n), n);
    // The width is at least 2 units, so a window of one cut in a sweep of thousands can still be
    // seen.
    return format("<rect class=\"window\" data-mtd=\"%u\" data-first=\"%" PRIu64 "\" data-last=\"%" PRIu64
                  "\" x=\"%.2f\" y=\"%d\" width=\"%.2f\" height=\"%d\" fill=\"none\" stroke=\"#1d2026\" "
                  "stroke-width=\"2\"/>\n"
                  "<text x=\"%.0f\" y=\"%d\" class=\"note\">window %" PRIu64 "&#8211;%" PRIu64 " (%" PRIu64
                  " cuts)</text>\n",
                  w.mtd, w.first, w.last, x0, y - 3, std::max(x1 - x0, 2.0), ROW_H + 6, x_note, y + 16,
                  w.first, w.last, w.count);
}

static std::vector<timeline_row> sweep_rows(const sweep_result &r)
{
    std::vector<timeline_row> rows;
    // The package's partitions come first, in the package's order, even when no cut changed them.
    // Any other partition follows in ascending order, but only if some point left it other than
    // untouched.
    std::vector<int> ids(r.package_mtds.begin(), r.package_mtds.end());
    for (int id = 0; id < DEVSIM_MTD_COUNT; ++id) {
        bool touched = std::any_of(r.points.begin(), r.points.end(),
                                   [id](const sweep_point &p) { return p.flash[id] != SWEEP_UNTOUCHED; });
        if (touched && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    for (int id : ids) {
        // The row's name is also the key by which sweep_timeline finds the windows that belong to
        // it, so both must build it as "mtd" and the number.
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

static std::string draw_axis(const sweep_result &r, int y)
{
    size_t n = r.points.size();
    std::string out;
    for (int t = 0; t <= AXIS_TICKS; ++t) {
        // Spreads the marks by index: with 100 points, t = 1 gives point 12 and t = 8 would give
        // 100, which the min brings back to the last point, 99. There must be at least one point,
        // or n - 1 wraps around; sweep_timeline returns early when there are none.
        size_t i = std::min(n - 1, n * static_cast<size_t>(t) / AXIS_TICKS);
        // Half a cell is added so that the mark stands under the middle of its point, not at its
        // left edge.
        double x = point_x(i, n) + PLOT_W / (2.0 * static_cast<double>(n));
        out += format("<line x1=\"%.2f\" y1=\"%d\" x2=\"%.2f\" y2=\"%d\" stroke=\"#777\"/>"
                      "<text x=\"%.2f\" y=\"%d\" class=\"tick\">%" PRIu64 "</text>\n",
                      x, y, x, y + 5, x, y + 18, r.points[i].cut);
    }
    out += format("<text x=\"%.0f\" y=\"%d\" class=\"tick\">cut at flash request</text>\n",
                  LABEL_W + PLOT_W / 2.0, y + 34);
    return out;
}

static std::string draw_first_erase(const sweep_result &r, int bottom)
{
    size_t i = point_at(r, r.first_erase);
    // A first_erase of 0 stands for no erase to mark. It needs its own test because point_at would
    // answer 0 with the first point. An erase after the last cut point is not drawn either.
    if (r.first_erase == 0 || i >= r.points.size()) return "";
    double x = point_x(i, r.points.size());
    return format(
        "<line class=\"first-erase\" x1=\"%.2f\" y1=\"%d\" x2=\"%.2f\" y2=\"%d\" stroke=\"#1d2026\" "
        "stroke-dasharray=\"4 3\"/><text x=\"%.2f\" y=\"%d\" class=\"mark\">first erase (request %" PRIu64
        ")</text>\n",
        x, PLOT_TOP - 14, x, bottom, x + 4, PLOT_TOP - 18, r.first_erase);
}

static std::string sweep_timeline(const sweep_result &r)
{
    if (r.points.empty()) return "<p>No cut points.</p>\n";
    std::vector<timeline_row> rows = sweep_rows(r);
    // The y just below the last row's pitch, where the axis starts. Five rows give 34 + 5 * 30 =
    // 184; the 44 units added to the height below make room for the tick numbers and the axis
    // title at 34.
    int bottom = PLOT_TOP + static_cast<int>(rows.size()) * ROW_PITCH;
    std::string out = format("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
                             "font-family=\"system-ui,sans-serif\" font-size=\"12\">\n"
                             "<style>.label{text-anchor:end}.tick{text-anchor:middle;fill:#444}"
                             ".note{fill:#1d2026}.mark{fill:#1d2026}</style>\n",
                             LABEL_W + PLOT_W + NOTE_W, bottom + 44);
    for (size_t k = 0; k < rows.size(); ++k) {
        int y = PLOT_TOP + static_cast<int>(k) * ROW_PITCH;
        out += draw_row(r, rows[k], y);
        // SVG paints in document order, so a frame has to come after its row's cells to lie on top
        // of them. The first-erase line follows all the rows for the same reason.
        for (const sweep_window &w : r.windows) {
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
        // A check that held shows only its text; a failed one also names the first cut point where
        // it broke, which is the place to start looking.
        if (c.held)
            out += "<tr><td class=\"ok\">ok</td><td>" + escaped(c.text) + "</td></tr>\n";
        else
            out += format("<tr><td class=\"failed\">FAILED</td><td>%s (first at cut point %" PRIu64
                          ")</td></tr>\n",
                          escaped(c.text).c_str(), c.first_failure);
    }
    return out + "</table>\n";
}

std::string report_sweep_html(const sweep_result &r)
{
    std::string out = page_head("Power-cut sweep");
    // The number of finished upgrades is what remains after taking away not_completed: 300 points
    // with 4 entries there give 296. The subtraction is unsigned, so that list must not be longer
    // than the points.
    out +=
        format("<div class=\"summary\">The run without a cut: %" PRIu64 " flash requests, the first erase at "
               "request %" PRIu64 ", %s. %zu cut points, swept in %.1f s; the boot after the cut "
               "finishes the upgrade after %zu of them.</div>\n",
               r.requests, r.first_erase, r.reference_rebooted ? "rebooted" : "did not reboot",
               r.points.size(), r.seconds, r.points.size() - r.not_completed.size());
    out += legend({{"untouched", UNTOUCHED_COLOUR},
                   {"written (the same as the package)", WRITTEN_COLOUR},
                   {"erased", ERASED_COLOUR},
                   {"partly written", PARTLY_COLOUR},
                   {"changed outside the package", DAMAGED_COLOUR}});
    out += legend({{"store, /config: as before", UNTOUCHED_COLOUR},
                   {"whole / as after the upgrade", WRITTEN_COLOUR},
                   {"recovered from the backup / between", BETWEEN_COLOUR},
                   {"damaged", DAMAGED_COLOUR}});
    out +=
        legend({{"next boot: finishes the upgrade", WRITTEN_COLOUR}, {"does not finish it", DAMAGED_COLOUR}});
    out += "<p>A framed stretch is a partition's window: the cut points that leave it unusable (partly "
           "written or erased). The next boot starts from what the cut left, is offered the package again "
           "and runs the upgrade to its end.</p>\n";
    out += sweep_timeline(r);
    out += sweep_checks(r);
    return out + "</body></html>\n";
}

static const char *verdict_colour(const std::string &verdict)
{
    // Compares contents, not pointers, since the left side is a std::string.
    if (verdict == PREFLIGHT_ACCEPTED) return WRITTEN_COLOUR;
    if (verdict == PREFLIGHT_HANDOVER) return BETWEEN_COLOUR;
    if (verdict == PREFLIGHT_REFUSED) return DAMAGED_COLOUR;
    return PARTLY_COLOUR; // malformed lines and devices not checked
}

static std::string bar(const std::string &label, int count, int most, const char *colour)
{
    // The longest bar in a chart has count equal to most and fills the column; 3 of 8 gives 37.5%.
    // A most of 0 gives width 0 rather than a division by zero.
    double width = most > 0 ? 100.0 * count / most : 0;
    return format("<div>%s</div><div><div class=\"bar\" data-label=\"%s\" data-count=\"%d\" "
                  "style=\"width:%.1f%%;background:%s\"></div></div><div>%d</div>\n",
                  escaped(label).c_str(), escaped(label).c_str(), count, width, colour, count);
}

static std::string fleet_charts(const fleet_counts &c)
{
    int most = 0;
    for (const auto &[verdict, n] : c.verdicts)
        most = std::max(most, n);
    std::string out = "<h2>Verdicts</h2>\n<div class=\"chart\" id=\"verdicts\">\n";
    // Walks the fixed order instead of the map, whose keys are sorted alphabetically, and leaves
    // out verdicts that no result has.
    for (const char *v : FLEET_VERDICT_ORDER) {
        auto it = c.verdicts.find(v);
        if (it != c.verdicts.end()) out += bar(v, it->second, most, verdict_colour(v));
    }
    out += "</div>\n<h2>Refusals by code</h2>\n";
    std::vector<std::pair<int, int>> codes = fleet_refusals_by_count(c);
    // Must come before the loop below, which takes its scale from codes.front().
    if (codes.empty()) return out + "<p>No device refused the package.</p>\n";
    out += "<div class=\"chart\" id=\"refusals\">\n";
    // The list is sorted commonest first, so its first count is the full width. This chart
    // therefore has its own scale and its bars cannot be compared with those of the verdicts.
    for (const auto &[code, n] : codes)
        out += bar(std::to_string(code) + " " + fleet_refusal_message(code), n, codes.front().second,
                   DAMAGED_COLOUR);
    return out + "</div>\n";
}

static std::string fleet_table(const std::vector<preflight_result> &results)
{
    std::string out =
        "<h2>Devices</h2>\n<table id=\"devices\">\n<tr><th>line</th><th>name</th><th>verdict</th>"
        "<th>code</th><th>reason</th></tr>\n";
    for (const preflight_result &r : results) {
        // Rows keep the order of results. Names and reasons can hold text from the fleet file, so
        // they are escaped; the colour comes from a constant.
        out += format("<tr><td>%d</td><td>%s</td><td style=\"color:%s\">%s</td><td>%s</td><td>%s</td></tr>\n",
                      r.line, escaped(r.name).c_str(), verdict_colour(r.verdict), escaped(r.verdict).c_str(),
                      escaped(fleet_code_column(r)).c_str(), escaped(fleet_reason_column(r)).c_str());
    }
    return out + "</table>\n";
}

std::string report_fleet_html(const std::vector<preflight_result> &results, double seconds, int jobs)
{
    std::string out = page_head("Fleet check");
    out += format("<div class=\"summary\">%zu devices, checked in %.2f s with %d job%s.</div>\n",
                  results.size(), seconds, jobs, jobs == 1 ? "" : "s");
    // The counts are taken from the same results as the table, so the charts and the rows agree.
    // Malformed lines are results too and are included in the number of devices above.
    out += fleet_charts(fleet_count_results(results));
    out += fleet_table(results);
    return out + "</body></html>\n";
}

int report_write(const char *path, const std::string &page)
{
    FILE *f = fopen(path, "w");
    // A failed open leaves f null and skips the write, so errno on the next line is still the one
    // from fopen.
    bool ok = f && fwrite(page.data(), 1, page.size(), f) == page.size();
    int saved = errno;
    // The stream is closed even after a failed write, but an error from fclose counts only when
    // all went well before; otherwise the first error is the one reported.
    if (f && fclose(f) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok) fprintf(stderr, "devsim: write %s: %s\n", path, strerror(saved));
    return ok ? 0 : -1;
}
