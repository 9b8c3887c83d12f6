// Pre-flight: the answer devsim check gives for a described device is the one a whole upgrade of
// that device gives, a fleet file's bad lines do not stop the others, and nothing outside the
// throwaway root changes.
#include "libupgrader/devinfo/devinfo.h"
#include "tests/support/e2e.h"
#include "tests/support/files.h"
#include "tests/support/sandbox.h"
#include "tools/devsim/preflight/preflight.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

class Preflight : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";
    }
};

struct device_row {
    const char *what;
    const char *hwver;
    const char *rom_version;
    std::vector<std::pair<std::string, std::string>> vars;
    bool tool_exists;
    const char *verdict;
    int code;
};

device_desc describe(const device_row &row)
{
    device_desc d;
    d.hwver = row.hwver;
    device_desc_set_rom_version(&d, row.rom_version);
    d.vars = row.vars;
    d.tool_exists = row.tool_exists;
    return d;
}

// What a whole upgrade run of the device decided, read from its log and its flash.
struct run_answer {
    std::string verdict;
    int code = 0;
    std::vector<std::string> partitions;
    std::string hwver_key; // the slot after the run
};

int logged_code(const std::vector<std::string> &log)
{
    for (const std::string &line : log) {
        size_t at = line.find("rom pack check failed! ID:");
        if (at != std::string::npos) return atoi(line.c_str() + at + 26);
    }
    return 0;
}

run_answer whole_run(const std::vector<uint8_t> &image, const device_desc &desc)
{
    sandbox_options opts = e2e_options();
    opts.keys = {"225@when-log-matches:Do ShowUpgradingFailedInfo"};
    e2e_device dev(opts, nullptr);
    EXPECT_EQ(device_desc_make_root(dev.box().root().c_str(), &desc), 0);
    dev.put_package(image);
    dev.run({E2E_UPGRADER, E2E_PACKAGE});
    run_answer a;
    const std::vector<std::string> log = dev.syslog();
    if (e2e_has(log, "UPD_MSG_ROM_VERSION_SAME")) {
        a = {PREFLIGHT_REFUSED, -86, {}, {}};
    } else if (int code = logged_code(log)) {
        a = {PREFLIGHT_REFUSED, code, {}, {}};
    } else if (e2e_has(log, "upgrader_tool_check /tmp/upgrader_tool exist")) {
        a = {PREFLIGHT_HANDOVER, PREFLIGHT_HANDOVER_CODE, {}, {}};
    } else if (e2e_has(log, "upgrader-1 completed!")) {
        a.verdict = PREFLIGHT_ACCEPTED;
        for (const devsim_mtd_change &c : dev.box().last_run().mtd_changes)
            a.partitions.push_back("/dev/mtd" + std::to_string(c.id));
    } else {
        a.verdict = "unknown:\n" + e2e_join(log);
    }
    dev.box().run([] {
        char slot[DEVINFO_KEY_LEN + 1] = {};
        if (kiv_devinfo_init() != 0 || kiv_devinfo_get_hwver_key(slot, DEVINFO_KEY_LEN) < 0) return 1;
        FILE *f = fopen("/tmp/slot.txt", "w");
        fputs(slot, f);
        return fclose(f) == 0 ? 0 : 1;
    });
    a.hwver_key = dev.box().read("/tmp/slot.txt");
    return a;
}

// The slot as the check left it: its change when it made one, else what the device held.
std::string key_after(const preflight_result &r, const device_desc &d)
{
    for (const preflight_change &c : r.changes)
        if (c.what == "hardware-version key") return c.after;
    return d.hwver;
}

