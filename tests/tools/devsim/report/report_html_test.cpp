// The pages of a power-cut sweep and of a fleet check, from hand-made records.
#include "tools/devsim/powercut/powercut.h"
#include "tools/devsim/preflight/preflight.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds sweep and fleet records by hand, renders them with report_sweep_html and
// report_fleet_html, and searches the returned page text for exact fragments. No sweep or device
// check runs here, so the expected cells follow directly from the records. The sweep tests share
// small_sweep, which returns a fresh result on each call, so a test may alter its copy. The fleet
// tests build their rows through device.
bool has(const std::string &page, const std::string &text)
{
    // A literal match: attribute order, spacing and quoting in the page must agree with the
    // expected text exactly.
    return page.find(text) != std::string::npos;
}

// Six cut points of an upgrade of mtd2: untouched before the first erase (request 3), erased, then
// partly written, then the package's data; the boot after cut points 5 and 7 does not finish it.
sweep_result small_sweep(void)
{
    sweep_result r;
    r.requests = 12;
    r.first_erase = 3;
    r.package_mtds = {2};
    // One state per cut point, so the length must match the loop bound of 6 below.
    const uint8_t mtd2[] = {SWEEP_UNTOUCHED,      SWEEP_ERASED,         SWEEP_ERASED,
                            SWEEP_PARTLY_WRITTEN, SWEEP_PARTLY_WRITTEN, SWEEP_SAME_AS_PACKAGE};
    for (int i = 0; i < 6; ++i) {
        sweep_point p;
        // i = 0 to 5 gives cuts 1, 3, 5, 7, 9 and 11.
        p.cut = 1 + 2 * static_cast<uint64_t>(i); // every second request
        p.ran = true;
        p.flash[2] = mtd2[i];
        p.store = i == 5 ? STORE_WHOLE : STORE_UNTOUCHED;
        // Indexes 2 and 3 are cuts 5 and 7. The not_completed list below is filled by hand and has
        // to name the same cuts.
        p.reboot.completed = i != 2 && i != 3;
        r.points.push_back(p);
    }
    r.not_completed = {5, 7};
    r.points[4].flash[5] = SWEEP_CHANGED; // outside the package: gets a row of its own
    // Partition 2, first cut 7, last cut 9, 2 cuts in between inclusive, as the window texts
    // expected below show.
    r.windows = {{2, 7, 9, 2}};
    r.checks = {{"the store file is never damaged", true, 0},
                {"no partition outside the package changes", false, 9}};
    return r;
}

TEST(ReportSweep, DrawsEachRunOfEqualStatesWithItsCutPointsAndTheWindow)
{
    std::string page = report_sweep_html(small_sweep());
    struct row {
        const char *cell;
    };
    // A run ends at its last tested cut, not just before the next run: erased covers 3 to 5
    // although the next state starts at 7. Equal states that are not adjacent stay apart, so "next
    // boot" finishes in two runs, 1 to 3 and 9 to 11. The count of 4 is the 6 points less the 2 in
    // not_completed.
    const row rows[] = {
        {R"(data-row="mtd2" data-state="untouched" data-first="1" data-last="1")"},
        {R"(data-row="mtd2" data-state="erased" data-first="3" data-last="5")"},
        {R"(data-row="mtd2" data-state="partly written" data-first="7" data-last="9")"},
        {R"(data-row="mtd2" data-state="the same as the package" data-first="11" data-last="11")"},
        {R"(data-row="mtd5" data-state="changed" data-first="9" data-last="9")"},
        {R"(data-row="store" data-state="untouched" data-first="1" data-last="9")"},
        {R"(data-row="store" data-state="whole" data-first="11" data-last="11")"},
        {R"(data-row="/config" data-state="untouched" data-first="1" data-last="11")"},
        {R"(data-row="next boot" data-state="finishes the upgrade" data-first="1" data-last="3")"},
        {R"(data-row="next boot" data-state="does not finish the upgrade" data-first="5" data-last="7")"},
        {R"(data-row="next boot" data-state="finishes the upgrade" data-first="9" data-last="11")"},
        {"finishes the upgrade after 4 of them"},
        {R"(class="window" data-mtd="2" data-first="7" data-last="9")"},
        {"window 7&#8211;9 (2 cuts)"},
        {"first erase (request 3)"},
        {"FAILED</td><td>no partition outside the package changes (first at cut point 9)"},
        {"ok</td><td>the store file is never damaged"},
    };
    for (const row &r : rows) {
        // Names the missing cell on failure; EXPECT lets the remaining rows be checked too.
        SCOPED_TRACE(r.cell);
        EXPECT_TRUE(has(page, r.cell));
    }
    EXPECT_FALSE(has(page, R"(data-row="mtd0")")) << "partitions the sweep never touched get no row";
}

