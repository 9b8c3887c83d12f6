// The in-test sandbox helper on top of devsim_lib.
#include "tests/support/sandbox.h"

#include "platform/readall.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

static std::string make_temp_root(void)
{
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/devsim-test.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return "";
    return buf.data();
}

sandbox::sandbox(const sandbox_options &opts) : opts_(opts)
{
    std::string root = make_temp_root();
    if (root.empty()) {
        ADD_FAILURE() << "sandbox: no temporary folder: " << strerror(errno);
        return;
    }
    devsim_create_options create;
    create.profile = opts.profile;
    if (!opts.rom_version.empty()) create.rom_version = opts.rom_version;
    create.devices_conf_extra = opts.devices_conf_extra;
    create.language = opts.language;
    create.killapps_status = opts.killapps_status;
    create.install_upgrader = opts.install_upgrader;
    create.keep_frames = opts.keep_frames;
    for (int i = 0; i < DEVSIM_MTD_COUNT; ++i)
        create.mtd[i] = opts.mtd[i];
    if (devsim_create(root.c_str(), &create) < 0) {
        ADD_FAILURE() << "sandbox: devsim create " << root << " failed";
        rmdir(root.c_str()); // only the empty folder when the layout never started
        return;
    }
    root_ = root;
}

sandbox::~sandbox()
{
    if (!root_.empty()) devsim_remove_root(root_.c_str());
}

bool sandbox::available()
{
    return devsim_available();
}

// How many times slower this machine runs programs than the machines the suites' time scales were
// chosen on (UPGRADER_TEST_SLOWDOWN, set by the run on an emulated board): the program's scaled
// sleeps and time-outs, the run's limits and the key times all stretch by it, so a command the
// program waits for gets the same share of its time-out here as there.
double sandbox::slowdown()
{
    const char *text = getenv("UPGRADER_TEST_SLOWDOWN");
    if (!text || !*text) return 1.0;
    char *end = nullptr;
    double factor = strtod(text, &end);
    return end != text && *end == '\0' && factor >= 1.0 ? factor : 1.0;
}

int sandbox::run_options(devsim_run_options *run)
{
    last_ = devsim_run_result{};
    if (root_.empty()) return -1;
    run->root = root_;
    run->listeners = opts_.listeners;
    const double stretch = slowdown();
    for (const std::string &text : opts_.keys) {
        devsim_key key;
        if (devsim_key_parse(text.c_str(), &key) < 0) {
            ADD_FAILURE() << "sandbox: bad key " << text;
            return -1;
        }
        if (key.at_s >= 0) key.at_s *= stretch;
        run->keys.push_back(key);
    }
    run->time_scale = opts_.time_scale * stretch;
    run->timeout_s = opts_.timeout_s * stretch;
    run->reboot_grace_s = opts_.reboot_grace_s * stretch;
    run->shm_package = opts_.shm_package;
    run->shm_state = opts_.shm_state;
    run->shm_size = opts_.shm_size;
    run->env = opts_.env;
    run->power_cut = opts_.power_cut;
    run->quiet = true;
    if (devsim_run(run, &last_) < 0) {
        ADD_FAILURE() << "sandbox: could not enter " << root_;
        return -1;
    }
    return last_.status;
}

int sandbox::run(const std::function<int()> &body)
{
    devsim_run_options run;
    // Failures the body raises are recorded in this process's copy of the test result only, so
    // they are turned into the exit status here.
    run.body = [&body]() {
        const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
        const ::testing::TestResult *result = info ? info->result() : nullptr;
        int before = result ? result->total_part_count() : 0;
        int code = body();
        for (int i = before; result && i < result->total_part_count(); ++i) {
            if (result->GetTestPartResult(i).failed() && code == 0) code = 1;
        }
        return code;
    };
    return run_options(&run);
}

int sandbox::run_test(const std::function<void()> &body)
{
    return run([&body]() {
        body();
        return 0;
    });
}

int sandbox::run_command(const std::vector<std::string> &argv)
{
    devsim_run_options run;
    run.argv = argv;
    return run_options(&run);
}

std::string sandbox::path(const std::string &inside) const
{
    if (inside.empty() || inside[0] != '/') return root_ + "/" + inside;
    return root_ + inside;
}

// Through the root's own resolution, so a link a command left behind cannot lead the test outside.
std::string sandbox::read(const std::string &inside) const
{
    std::string out;
    if (root_.empty()) return out;
    int fd = devsim_root_open(root_.c_str(), inside.c_str(), O_RDONLY | O_NONBLOCK, 0);
    if (fd < 0) return out;
    read_all(fd, &out);
    close(fd);
    return out;
}

void sandbox::write(const std::string &inside, const std::string &text) const
{
    int fd = root_.empty()
                 ? -1
                 : devsim_root_open(root_.c_str(), inside.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        ADD_FAILURE() << "sandbox: cannot write " << inside << ": " << strerror(errno);
        return;
    }
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        ADD_FAILURE() << "sandbox: short write " << inside;
    close(fd);
}

std::vector<std::string> sandbox::syslog_lines() const
{
    return text_lines(read(DEVSIM_SYSLOG_LOG));
}

std::vector<std::string> sandbox::device_log() const
{
    return text_lines(read(DEVSIM_DEVICES_LOG));
}