// The check's answer is the one named, and a whole run of the same device agrees on the verdict, the
// code, the partitions written and the hardware-version key left behind.
void expect_agreement(const std::vector<uint8_t> &image, const device_desc &d, const char *verdict, int code)
{
    preflight_result r;
    preflight_check_device(image, d, {}, &r);
    EXPECT_EQ(r.verdict, verdict) << r.reason;
    EXPECT_EQ(r.code, code) << r.reason;
    EXPECT_FALSE(r.reason.empty() && r.verdict == PREFLIGHT_REFUSED);
    run_answer a = whole_run(image, d);
    EXPECT_EQ(r.verdict, a.verdict);
    EXPECT_EQ(r.code, a.code);
    if (a.verdict == PREFLIGHT_ACCEPTED) {
        EXPECT_EQ(r.partitions, a.partitions);
    } else {
        EXPECT_TRUE(r.partitions.empty()) << "a refusal or a hand-over writes nothing";
    }
    EXPECT_EQ(key_after(r, d), a.hwver_key);
}

} // namespace

// Every refusal a device can draw from one package, an acceptance and a hand-over: the check's answer
// and a whole run of the same device agree on the verdict, the code, the partitions and the key.
TEST_F(Preflight, AgreesWithAWholeRunOfTheSameDevice)
{
    const char *in = E2E_ROM_VERSION; // 40.1.3.0.1; the package is 1.3.0.2
    const device_row rows[] = {
        {"accepted", E2E_HWVER, in, {}, false, PREFLIGHT_ACCEPTED, 0},
        {"another OEM: key rewritten", "50.60.0.0.1.0.0.0", in, {}, false, PREFLIGHT_ACCEPTED, 0},
        {"a tool left there is not started", E2E_HWVER, in, {}, true, PREFLIGHT_ACCEPTED, 0},
        {"no version file", E2E_HWVER, "none", {}, false, PREFLIGHT_ACCEPTED, 0},
        {"model", "18.79.0.0.1.0.0.0", in, {}, false, PREFLIGHT_REFUSED, -95},
        {"match id", "50.79.0.0.2.0.0.0", in, {}, false, PREFLIGHT_REFUSED, -94},
        {"seven numbers", "50.79.0.0.1.0.0", in, {}, false, PREFLIGHT_REFUSED, -87},
        {"old hardware", "40.79.0.0.1.0.0.1", in, {}, false, PREFLIGHT_REFUSED, -74},
        {"same version", E2E_HWVER, "40.1.3.0.2", {}, false, PREFLIGHT_REFUSED, -86},
        {"platform", E2E_HWVER, "40.1.4.0.1", {}, false, PREFLIGHT_REFUSED, -72},
        {"four numbers", E2E_HWVER, "40.1.3.0", {}, false, PREFLIGHT_REFUSED, -73},
        {"locked", E2E_HWVER, in, {{"LCOK_NMS", "1"}}, false, PREFLIGHT_REFUSED, -73},
        {"protected", E2E_HWVER, in, {{"SW_protect", "1"}}, false, PREFLIGHT_REFUSED, -76},
    };
    const std::vector<uint8_t> image = build(e2e_recipe());
    for (const device_row &row : rows) {
        SCOPED_TRACE(row.what);
        expect_agreement(image, describe(row), row.verdict, row.code);
    }
}

