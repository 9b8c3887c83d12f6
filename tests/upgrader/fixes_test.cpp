// The programmable-key fix after an upgrade, run with the device's own sed on a real file in a
// device root.
#include "libipc/log.h"
#include "tests/support/sandbox.h"
#include "upgrader/fixes.h"
#include "upgrader/upgrader.h"
#include "upgrader_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

const std::string KEYS = "[ LINEKEY7 ]\n"
                         "type = 15\n"
                         "[ LINEKEY8 ]\n"
                         "type = 16\n"
                         "label = LINEKEY8 label\n"
                         "[ LINEKEY9 ]\n";
// The blank after "c\" in the command stays part of the new line.
const std::string KEYS_FIXED = "[ LINEKEY7 ]\n"
                               "type = 15\n"
                               " [ LINEKEY8_NOUSED ]\n"
                               "type = 16\n"
                               " [ LINEKEY8_NOUSED ]\n"
                               "[ LINEKEY9 ]\n";

bool has_line(const std::vector<std::string> &log, const std::string &text)
{
    return std::any_of(log.begin(), log.end(),
                       [&](const std::string &l) { return l.find(text) != std::string::npos; });
}

} // namespace

TEST(ConfigDeleteLineKey8, MarksLineKey8UnusedOnOldLegacyVersions)
{
    if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";
    auto legacy = [](const char *rest) { return std::to_string(MODEL_LEGACY) + rest; };
    struct row {
        std::string version; // empty: no RomVersion entry
        const std::string &keys;
        const std::string &after;
        bool runs;
    };
    const row rows[] = {
        {legacy(".1.3.1.9"), KEYS, KEYS_FIXED, true},
        {legacy(".1.0.7"), KEYS, KEYS_FIXED, true},
        {legacy(".1.4.0.0"), KEYS, KEYS, false},
        {std::to_string(MODEL_LEGACY + 1) + ".1.3.0", KEYS, KEYS, false},
        {"x.y.z", KEYS, KEYS, false}, // reads as 0.0.0.0
        {legacy(".2.3.0"), "[ LINEKEY1 ]\ntype = 1\n", "[ LINEKEY1 ]\ntype = 1\n", true},
        {"", KEYS, KEYS, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.version);
        sandbox_options opts;
        opts.install_upgrader = false;
        sandbox box(opts);
        box.write(PROGRAMABLE_KEY_CONF, r.keys);
        EXPECT_EQ(box.run_test([&] {
            log_open("upgrader", 7, LOG_TO_SYSLOG, nullptr);
            RomCheckInfo table{};
            snprintf(table.entries[3].name, sizeof table.entries[3].name, "%s",
                     r.version.empty() ? "HwVersion" : "RomVersion");
            snprintf(table.entries[3].value, sizeof table.entries[3].value, "%s", r.version.c_str());
            config_deleteLineKey8(&table);
            log_close();
        }),
                  0);
        EXPECT_EQ(box.read(PROGRAMABLE_KEY_CONF), r.after);
        std::vector<std::string> log = box.syslog_lines();
        EXPECT_TRUE(has_line(log, "config_deleteLineKey8"));
        EXPECT_EQ(has_line(log, "config_deleteLineKey8 excute"), r.runs);
        EXPECT_EQ(has_line(log, "RomVersion env isnot exist!"), r.version.empty());
    }
}

TEST(ConfigDeleteLineKey8, WithoutATableDoesNothing)
{
    if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";
    sandbox_options opts;
    opts.install_upgrader = false;
    sandbox box(opts);
    box.write(PROGRAMABLE_KEY_CONF, KEYS);
    EXPECT_EQ(box.run_test([] {
        log_open("upgrader", 7, LOG_TO_SYSLOG, nullptr);
        config_deleteLineKey8(nullptr);
        log_close();
    }),
              0);
    EXPECT_EQ(box.read(PROGRAMABLE_KEY_CONF), KEYS);
    EXPECT_TRUE(has_line(box.syslog_lines(), "RomVersion env isnot exist!"));
}
