// The end-to-end scenario helpers (e2e.h).
#include "tests/support/e2e.h"

#include "basicUI/basicui.h"
#include "basicUI/display.h"
#include "basicUI/font.h"
#include "basicUI/form.h"
#include "basicUI/lang.h"
#include "basicUI/lcd.h"
#include "libipc/log.h"
#include "libupgrader/devinfo/devinfo.h"
#include "platform/readall.h"
#include "tests/support/files.h"
#include "tests/support/ui_process.h"
#include "tools/devsim/sandbox/sandbox.h"
#include "upgrader/driver.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

// Builds packages for end-to-end tests, runs the program on them in a sandbox and reads back what
// it left. The recipe functions make partitions with repeatable data; an e2e_device holds one
// sandbox, into which a test puts files before it calls run or run_driver and then asks for logs,
// reboot requests, flash contents and frames. Both run functions first count the stored frames, so
// that frames() can leave out older ones. The drew_ functions compare the frames with reference
// screens drawn in the same sandbox.
std::vector<uint8_t> e2e_data(size_t size, uint8_t seed)
{
    std::vector<uint8_t> data(size);
    // The values stay within 0 to 250, so this data never holds the 0xFF that flash_erased looks
    // for. i / 251 shifts each block of 251 bytes by one: with seed 1, byte 0 is 1 and byte 251 is
    // 2.
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<uint8_t>((i * 31 + seed + i / 251) % 251);
    return data;
}

rompack_partition_recipe e2e_flash_partition(uint32_t id, size_t size, uint8_t seed)
{
    rompack_partition_recipe p;
    p.partition_id = id;
    p.data = e2e_data(size, seed);
    return p;
}

rompack_recipe e2e_recipe(void)
{
    rompack_recipe recipe;
    recipe.device_id = 50;
    recipe.rom_version = E2E_PACKAGE_VERSION;
    recipe.match_list[0] = 1;
    recipe.key = 91;
    // The signed-package test compares partitions[0].data with flash(2), so this partition has to
    // stay first and keep its id.
    recipe.partitions.push_back(e2e_flash_partition(2, 70000, 1));
    return recipe;
}

rompack_partition_recipe e2e_map_partition(const std::string &text)
{
    rompack_partition_recipe p;
    p.partition_type = PARTITION_TYPE_PARTITION_MAP;
    p.partition_id = PARTITION_ID_SPECIAL;
    p.data.assign(text.begin(), text.end());
    return p;
}

// Writes nine entries, each starting where the one before ends: mtd0=0x90000000,0x90080000, then
// mtd1=0x90080000,0x90100000. A skip from 0 to 8 leaves a hole there without moving the others;
// another value, such as -1, leaves out none.
std::string e2e_map_text(int skip)
{
    std::string text = "[mtd]\n";
    for (int i = 0; i <= 8; ++i) {
        if (i == skip) continue;
        char line[64];
        snprintf(line, sizeof line, "mtd%d=0x%08x,0x%08x\n", i,
                 0x90000000u + 0x80000u * static_cast<unsigned>(i),
                 0x90080000u + 0x80000u * static_cast<unsigned>(i));
        text += line;
    }
    return text;
}

// A file that cannot be opened gives an empty vector and no error, so the caller has to check for
// that.
static std::vector<uint8_t> file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

rompack_partition_recipe e2e_tool_partition(uint32_t version)
{
    rompack_partition_recipe p;
    p.partition_type = PARTITION_TYPE_UPGRADER_TOOL;
    p.partition_id = PARTITION_ID_SPECIAL;
    p.partition_version = version;
    p.data = file_bytes(devsim_default_upgrader());
    EXPECT_FALSE(p.data.empty()) << devsim_default_upgrader();
    return p;
}

sandbox_options e2e_options(void)
{
    sandbox_options opts;
    opts.rom_version = E2E_ROM_VERSION;
    opts.time_scale = 0.01;
    opts.listeners = {2};
    opts.reboot_grace_s = 0.3;
    opts.timeout_s = 30;
    opts.keep_frames = true;
    return opts;
}

e2e_device::e2e_device(const sandbox_options &opts, const char *hwver) : sb_(opts)
{
    if (!hwver) return;
    const std::string text = hwver;
    // The store of a new root is empty: the slot is written the way the device's tools do.
    EXPECT_EQ(sb_.run([&text]() {
        // The codes tell the failing step apart in the test's output: 3 for opening the store, 4
        // for writing the key. The length counts the closing zero byte, and the setter has to
        // return that same length.
        if (kiv_devinfo_init() != 0) return 3;
        int len = static_cast<int>(text.size() + 1);
        return kiv_devinfo_set_hwver_key(text.c_str(), len) == len ? 0 : 4;
    }),
              0);
}