// The refusals a package draws by what it carries, against the device it is built for (or one set up
// for the rule): the same agreement.
TEST_F(Preflight, AgreesWithAWholeRunOnPackagesThatCarryAFault)
{
    struct row {
        const char *what;
        void (*fault)(rompack_recipe &, device_desc &);
        int code;
    };
    const row rows[] = {
        {"oem 78", [](rompack_recipe &r, device_desc &) { r.oem_id = 78; }, -96},
        {"second magic", [](rompack_recipe &r, device_desc &) { r.second_magic = 0x11223344; }, -99},
        {"rom word", [](rompack_recipe &r, device_desc &) { r.break_rom_checksum = true; }, -97},
        {"data word", [](rompack_recipe &r, device_desc &) { r.partitions[0].break_checksum = true; }, -91},
        {"17 partitions", [](rompack_recipe &r, device_desc &) { r.partition_num = 17; }, -79},
        {"mtd5", [](rompack_recipe &r, device_desc &) { r.partitions[0] = e2e_flash_partition(5, 100, 1); },
         -85},
        {"mtd1 too big",
         [](rompack_recipe &r, device_desc &) { r.partitions[0] = e2e_flash_partition(1, 4097, 1); }, -84},
        {"both MID_VERSION, other OEM",
         [](rompack_recipe &r, device_desc &d) {
             r.mid_version = 1;
             d.hwver = "50.60.0.0.1.0.0.0";
             d.vars = {{"MID_VERSION", "1"}};
         },
         -78},
        {"short header on a protected device",
         [](rompack_recipe &r, device_desc &d) {
             r.rom_header_size = 127;
             d.vars = {{"SW_protect", "1"}};
         },
         -77},
        {"asks for protection", [](rompack_recipe &r, device_desc &) { r.sw_protect = 1; }, -75},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        rompack_recipe recipe = e2e_recipe();
        device_desc d;
        d.hwver = E2E_HWVER;
        device_desc_set_rom_version(&d, E2E_ROM_VERSION);
        r.fault(recipe, d);
        expect_agreement(build(recipe), d, PREFLIGHT_REFUSED, r.code);
    }
}

TEST_F(Preflight, NamesTheRuleInPlainWords)
{
    const std::vector<uint8_t> image = build(e2e_recipe());
    struct row {
        device_row device;
        const char *reason;
        const char *message;
    };
    const row rows[] = {
        {{"model", "18.79.0.0.1.0.0.0", E2E_ROM_VERSION, {}, false, "", 0},
         "model 18 is not allowed by a package for device 50",
         "UPD_MSG_MACHINE_ID_ERR"},
        {{"same", E2E_HWVER, "40.1.3.0.2", {}, false, "", 0},
         "installed version is the package's (1.3.0.2)",
         "UPD_MSG_ROM_VERSION_SAME"},
        {{"lock", E2E_HWVER, E2E_ROM_VERSION, {{"LCOK_SIP", "1"}}, false, "", 0},
         "LCOK_SIP is 1 and the package's version 0.2 is 11 or below",
         ""},
        {{"platform", E2E_HWVER, "40.1.4.0.1", {}, false, "", 0},
         "installed version 40.1.4.0.1 is for platform 4, the package for platform 3",
         ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.device.what);
        preflight_result out;
        preflight_check_device(image, describe(r.device), {}, &out);
        EXPECT_EQ(out.reason, r.reason);
        EXPECT_EQ(out.message, r.message);
    }
}

