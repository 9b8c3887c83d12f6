// The sweep's JSON: whatever the upgrader logged comes back as the same text, and the report parses.
#include "tools/devsim/powercut/powercut.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string json_of(const sweep_result &r)
{
    char *text = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&text, &len);
    sweep_print_json(out, r);
    fclose(out);
    std::string s(text, len);
    free(text);
    return s;
}

TEST(DevsimPowerCutJson, LoggedTextOfAnyKindComesBackAndTheReportParses)
{
    sweep_result r;
    r.requests = 3;
    r.first_erase = 1;
    r.reference_rebooted = true;
    r.reference_status = 0;
    r.package_mtds = {2};
    sweep_point cut;
    cut.cut = 1;
    cut.ran = true;
    cut.request = {1, 2, "erase", 0x10000};
    cut.flash[2] = SWEEP_PARTLY_WRITTEN;
    cut.reboot.ran = true;
    cut.reboot.offered = true;
    cut.reboot.status = 1;
    cut.reboot.errors = "said \"no\"\\ then\n\x01 end";
    sweep_point not_cut;
    not_cut.cut = 3;
    r.points = {cut, not_cut};
    r.seconds = 12.345;
    sweep_summarise(&r);

    const std::string text = json_of(r);
    nlohmann::json j = nlohmann::json::parse(text); // throws on a report that is not JSON
    EXPECT_EQ(j["requests"], 3);
    EXPECT_EQ(j["reference"]["rebooted"], true);
    ASSERT_EQ(j["points"].size(), 2u);
    EXPECT_EQ(j["points"][0]["request"]["kind"], "erase");
    EXPECT_EQ(j["points"][0]["request"]["offset"], 0x10000);
    EXPECT_EQ(j["points"][0]["flash"]["mtd2"], "partly written");
    EXPECT_EQ(j["points"][0]["reboot"]["errors"], cut.reboot.errors);
    EXPECT_TRUE(j["points"][1]["request"].is_null()) << "a point the run ended before";
    EXPECT_EQ(j["windows"][0]["first"], 1);
    EXPECT_EQ(j["not_completed"], nlohmann::json({1, 3}));
    EXPECT_EQ(j["checks"].size(), r.checks.size());
    EXPECT_DOUBLE_EQ(j["seconds"].get<double>(), 12.3);
}

// Log lines are bytes: one that is not UTF-8 is still a report, with the bad byte replaced.
TEST(DevsimPowerCutJson, BytesThatAreNotUtf8StillMakeAReport)
{
    sweep_result r;
    sweep_point p;
    p.cut = 1;
    p.reboot.errors = "bad \xff byte";
    r.points = {p};
    nlohmann::json j = nlohmann::json::parse(json_of(r));
    EXPECT_EQ(j["points"][0]["reboot"]["errors"], "bad \xEF\xBF\xBD byte");
}

} // namespace