TEST(ReportSweep, AWindowThatNeverOpensIsSaidSo)
{
    sweep_result r = small_sweep();
    // Only the window record changes. The points still hold partly written states at cuts 7 and 9,
    // so the page must take the window from this record and not work it out from the flash states.
    r.windows = {{2, 0, 0, 0}};
    std::string page = report_sweep_html(r);
    EXPECT_TRUE(has(page, "never unusable"));
    EXPECT_FALSE(has(page, "class=\"window\""));
}

preflight_result device(const char *name, const char *verdict, int code, const char *reason)
{
    preflight_result r;
    r.name = name;
    r.verdict = verdict;
    r.code = code;
    r.reason = reason;
    return r;
}

TEST(ReportFleet, CountsPerVerdictAndPerCodeTheCommonestFirst)
{
    // The -86 device comes before the two -95 ones, so listing codes in order of appearance would
    // fail the order check below.
    const std::vector<preflight_result> results = {
        device("desk-1", PREFLIGHT_ACCEPTED, 0, ""),
        device("lobby", PREFLIGHT_REFUSED, -86, "installed version is the package's"),
        device("hall", PREFLIGHT_REFUSED, -95, "model 18 is not allowed"),
        device("annex", PREFLIGHT_REFUSED, -95, "model 18 is not allowed"),
        device("typo", PREFLIGHT_MALFORMED, 0, "unknown key"),
    };
    std::string page = report_fleet_html(results, 1.5, 2);
    EXPECT_TRUE(has(page, R"(data-label="accepted" data-count="1")"));
    EXPECT_TRUE(has(page, R"(data-label="refused" data-count="3")"));
    EXPECT_TRUE(has(page, R"(data-label="malformed" data-count="1")"));
    EXPECT_FALSE(has(page, R"(data-label="hand-over")")) << "no bar for a verdict no device had";
    size_t most = page.find(R"(data-label="-95 UPD_MSG_MACHINE_ID_ERR" data-count="2")");
    size_t fewer = page.find(R"(data-label="-86 UPD_MSG_ROM_VERSION_SAME" data-count="1")");
    // Both must be found before comparing: npos is the largest size_t, so a missing second label
    // would otherwise pass EXPECT_LT.
    ASSERT_NE(most, std::string::npos);
    ASSERT_NE(fewer, std::string::npos);
    EXPECT_LT(most, fewer);
    // A malformed entry has code 0, and its code column shows a dash instead of the number.
    EXPECT_TRUE(
        has(page, "<td>typo</td><td style=\"color:#f19a2b\">malformed</td><td>-</td><td>unknown key</td>"));
}

TEST(ReportFleet, TextFromTheFleetFileIsShownNeverRun)
{
    const std::vector<preflight_result> results = {
        device("<script>alert(1)</script>", PREFLIGHT_MALFORMED, 0, "unknown key \"<img src=x onerror=y>\""),
    };
    std::string page = report_fleet_html(results, 0, 1);
    EXPECT_FALSE(has(page, "<script"));
    EXPECT_FALSE(has(page, "<img"));
    // The absence checks alone would also pass if the text were dropped; these two require it to
    // be present in escaped form, quotes included.
    EXPECT_TRUE(has(page, "&lt;script&gt;alert(1)&lt;/script&gt;"));
    EXPECT_TRUE(has(page, "unknown key &quot;&lt;img src=x onerror=y&gt;&quot;"));
}

TEST(ReportPages, NeedNothingFromOutside)
{
    // The fleet page is rendered from an empty result list, so this also covers a fleet with no
    // devices.
    for (const std::string &page : {report_sweep_html(small_sweep()), report_fleet_html({}, 0, 1)}) {
        EXPECT_FALSE(has(page, "<script"));
        EXPECT_FALSE(has(page, "src="));
        EXPECT_FALSE(has(page, "href="));
        EXPECT_FALSE(has(page, "url("));
    }
}

} // namespace