// A fleet line's members and the reason each bad one gives, whichever JSON library reads them.
TEST(FleetLine, ReadsTheMembersAndNamesWhatIsWrong)
{
    fleet_json reader;
    fleet_line l;
    ASSERT_EQ(reader.parse("{\"name\": \"n\", \"hwver\": \"h\", \"rom_version\": \"none\", \"vars\": "
                           "{\"A\": \"1\", \"B\": 2}, \"tool_exists\": true}",
                           3, &l),
              0)
        << l.error;
    EXPECT_EQ(l.name, "n");
    EXPECT_EQ(l.hwver, "h");
    EXPECT_EQ(l.rom_version, "none");
    EXPECT_TRUE(l.has_tool && l.tool_exists);
    ASSERT_EQ(l.var_count, 2u);
    EXPECT_EQ(l.vars[1], (std::pair<std::string, std::string>{"B", "2"})) << "an integer is its digits";
    device_desc d = fleet_line_desc(preflight_device(), l);
    EXPECT_FALSE(d.has_rom_version);

    struct row {
        std::string text;
        const char *name, *error;
    };
    const row rows[] = {
        {"not json", "line 7", "not JSON"},
        {"[1, 2]", "line 7", "not a JSON object"},
        {"{\"name\": 5}", "line 7", "\"name\" is not a string"},
        {"{\"name\": \"x\", \"vars\": []}", "x", "\"vars\" is not an object"},
        {"{\"vars\": {\"A\": 1.5}}", "line 7", "variable A is not a string"},
        {"{\"vars\": {\"A\": true}}", "line 7", "variable A is not a string"},
        {"{\"vars\": {\"\": \"1\"}}", "line 7", "a variable needs a name"},
        {"{\"tool_exists\": \"yes\"}", "line 7", "\"tool_exists\" is not true or false"},
        {"{\"hwver\": \"" + std::string(128, '1') + "\"}", "line 7",
         "a hardware version holds at most 127 characters"},
        {"{\"name\": \"y\", \"color\": \"red\"}", "y", "unknown key \"color\""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(reader.parse(r.text, 7, &l), -1);
        EXPECT_EQ(l.name, r.name);
        EXPECT_EQ(l.error.substr(0, strlen(r.error)), r.error);
    }
    EXPECT_EQ(reader.parse("{}", 8, &l), 0) << "every member may be left out";
    EXPECT_EQ(l.var_count, 0u) << "a line keeps nothing of the one before";
}

namespace {

// What one fleet run wrote: the result lines (in the order written) and the summary.
struct fleet_run_output {
    std::vector<preflight_result> results;
    std::string summary; // the JSON summary line, or the table's closing lines
    std::string text;    // all of it
    fleet_outcome outcome;
};

fleet_run_output run_fleet(const std::string &lines, const std::vector<uint8_t> &image, fleet_options opts)
{
    fleet_run_output got;
    const std::string fleet = temp_file("fleet"), out_path = temp_file("fleet-out");
    EXPECT_TRUE(file_put(fleet, lines));
    FILE *out = fopen(out_path.c_str(), "w");
    std::string why;
    EXPECT_EQ(fleet_check_file(fleet.c_str(), image, preflight_device(), opts, out, &got.outcome, &why), 0)
        << why;
    fclose(out);
    got.text = file_text(out_path);
    unlink(fleet.c_str());
    unlink(out_path.c_str());
    size_t at = 0, end;
    while ((end = got.text.find('\n', at)) != std::string::npos) {
        std::string line = got.text.substr(at, end - at);
        at = end + 1;
        preflight_result r;
        if (opts.json && preflight_from_json(line, &r) == 0)
            got.results.push_back(r);
        else if (opts.json)
            got.summary = line;
    }
    return got;
}

std::string fleet_line_text(const char *name, const char *hwver, const char *rest = "")
{
    return std::string("{\"name\": \"") + name + "\", \"hwver\": \"" + hwver + "\", \"rom_version\": \"" +
           E2E_ROM_VERSION + "\"" + rest + "}\n";
}

// Every name in a folder, recursively, with its size and modification time.
void list_tree(const std::string &dir, std::vector<std::string> *out)
{
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) continue;
        out->push_back(path + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) +
                       "." + std::to_string(st.st_mtim.tv_nsec));
        if (S_ISDIR(st.st_mode)) list_tree(path, out);
    }
    closedir(d);
}

} // namespace

