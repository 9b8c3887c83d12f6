// The pieces every devsim page is made of, and the page written to its file.
#include "tools/devsim/report/report.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// Goes over the input once, character by character, so an ampersand written here is not escaped
// again; text that comes in already escaped gets escaped a second time. The quotes matter because
// report_bar puts the result inside a double-quoted attribute as well as between tags.
std::string report_escaped(const std::string &text)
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

std::string report_format(const char *fmt, ...)
{
    char buf[1024];
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    if (n < 0) return "";
    // vsnprintf returns the length the whole text would have had, not what it stored: for a text
    // of 1500 bytes n is 1500 while buf holds 1023 and the terminator, so the length is capped at
    // 1023.
    return std::string(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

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

std::string report_page_head(const char *title)
{
    // The title goes in unescaped, in the head and again as the heading, so callers pass it as
    // HTML text.
    return std::string("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>") + title +
           "</title><style>" + PAGE_STYLE + "</style></head><body>\n<h1>" + title + "</h1>\n";
}

std::string report_legend(const std::vector<report_colour> &items)
{
    std::string out = "<div class=\"legend\">";
    for (const report_colour &s : items)
        out += report_format("<span><i style=\"background:%s\"></i>%s</span>", s.colour, s.text);
    return out + "</div>\n";
}

std::string report_bar(const std::string &label, int count, int most, const char *colour)
{
    // 100.0 keeps the division in floating point: count 3 with most 8 gives 37.5. A most of 0
    // gives a bar of no width instead of a division by zero.
    double width = most > 0 ? 100.0 * count / most : 0;
    return report_format("<div>%s</div><div><div class=\"bar\" data-label=\"%s\" data-count=\"%d\" "
                  "style=\"width:%.1f%%;background:%s\"></div></div><div>%d</div>\n",
                  report_escaped(label).c_str(), report_escaped(label).c_str(), count, width, colour, count);
}

int report_write(const char *path, const std::string &page)
{
    FILE *f = fopen(path, "w");
    bool ok = f && fwrite(page.data(), 1, page.size(), f) == page.size();
    // Read before fclose, which may set errno itself.
    int saved = errno;
    // Buffered bytes may reach the file only in fclose, so a full disk can show up first here.
    // When fwrite has already failed, ok is false and the earlier errno is kept.
    if (f && fclose(f) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok) fprintf(stderr, "devsim: write %s: %s\n", path, strerror(saved));
    return ok ? 0 : -1;
}