void e2e_device::put(const std::string &inside, const std::vector<uint8_t> &bytes) const
{
    sb_.write(inside, std::string(bytes.begin(), bytes.end()));
}

void e2e_device::put_package(const std::vector<uint8_t> &image, const char *inside) const
{
    put(inside, image);
}

// Relies on put_package storing the image at E2E_PACKAGE when no place is given, as the path
// handed over here is that file's path outside the sandbox. Call it before the run that should
// find the package.
void e2e_device::put_shm_package(const std::vector<uint8_t> &image, int32_t state)
{
    put_package(image);
    sb_.options().shm_package = sb_.path(E2E_PACKAGE);
    sb_.options().shm_state = state;
}

// A folder that does not exist yet counts as 0 frames.
static long long count_frames(const std::string &dir)
{
    long long n = 0;
    DIR *d = opendir(dir.c_str());
    while (d) {
        struct dirent *e = readdir(d);
        if (!e) break;
        if (strstr(e->d_name, ".raw")) ++n;
    }
    if (d) closedir(d);
    return n;
}

int e2e_device::run(const std::vector<std::string> &argv)
{
    frames_before_ = count_frames(sb_.path("/var/log/devsim/frames"));
    return sb_.run_command(argv);
}

// Calls driver_run directly instead of starting the upgrader's binary, with before and after run
// around it inside the sandbox. When after is given, its result replaces the driver's.
int e2e_device::run_driver(const std::vector<std::string> &argv, const std::function<void()> &before,
                           const std::function<int(int)> &after)
{
    frames_before_ = count_frames(sb_.path("/var/log/devsim/frames"));
    return sb_.run([&]() {
        if (before) before();
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        // driver_run gets its arguments as main does: pointers closed by a null one that argc does
        // not count. They point into argv, which outlives the call.
        args.push_back(nullptr);
        const int rc = driver_run(static_cast<int>(argv.size()), args.data());
        // Keeps the low eight bits, as a process's exit status does: -1 comes back as 255.
        return after ? after(rc) : (rc & 0xFF);
    });
}

std::vector<std::string> e2e_device::syslog() const
{
    return sb_.syslog_lines();
}

std::vector<std::string> e2e_device::ipc() const
{
    std::vector<std::string> out;
    for (const std::string &line : text_lines(sb_.read(DEVSIM_IPC_LOG))) {
        // A line counts only if all six numbers parse; others are passed over. One with type=5 and
        // p1=3 comes out as "5/3".
        int id = 0, type = 0, src = 0, p1 = 0, p2 = 0;
        unsigned len = 0;
        if (sscanf(line.c_str(), "ipc %d len=%u type=%d src=%d p1=%d p2=%d", &id, &len, &type, &src, &p1,
                   &p2) != 6)
            continue;
        out.push_back(std::to_string(type) + "/" + std::to_string(p1));
    }
    return out;
}

// A loaded machine can take longer than a scaled time-out to run the fake: the program then kills
// it and asks again, as it should, and the first attempt may already have written its line. Each
// such repeat is dropped only where the syslog shows the retry, so a second request the program
// makes of its own accord still shows.
std::vector<std::string> e2e_device::reboots() const
{
    const std::vector<std::string> &requests = sb_.last_run().reboot_requests;
    const std::vector<std::string> lines = syslog();
    std::vector<std::string> out;
    for (size_t i = 0; i < requests.size();) {
        size_t same = 1;
        while (i + same < requests.size() && requests[i + same] == requests[i]) ++same;
        const std::string retry = "system_ex:" + requests[i] + " retry ";
        size_t retries = 0;
        for (const std::string &line : lines)
            if (line.find(retry) != std::string::npos) ++retries;
        // At most same - 1 repeats are dropped, so a run of equal requests never vanishes whatever
        // the syslog says. Three equal requests with one retry line leave two; one request with
        // two retry lines stays one.
        out.insert(out.end(), same - std::min(retries, same - 1), requests[i]);
        i += same;
    }
    return out;
}

bool e2e_device::killapps_ran() const
{
    return !sb_.read(DEVSIM_KILLAPPS_LOG).empty();
}

std::string e2e_device::flash(int id) const
{
    return sb_.read("/dev/mtd" + std::to_string(id));
}

bool e2e_device::flash_erased(int id) const
{
    std::string data = flash(id);
    // Empty contents count as not erased; the search alone would find no other byte in them and
    // say yes.
    return !data.empty() && data.find_first_not_of('\xFF') == std::string::npos;
}