// A fleet with repeats, blank and malformed lines, over more jobs than one and a window of two lines:
// every line is answered once, in input order, and each distinct description is checked once (the
// order of its keys and variables, a variable given twice and a key given as its default make no
// other device).
TEST_F(Preflight, FleetAnswersEveryLineInOrderAndChecksEachDeviceOnce)
{
    const char *other = "18.79.0.0.1.0.0.0";
    const std::string lines =
        fleet_line_text("a", E2E_HWVER) + "not json\n" + fleet_line_text("b", other) +
        "{\"name\": \"c\", \"rom_version\": \"40.1.3.0.1\", \"hwver\": \"50.79.0.0.1.0.0.0\"}\n" + "\n" +
        fleet_line_text("d", E2E_HWVER, ", \"vars\": {\"LCOK_NMS\": \"1\", \"SW_protect\": \"0\"}") +
        fleet_line_text("e", E2E_HWVER, ", \"vars\": {\"SW_protect\": \"0\", \"LCOK_NMS\": 1}") +
        fleet_line_text("f", E2E_HWVER, ", \"vars\": {\"LCOK_NMS\": \"0\", \"LCOK_NMS\": \"1\"}") +
        "{\"name\": \"g\", \"hw_ver\": \"50.79.0.0.1.0.0.0\"}\n" +
        fleet_line_text("h", E2E_HWVER, ", \"tool_exists\": false") + fleet_line_text("i", other) +
        "{\"name\": \"j\", \"hwver\": 50}\n";
    fleet_options opts;
    opts.jobs = 3;
    opts.queue_per_start = 0; // a worker for each device while there are fewer than three
    opts.json = true;
    opts.window = 2;
    fleet_run_output got = run_fleet(lines, build(e2e_recipe()), opts);
    struct want {
        int line;
        const char *name, *verdict;
        int code;
    };
    const want wants[] = {
        {1, "a", PREFLIGHT_ACCEPTED, 0},   {2, "line 2", PREFLIGHT_MALFORMED, 0},
        {3, "b", PREFLIGHT_REFUSED, -95},  {4, "c", PREFLIGHT_ACCEPTED, 0},
        {6, "d", PREFLIGHT_REFUSED, -73},  {7, "e", PREFLIGHT_REFUSED, -73},
        {8, "f", PREFLIGHT_REFUSED, -73},  {9, "g", PREFLIGHT_MALFORMED, 0},
        {10, "h", PREFLIGHT_ACCEPTED, 0},  {11, "i", PREFLIGHT_REFUSED, -95},
        {12, "j", PREFLIGHT_MALFORMED, 0},
    };
    ASSERT_EQ(got.results.size(), std::size(wants)) << got.text;
    for (size_t i = 0; i < got.results.size(); ++i) {
        SCOPED_TRACE(wants[i].name);
        EXPECT_EQ(got.results[i].line, wants[i].line);
        EXPECT_EQ(got.results[i].name, wants[i].name);
        EXPECT_EQ(got.results[i].verdict, wants[i].verdict) << got.results[i].reason;
        EXPECT_EQ(got.results[i].code, wants[i].code);
    }
    EXPECT_EQ(got.results[7].reason, "unknown key \"hw_ver\"");
    EXPECT_EQ(got.results[10].reason, "\"hwver\" is not a string");
    // a, c, h; b, i; d, e; f (LCOK_NMS=1 without SW_protect)
    EXPECT_NE(got.summary.find("\"distinct\":4"), std::string::npos) << got.summary;
    EXPECT_NE(got.summary.find("\"devices\":11"), std::string::npos) << got.summary;
    EXPECT_EQ(got.outcome.distinct, 4);

    opts.json = false;
    got = run_fleet(lines, build(e2e_recipe()), opts);
    EXPECT_NE(got.text.find("11 lines: 3 accepted, 5 refused, 3 malformed\n"), std::string::npos) << got.text;
    EXPECT_NE(got.text.find("  refused -73 (no UPD_MSG_ text): 3\n"), std::string::npos) << got.text;
    EXPECT_NE(got.text.find("distinct devices checked: 4\n"), std::string::npos) << got.text;
    EXPECT_NE(got.text.find("line 2  malformed      -  not JSON"), std::string::npos)
        << "the name column is as wide as the longest name:\n"
        << got.text;
}

