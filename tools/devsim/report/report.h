#pragma once
// The pieces of devsim's self-contained pages (inline style and SVG, no script, nothing fetched): the
// head with the one style sheet, legends, bars, the colours every page shares, and the page written
// to its file. The sweep's page (powercut) and the fleet's (preflight) are drawn from these.

#include <string>
#include <vector>

// A state's colour, shared by every page: as before, written or whole, erased, partly written,
// damaged, between.
inline constexpr const char *REPORT_UNTOUCHED = "#9aa1ab";
inline constexpr const char *REPORT_WRITTEN = "#3c9d4e";
inline constexpr const char *REPORT_ERASED = "#dfe9f3";
inline constexpr const char *REPORT_PARTLY = "#f19a2b";
inline constexpr const char *REPORT_DAMAGED = "#d3423a";
inline constexpr const char *REPORT_BETWEEN = "#4a86c8";

struct report_colour {
    const char *text;
    const char *colour;
};

// Text made safe for HTML, also inside an attribute.
std::string report_escaped(const std::string &text);
// printf into a string (up to 1 KiB).
std::string report_format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The page's start up to and with its heading.
std::string report_page_head(const char *title);
// A row of coloured squares, each with its text.
std::string report_legend(const std::vector<report_colour> &items);
// One bar of a chart: the label, a bar count / most wide, the count.
std::string report_bar(const std::string &label, int count, int most, const char *colour);

// Writes a page to path. Returns 0, or -1 with the reason on standard error.
int report_write(const char *path, const std::string &page);