std::vector<std::string> e2e_device::frames() const
{
    std::vector<std::string> names;
    std::string dir = sb_.path("/var/log/devsim/frames");
    DIR *d = opendir(dir.c_str());
    while (d) {
        struct dirent *e = readdir(d);
        if (!e) break;
        if (strstr(e->d_name, ".raw")) names.push_back(e->d_name);
    }
    if (d) closedir(d);
    // readdir gives no fixed order. Leaving out the first frames_before_ names works only as long
    // as new frames sort after the older ones.
    std::sort(names.begin(), names.end());
    std::vector<std::string> out;
    for (size_t i = static_cast<size_t>(frames_before_); i < names.size(); ++i)
        out.push_back(sb_.read("/var/log/devsim/frames/" + names[i]));
    return out;
}

std::string e2e_device::reference_frame(const std::function<void(BasicUI &)> &draw)
{
    // The reference's own refreshes must not count as the run's frames.
    long long keep = frames_before_;
    EXPECT_EQ(sb_.run_test([&draw]() {
        ui_fresh_process("reference");
        BasicUI ui;
        ui.Init();
        draw(ui);
        // The copy is made inside the sandbox, where /dev/fb0 is the screen just drawn; the file
        // it leaves is read from outside afterwards.
        std::ifstream in("/dev/fb0", std::ios::binary);
        std::ofstream out("/tmp/reference.raw", std::ios::binary);
        out << in.rdbuf();
    }),
              0);
    frames_before_ = keep;
    return sb_.read("/tmp/reference.raw");
}

static int bar_of(const std::string &frame)
{
    return devsim_panel_progress(reinterpret_cast<const unsigned char *>(frame.data()), frame.size());
}

// Whether a frame equals the screen that draw makes over the bar the frame shows.
static bool drew_over_bar(e2e_device *dev, const std::vector<std::string> &frames,
                          const std::function<void(BasicUI &)> &draw)
{
    // Each reference costs a sandbox run, so one is drawn for each different bar and used again
    // for the frames that share it.
    std::map<int, std::string> references; // by the bar beneath
    for (const std::string &frame : frames) {
        int bar = bar_of(frame);
        auto it = references.find(bar);
        if (it == references.end()) {
            it = references
                     .emplace(bar, dev->reference_frame([&](BasicUI &ui) {
                         // The bar goes first, so that the screen under test is drawn over it as
                         // in the run; a negative value means the frame shows no bar.
                         if (bar >= 0) ui.ShowUpgradingProgress(bar);
                         draw(ui);
                     }))
                     .first;
        }
        // An empty reference means that nothing could be read back, and must not match an empty
        // frame.
        if (!it->second.empty() && it->second == frame) return true;
    }
    return false;
}

bool e2e_device::drew_failure_screen(const std::string &text, int code)
{
    // frames() is read before any reference is drawn, so the list compared holds no frame that
    // this call's own references add.
    return drew_over_bar(this, frames(),
                         [&](BasicUI &ui) { ui.ShowUpgradingFailedInfo(text.c_str(), code); });
}

bool e2e_device::drew_countdown_screen(int code, int seconds)
{
    return drew_over_bar(this, frames(),
                         [&](BasicUI &ui) { ui.ShowUpgradingAutop2FailedInfoWithID(code, seconds); });
}

bool e2e_device::drew_message_over_failure(const std::string &message, const std::string &text, int code)
{
    return drew_over_bar(this, frames(), [&](BasicUI &ui) {
        // The order matters: the message has to lie on top of the failure screen.
        ui.ShowUpgradingFailedInfo(text.c_str(), code);
        ui.ShowMessage(message.c_str());
    });
}

// Other lines may stand between the matches, and with no texts the answer is yes. why may be null
// and is written only on failure.
bool e2e_in_order(const std::vector<std::string> &lines, const std::vector<std::string> &texts,
                  std::string *why)
{
    size_t at = 0;
    for (const std::string &t : texts) {
        while (at < lines.size() && lines[at].find(t) == std::string::npos)
            ++at;
        if (at == lines.size()) {
            if (why) *why = "missing, or out of order: \"" + t + "\"";
            return false;
        }
        // Steps past the matched line, so one line cannot serve two texts: "a" and "b" are not
        // found in order if the only line is "a b".
        ++at;
    }
    return true;
}

bool e2e_has(const std::vector<std::string> &lines, const std::string &text)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string &l) { return l.find(text) != std::string::npos; });
}

std::string e2e_join(const std::vector<std::string> &lines)
{
    std::string out;
    for (const std::string &l : lines)
        out += l + "\n";
    return out;
}

// Opens path as it stands, without the sandbox's prefix, so it has to be called by code that runs
// inside.
bool e2e_wait_inside(const char *path, const char *text)
{
    // 120000 rounds of 500 microseconds make at least 60 seconds before it gives up. The file is
    // opened afresh each time, so it may appear or grow during the wait.
    for (int tick = 0; tick < 120000; ++tick) {
        std::string seen;
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            read_all(fd, &seen);
            close(fd);
            if (seen.find(text) != std::string::npos) return true;
        }
        usleep(500);
    }
    return false;
}