// A worker checks device after device in one root. A device whose check changed or filled something
// there (the store, the saved files, the version and tool files) is followed by one for which a
// leftover would change the answer: the second's answer is the one a fresh root gives.
TEST_F(Preflight, AKeptRootGivesTheAnswerOfAFreshOne)
{
    rompack_recipe tool_package = e2e_recipe();
    tool_package.partitions.push_back(e2e_tool_partition(0x01000040));
    rompack_recipe saving_package = e2e_recipe();
    saving_package.partitions.push_back(e2e_map_partition(e2e_map_text()));
    rompack_partition_recipe change;
    change.partition_type = PARTITION_TYPE_CONFIG_CHANGE;
    change.partition_id = PARTITION_ID_SPECIAL;
    change.data = {'x', '=', '1', '\n'};
    saving_package.partitions.push_back(change);
    struct row {
        const char *what;
        rompack_recipe recipe;
        std::string first, second;
        const char *verdict; // the second's, in a fresh root
    };
    const row rows[] = {
        {"a rewritten key, then an empty one", e2e_recipe(), fleet_line_text("1", "50.60.0.0.1.0.0.0"),
         fleet_line_text("2", ""), PREFLIGHT_REFUSED},
        {"a lock variable, then none", e2e_recipe(),
         fleet_line_text("1", E2E_HWVER, ", \"vars\": {\"LCOK_NMS\": \"1\"}"),
         fleet_line_text("2", E2E_HWVER), PREFLIGHT_ACCEPTED},
        {"no version file, then the package's version", e2e_recipe(),
         "{\"hwver\": \"50.79.0.0.1.0.0.0\", \"rom_version\": \"none\"}\n",
         "{\"hwver\": \"50.79.0.0.1.0.0.0\", \"rom_version\": \"40.1.3.0.2\"}\n", PREFLIGHT_REFUSED},
        {"a tool there, then none", tool_package, fleet_line_text("1", E2E_HWVER, ", \"tool_exists\": true"),
         fleet_line_text("2", "50.60.0.0.1.0.0.0"), PREFLIGHT_HANDOVER},
        {"saved special files, then another device", saving_package, fleet_line_text("1", E2E_HWVER),
         fleet_line_text("2", "50.60.0.0.1.0.0.0"), PREFLIGHT_ACCEPTED},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const std::vector<uint8_t> image = build(r.recipe);
        fleet_options opts;
        opts.json = true;
        opts.jobs = 1; // one worker, so both lines go through its one root
        fleet_run_output got = run_fleet(r.first + r.second, image, opts);
        ASSERT_EQ(got.results.size(), 2u) << got.text;
        ASSERT_EQ(got.outcome.distinct, 2);

        fleet_json reader;
        fleet_line line;
        ASSERT_EQ(reader.parse(r.second, 2, &line), 0) << line.error;
        preflight_result fresh;
        fresh.name = line.name;
        fresh.line = 2;
        preflight_check_device(image, fleet_line_desc(preflight_device(), line), {}, &fresh);
        EXPECT_EQ(fresh.verdict, r.verdict) << fresh.reason;
        EXPECT_EQ(preflight_to_json(got.results[1]), preflight_to_json(fresh));
    }
}

// Ctrl-C: no device starts after it, and each one left is in the answer as not checked.
TEST_F(Preflight, AnInterruptedFleetReportsTheDevicesLeft)
{
    static volatile sig_atomic_t stop = 1;
    fleet_options opts;
    opts.json = true;
    opts.jobs = 2;
    opts.check.tmp_dir = "/nonexistent"; // a device started all the same would fail to make its root here
    opts.check.interrupted = &stop;
    fleet_run_output got =
        run_fleet(fleet_line_text("d0", E2E_HWVER) + fleet_line_text("d1", "1") + fleet_line_text("d2", "2"),
                  build(e2e_recipe()), opts);
    ASSERT_EQ(got.results.size(), 3u);
    for (const preflight_result &r : got.results) {
        EXPECT_EQ(r.verdict, PREFLIGHT_ERROR) << r.name;
        EXPECT_EQ(r.reason, "not checked: interrupted");
    }
    EXPECT_TRUE(got.outcome.interrupted);
    EXPECT_EQ(got.outcome.distinct, 0) << "no device was checked";
}

namespace {

// devsim check as the tool runs it, in a child process (it catches Ctrl-C for itself).
int check_command(std::vector<std::string> words)
{
    words.insert(words.begin(), "check");
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        if (!freopen("/dev/null", "w", stdout)) _exit(99);
        _exit(devsim_check_main(static_cast<int>(words.size()), argv.data()));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

// SIGINT to devsim check (to its own process, not the workers) while it waits for more of a fleet
// that comes through a FIFO: it answers the lines it read, ends with 130, and the roots its workers
// laid out are removed.
TEST_F(Preflight, SigintStopsTheFleetAndRemovesItsRoots)
{
    char roots_dir[] = "/tmp/preflight-sigint-XXXXXX";
    ASSERT_NE(mkdtemp(roots_dir), nullptr);
    const std::string roots = roots_dir, package = roots + ".rom", fifo = roots + ".fifo",
                      out = roots + ".out";
    const std::vector<uint8_t> image = build(e2e_recipe());
    ASSERT_TRUE(file_put(package, std::string(image.begin(), image.end())));
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setenv("TMPDIR", roots.c_str(), 1);
        if (!freopen(out.c_str(), "w", stdout)) _exit(99);
        std::vector<std::string> words = {"check", package, "--fleet", fifo, "--json", "--jobs", "2"};
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        int rc = devsim_check_main(static_cast<int>(argv.size()), argv.data());
        fflush(stdout); // _exit leaves the stdio buffers unwritten
        _exit(rc);
    }
    FILE *writer = fopen(fifo.c_str(), "w");
    ASSERT_NE(writer, nullptr);
    fputs((fleet_line_text("a", E2E_HWVER) + fleet_line_text("b", "18.79.0.0.1.0.0.0")).c_str(), writer);
    fflush(writer);
    // Both answered: the workers have their roots, and the command waits for the next line.
    auto answered = [&out] {
        std::string text = file_text(out);
        return std::count(text.begin(), text.end(), '\n');
    };
    for (int i = 0; i < 6000 && answered() < 2; ++i)
        usleep(10000);
    ASSERT_EQ(answered(), 2) << file_text(out);
    std::vector<std::string> laid_out;
    list_tree(roots, &laid_out);
    EXPECT_FALSE(laid_out.empty()) << "the workers keep their roots while they wait";
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    fclose(writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
    std::vector<std::string> left;
    list_tree(roots, &left);
    EXPECT_TRUE(left.empty()) << left.front();
    const std::string text = file_text(out);
    EXPECT_NE(text.find("\"name\":\"b\""), std::string::npos) << text;
    EXPECT_NE(text.find("{\"summary\":{\"devices\":2,\"distinct\":2,"), std::string::npos) << text;
    unlink(package.c_str());
    unlink(fifo.c_str());
    unlink(out.c_str());
    rmdir(roots.c_str());
}

TEST(PreflightCommand, BadUsageAndUnreadableFilesExitWith2)
{
    // A file that reads, so that only the usage can make the status 2 (a check of it says 1).
    const std::string p = temp_file("not-a-package");
    ASSERT_TRUE(file_put(p, "not a package\n"));
    const std::vector<std::string> rows[] = {
        {},
        {"/nonexistent.rom"},
        {"/tmp"}, // a folder opens but does not read
        {p, p},
        {p, "--frob"},
        {p, "--jobs", "0"},
        {p, "--jobs"},
        {p, "--var", "NOVALUE"},
        {p, "--fleet", "/nonexistent.jsonl"},
    };
    for (const std::vector<std::string> &words : rows) {
        SCOPED_TRACE(words.empty() ? "(none)" : words.back());
        EXPECT_EQ(check_command(words), 2);
    }
    unlink(p.c_str());
}

TEST_F(Preflight, TheCommandExitsWith0WhenAcceptedAnd1WhenRefused)
{
    std::string package = temp_file("package");
    const std::vector<uint8_t> image = build(e2e_recipe());
    ASSERT_TRUE(file_put(package, std::string(image.begin(), image.end())));
    EXPECT_EQ(check_command({package, "--hwver", E2E_HWVER, "--rom-version", E2E_ROM_VERSION}), 0);
    EXPECT_EQ(check_command({package, "--hwver", "18.79.0.0.1.0.0.0", "--json"}), 1);
    std::string fleet = temp_file("fleet");
    ASSERT_TRUE(file_put(fleet, "{\"hwver\": \"50.79.0.0.1.0.0.0\", \"rom_version\": \"40.1.3.0.1\"}\n"));
    EXPECT_EQ(check_command({package, "--fleet", fleet}), 0);
    ASSERT_TRUE(
        file_put(fleet, "{\"hwver\": \"50.79.0.0.1.0.0.0\", \"rom_version\": \"40.1.3.0.1\"}\nnot json\n"));
    EXPECT_EQ(check_command({package, "--fleet", fleet, "--jobs", "2"}), 1)
        << "a malformed line is no success";
    unlink(fleet.c_str());
    unlink(package.c_str());
}

namespace {

// The host's own copies of the paths the check writes on the device.
std::vector<std::string> host_device_paths()
{
    std::vector<std::string> out;
    for (const char *p :
         {"/tmp/mtd.conf", "/tmp/ver_hardware", "/tmp/upgrader_tool", "/config/config_modify"}) {
        struct stat st {};
        out.push_back(std::string(p) +
                      (lstat(p, &st) == 0 ? " " + std::to_string(st.st_mtim.tv_nsec) : " absent"));
    }
    return out;
}

} // namespace

// A package that makes the check save every special file it can: the check reports them, and the
// package and its folder, the host's own copies of those paths and the folder the throwaway root was
// made in (empty again) are as they were.
TEST_F(Preflight, ChangesNothingOutsideTheThrowawayRoot)
{
    rompack_recipe recipe = e2e_recipe();
    recipe.partitions.push_back(e2e_map_partition(e2e_map_text()));
    rompack_partition_recipe change;
    change.partition_type = PARTITION_TYPE_CONFIG_CHANGE;
    change.partition_id = PARTITION_ID_SPECIAL;
    change.data = {'x', '=', '1', '\n'};
    recipe.partitions.push_back(change);
    recipe.partitions.push_back(e2e_tool_partition(0x01000040));

    char work[] = "/tmp/preflight-XXXXXX", roots_dir[] = "/tmp/preflight-roots-XXXXXX";
    ASSERT_NE(mkdtemp(work), nullptr);
    ASSERT_NE(mkdtemp(roots_dir), nullptr);
    const std::string dir = work, package = dir + "/package.rom", roots = roots_dir;
    const std::vector<uint8_t> bytes = build(recipe);
    ASSERT_TRUE(file_put(package, std::string(bytes.begin(), bytes.end())));
    chmod(package.c_str(), 0444);

    std::vector<std::string> before, after;
    list_tree(dir, &before);
    const std::vector<std::string> host_before = host_device_paths();
    std::vector<uint8_t> image;
    std::string why;
    ASSERT_EQ(preflight_read_package(package.c_str(), &image, &why), 0) << why;
    device_desc d;
    d.hwver = "50.60.0.0.1.0.0.0";
    device_desc_set_rom_version(&d, E2E_ROM_VERSION);
    preflight_result r;
    preflight_options opts;
    opts.tmp_dir = roots;
    preflight_check_device(image, d, opts, &r);
    list_tree(dir, &after);
    std::vector<std::string> left;
    list_tree(roots, &left);

    EXPECT_EQ(r.verdict, PREFLIGHT_HANDOVER) << r.reason;
    EXPECT_EQ(r.code, 11);
    EXPECT_EQ(r.saved, (std::vector<std::string>{"a new partition map (/tmp/mtd.conf)",
                                                 "a configuration change (/config/config_modify)",
                                                 "an upgrader tool (/tmp/upgrader_tool)"}));
    EXPECT_TRUE(r.partitions.empty()) << "the check stops at the tool";
    EXPECT_EQ(before, after) << "the package or its folder changed";
    EXPECT_TRUE(left.empty()) << "the throwaway root was left behind";
    EXPECT_EQ(host_device_paths(), host_before);
    EXPECT_EQ(file_text(package), std::string(bytes.begin(), bytes.end()));
    unlink(package.c_str());
    rmdir(roots.c_str());
    rmdir(dir.c_str());
}
