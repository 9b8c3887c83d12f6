// Lays out a device root: the folders, device files, configuration files, fakes and tools of the
// device, as the upgrader expects to find them.
#include "tools/devsim/sandbox/sandbox.h"

#include "platform/scoped.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifndef DEVSIM_UPGRADER_BINARY
// Builds a device root on disk from a profile and a set of options. devsim_create looks up the
// profile, lets prepare_root make or clear the folder, and then runs one step after another, each
// returning 0 or -1 with its reason printed; the first failure ends the work. make_dirs comes
// first because later steps write into its folders. A marker file written with the configuration
// identifies the result, and prepare_root and devsim_remove_root look for it before they delete
// anything. The remaining functions serve callers outside, such as devsim_root_open for a single
// file.
#define DEVSIM_UPGRADER_BINARY ""
#endif
#ifndef DEVSIM_RESOURCES_DIR
#define DEVSIM_RESOURCES_DIR ""
#endif
#ifndef DEVSIM_INSTALLED_UPGRADER
#define DEVSIM_INSTALLED_UPGRADER ""
#endif
#ifndef DEVSIM_INSTALLED_RESOURCES
#define DEVSIM_INSTALLED_RESOURCES ""
#endif

// An installed devsim (or one unpacked from its package anywhere) keeps the upgrader and the
// resources at a fixed place relative to its own folder; the build's own are taken when that place
// holds nothing, as for the programs of the build tree.
static std::string installed_or_built(const char *relative, const char *built)
{
    char exe[PATH_MAX];
    // readlink adds no terminator and cuts a long path silently, so one byte is kept free for the
    // NUL set below.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0 && relative[0] != '\0') {
        exe[n] = '\0';
        char *slash = strrchr(exe, '/');
        if (slash) {
            *slash = '\0';
            // The path is used with its ".." parts as they are: a program /opt/x/bin/devsim and a
            // relative "../lib/upgrader" give /opt/x/bin/../lib/upgrader. For a program directly
            // under / the folder part is empty and the result still starts with one slash.
            std::string beside = std::string(exe) + "/" + relative;
            if (access(beside.c_str(), F_OK) == 0) return beside;
        }
    }
    return built;
}

// The static string keeps the returned pointer valid for the rest of the process; callers must not
// free it. The place is looked up on the first call only, so a file that appears there later is
// not noticed.
const char *devsim_default_upgrader(void)
{
    static const std::string path = installed_or_built(DEVSIM_INSTALLED_UPGRADER, DEVSIM_UPGRADER_BINARY);
    return path.c_str();
}

const char *devsim_default_resources(void)
{
    static const std::string path = installed_or_built(DEVSIM_INSTALLED_RESOURCES, DEVSIM_RESOURCES_DIR);
    return path.c_str();
}

// The default profile takes the ranges of the check record: mtd0 and mtd1 with 4 KiB erase blocks,
// the rest with 64 KiB.
static const devsim_profile PROFILES[] = {
    {"default",
     {{0x50000, 0x1000},
      {0x10000, 0x1000},
      {0x240000, 0x10000},
      {0xC50000, 0x10000},
      {0x80000, 0x10000},
      {0x10000, 0x10000},
      {0x40000, 0x10000},
      {0x100000, 0x10000},
      {0x100000, 0x10000}}},
    // Small partitions for quick runs; the same erase sizes, one to a few blocks each.
    {"small",
     {{0x8000, 0x1000},
      {0x2000, 0x1000},
      {0x20000, 0x10000},
      {0x10000, 0x10000},
      {0x80000, 0x10000},
      {0x10000, 0x10000},
      {0x10000, 0x10000},
      {0x40000, 0x10000},
      {0x40000, 0x10000}}},
};

// The name must match exactly, case included. Null means unknown, which devsim_create reports
// before it touches the folder.
const devsim_profile *devsim_profile_find(const char *name)
{
    for (const devsim_profile &p : PROFILES) {
        if (strcmp(p.name, name) == 0) return &p;
    }
    return nullptr;
}

void devsim_profile_list(FILE *out)
{
    for (const devsim_profile &p : PROFILES)
        fprintf(out, "%s\n", p.name);
}

// Tools of the device that are safe on a host. Never reboot, halt, poweroff, init or a busybox shell
// (its applets run before PATH, so "sh -c reboot" would reach the real reboot applet), nor anything
// that enters or leaves namespaces.
static const char *const APPLETS[] = {
    "[",     "[[",        "awk",    "base64",   "basename", "cat",      "chmod",   "chown",  "cmp",
    "cp",    "cut",       "date",   "dd",       "df",       "diff",     "dirname", "du",     "echo",
    "egrep", "env",       "expr",   "false",    "fgrep",    "find",     "grep",    "head",   "hexdump",
    "id",    "kill",      "ln",     "ls",       "md5sum",   "mkdir",    "mkfifo",  "mktemp", "mount",
    "mv",    "od",        "printf", "pwd",      "readlink", "realpath", "rm",      "rmdir",  "sed",
    "seq",   "sha256sum", "sleep",  "sort",     "stat",     "sync",     "tail",    "tee",    "test",
    "touch", "tr",        "true",   "truncate", "umount",   "uname",    "uniq",    "unlink", "usleep",
    "wc",    "which",     "xargs",  "xxd",      "yes",
};

// Tried in this order. make_bin passes the length as a literal 2, so adding a path here means
// changing the count there as well.
static const char *const HOST_BUSYBOX[] = {"/usr/bin/busybox", "/bin/busybox"};
static const char *const HOST_DASH[] = {"/usr/bin/dash", "/bin/dash"};

// Asks for execute permission and not just existence, so a file that cannot run is passed over for
// the next path.
static const char *first_existing(const char *const *paths, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (access(paths[i], X_OK) == 0) return paths[i];
    }
    return nullptr;
}

// Reads errno, so it has to be called straight after the call that failed. It returns -1 so that a
// step can end with "return fail(...)".
static int fail(const char *what, const std::string &path)
{
    fprintf(stderr, "devsim create: %s %s: %s\n", what, path.c_str(), strerror(errno));
    return -1;
}

// The paths are relative to the root and missing parents are made on the way. proc is a plain
// folder, and .proc is the empty mount point that the links in make_devices lead to.
static int make_dirs(const std::string &root)
{
    static const char *const DIRS[] = {
        "bin",
        "sbin",
        "etc/devsim",
        "dev/mtdblock",
        "dev/input",
        "proc",
        ".proc",
        "sys/class/pwm/pwmchip0/pwm1",
        "config/Phone/General",
        "config/Phone/Key",
        "app/scripts",
        "app/resources",
        "app/bin",
        "flash/apps",
        "var/ipc",
        "var/log/devsim",
        "var/run",
        "tmp",
        "basic/bin",
        "usr",
    };
    for (const char *d : DIRS) {
        std::string path = fs_join(root, d);
        if (fs_mkdirs(path, 0755) < 0) return fail("mkdir", path);
    }
    // mkdir applies the umask to its mode, so the world-writable sticky /tmp needs its own chmod.
    if (chmod(fs_join(root, "tmp").c_str(), 01777) < 0) return fail("chmod", fs_join(root, "tmp"));
    return 0;
}

// busybox picks its applet from the name it is called by, so one copy and a link per name are
// enough. sh is a copy of dash, which looks commands up in PATH, and so a script that calls reboot
// gets the fake in /sbin.
static int make_bin(const std::string &root)
{
    const char *busybox = first_existing(HOST_BUSYBOX, 2);
    const char *dash = first_existing(HOST_DASH, 2);
    if (!busybox || !dash) {
        fprintf(stderr, "devsim create: needs dash and busybox-static (scripts/deps.sh installs them)\n");
        return -1;
    }
    std::string bin = fs_join(root, "bin");
    if (fs_copy_file(busybox, bin + "/busybox", 0755) < 0) return fail("copy", std::string(busybox));
    if (fs_copy_file(dash, bin + "/sh", 0755) < 0) return fail("copy", std::string(dash));
    // Relative links, so "cp /bin/ /tmp/ -rf" gives /tmp/bin/cat -> /tmp/bin/busybox.
    for (const char *applet : APPLETS) {
        std::string link = bin + "/" + applet;
        if (fs_symlink("busybox", link) < 0) return fail("symlink", link);
    }
    return 0;
}

static int make_fakes(const std::string &root, int killapps_status)
{
    // $0 tells the two names apart in the log, and ${*:+ $*} adds a space and the arguments only
    // when there are some: "/sbin/reboot -f" or plain "/sbin/reboot". The path written here must
    // stay the file DEVSIM_REBOOT_LOG names, because the runner takes growth of that log as a
    // reboot request.
    static const char REBOOT[] =
        "#!/bin/sh\n"
        "# devsim fake: records the request; devsim ends the run as a reboot would.\n"
        "echo \"$0${*:+ $*}\" >> /var/log/devsim/reboot.log\n"
        "exit 0\n";
    if (fs_write(fs_join(root, "sbin/reboot"), REBOOT, 0755) < 0) return fail("write", root + "/sbin/reboot");
    if (fs_write(fs_join(root, "sbin/reboot2"), REBOOT, 0755) < 0)
        return fail("write", root + "/sbin/reboot2");
    // The exit status is fixed in the script when the root is made: with killapps_status 3 each
    // call logs its line and then exits with 3. Changing it later means rewriting the script or
    // creating the root anew.
    char killapps[256];
    snprintf(killapps, sizeof killapps,
             "#!/bin/sh\n"
             "# devsim fake: the applications are not there; records the call.\n"
             "echo \"$0${*:+ $*}\" >> /var/log/devsim/killapps.log\n"
             "exit %d\n",
             killapps_status);
    std::string path = fs_join(root, "app/scripts/killapps.sh");
    if (fs_write(path, killapps, 0755) < 0) return fail("write", path);
    return 0;
}

// Each partition is a plain file of the size given by the profile. The erase size does not shape
// the file; it goes into the device settings through make_devices_conf.
static int make_mtd(const std::string &root, const devsim_profile *profile)
{
    for (int i = 0; i < DEVSIM_MTD_COUNT; ++i) {
        char name[32];
        snprintf(name, sizeof name, "dev/mtd%d", i);
        std::string path = fs_join(root, name);
        if (fs_fill(path, profile->mtd[i].size, 0xFF) < 0) return fail("fill", path); // erased flash
        // Relative to the folder of the link, so dev/mtdblock/3 leads to dev/mtd3 both inside the
        // root and from outside. Both names reach the same bytes.
        char target[32];
        snprintf(target, sizeof target, "../mtd%d", i);
        snprintf(name, sizeof name, "dev/mtdblock/%d", i);
        if (fs_symlink(target, fs_join(root, name)) < 0) return fail("symlink", fs_join(root, name));
    }
    return 0;
}

static int make_devices(const std::string &root)
{
    if (fs_fill(fs_join(root, "dev/fb0"), DEVSIM_FB_SIZE, 0) < 0) return fail("fill", root + "/dev/fb0");
    // Plain files: the host backend models the requests on them; the nodes below are bound over
    // the empty files from the machine's /dev while a run is under way.
    static const char *const FILES[] = {
        "dev/configdata",
        "dev/kpad_led",
        "dev/null",
        "dev/zero",
        "dev/full",
        "dev/random",
        "dev/urandom",
        "dev/tty",
        "proc/setwps",
        "sys/class/pwm/pwmchip0/export",
        "sys/class/pwm/pwmchip0/unexport",
        "sys/class/pwm/pwmchip0/pwm1/period",
        "sys/class/pwm/pwmchip0/pwm1/duty_cycle",
        "sys/class/pwm/pwmchip0/pwm1/enable",
    };
    // A bind mount needs an existing target, and a file can only be bound over a file, so the
    // nodes are laid down as empty regular files first.
    for (const char *f : FILES) {
        std::string path = fs_join(root, f);
        if (fs_write(path, "", 0666) < 0) return fail("write", path);
    }
    std::string fifo = fs_join(root, DEVSIM_KEY_FIFO);
    // mkfifo fails with EEXIST on any existing path, and its mode is cut by the umask, hence the
    // unlink before it and the chmod after it.
    unlink(fifo.c_str());
    if (mkfifo(fifo.c_str(), 0666) < 0 || chmod(fifo.c_str(), 0666) < 0) return fail("mkfifo", fifo);
    // procfs is mounted at /.proc during a run; /proc itself stays a folder so /proc/setwps can be a file.
    static const char *const PROC_LINKS[][2] = {
        {"proc/self", "/.proc/self"},       {"proc/thread-self", "/.proc/thread-self"},
        {"proc/mounts", "self/mounts"},     {"proc/uptime", "/.proc/uptime"},
        {"proc/meminfo", "/.proc/meminfo"}, {"proc/cpuinfo", "/.proc/cpuinfo"},
        {"proc/stat", "/.proc/stat"},       {"proc/filesystems", "/.proc/filesystems"},
        {"proc/sys", "/.proc/sys"},         {"dev/fd", "/proc/self/fd"},
        {"dev/stdin", "/proc/self/fd/0"},   {"dev/stdout", "/proc/self/fd/1"},
        {"dev/stderr", "/proc/self/fd/2"},
    };
    // The first entry is the link and the second its target. Most targets are absolute and so mean
    // the right thing only to a process whose / is this root; followed from outside they lead to
    // the machine's own /proc. Until /.proc is mounted they dangle, which symlink allows.
    for (const auto &l : PROC_LINKS) {
        if (fs_symlink(l[1], fs_join(root, l[0])) < 0) return fail("symlink", fs_join(root, l[0]));
    }
    return 0;
}

// An entry with a link text becomes a symlink with that text, any other an empty folder. An entry
// "lib" with the link "usr/lib", for example, gives a link to the usr folder that make_dirs has
// already made.
static int make_library_dirs(const std::string &root)
{
    for (const fs_library_dir &d : fs_library_dirs()) {
        std::string path = fs_join(root, d.name.c_str());
        int rc = d.link.empty() ? fs_mkdirs(path, 0755) : fs_symlink(d.link.c_str(), path);
        if (rc < 0) return fail("make", path);
    }
    return 0;
}

// The version goes in unchanged: "1.2.3" gives the section line and then "RomVersion=1.2.3".
// make_config writes the result to app/version.conf.
std::string devsim_version_conf_text(const std::string &rom_version)
{
    return "[Version]\nRomVersion=" + rom_version + "\n";
}

// Writes the fixed text files in one loop over a table. Only the language number and the ROM
// version come from the options; the rest is the same in each root.
static int make_config(const std::string &root, const devsim_create_options *opts)
{
    char setting[256];
    snprintf(setting, sizeof setting,
             "[LANGUAGE]\n"
             "Type=%d\n"
             "\n"
             "[General]\n"
             "UpgradeSync=0\n",
             opts->language);
    static const char KEYS[] = "[ LINEKEY1 ]\ntype=15\nvalue=\n\n"
                               "[ LINEKEY8 ]\ntype=15\nvalue=\n\n"
                               "[ LINEKEY9 ]\ntype=0\nvalue=\n";
    std::string version = devsim_version_conf_text(opts->rom_version);
    // The text is a std::string and not a pointer, so literals, the formatted buffer and the built
    // version text can share one table.
    struct file_text {
        const char *path;
        std::string text;
        mode_t mode;
    };
    // DEVSIM_MARKER is what makes the folder a device root: devsim_run, prepare_root and
    // devsim_remove_root refuse to go on with an existing, filled folder that lacks it. The logs
    // start empty, so the first run measures its additions from offset 0.
    const file_text files[] = {
        {"config/Phone/General/Setting.conf", setting, 0644},
        {"config/Phone/Key/ProgramableKey.conf", KEYS, 0644},
        {"app/version.conf", version, 0644},
        {DEVSIM_MARKER, "devsim device root\n", 0644},
        {"etc/hostname", "devsim\n", 0644},
        {"etc/passwd", "root:x:0:0:root:/:/bin/sh\n", 0644},
        {"etc/group", "root:x:0:\n", 0644},
        {DEVSIM_REBOOT_LOG, "", 0644},
        {DEVSIM_SYSLOG_LOG, "", 0644},
        {DEVSIM_DEVICES_LOG, "", 0644},
        {DEVSIM_IPC_LOG, "", 0644},
    };
    for (const file_text &f : files) {
        std::string path = fs_join(root, f.path);
        if (fs_write(path, f.text, f.mode) < 0) return fail("write", path);
    }
    return 0;
}

// Adds one section and a blank line after it. For id 2 with 64 KiB blocks it starts "[mtd2]" and
// "erasesize=65536", in decimal. The two lists bad_blocks and erase_fail, like write_fail, are
// copied as given, and the flags become 1 or 0.
static void append_mtd_section(std::string *conf, int id, const devsim_mtd_geometry &g,
                               const devsim_mtd_settings &s)
{
    char head[96];
    snprintf(head, sizeof head, "[mtd%d]\nerasesize=%u\n", id, g.erasesize);
    *conf += head;
    *conf += "bad_blocks=" + s.bad_blocks + "\n";
    *conf += "erase_fail=" + s.erase_fail + "\n";
    *conf += "write_fail=" + s.write_fail + "\n";
    *conf += std::string("unlock_fail=") + (s.unlock_fail ? "1" : "0") + "\n";
    *conf += std::string("repair_probe=") + (s.repair_probe ? "1" : "0") + "\n\n";
}

// Joins two sources by partition number: the erase size from the profile and the faults to
// simulate from the options.
static int make_devices_conf(const std::string &root, const devsim_profile *profile,
                             const devsim_create_options *opts)
{
    std::string conf = "; Device settings of this sandbox, read by the host backend.\n\n";
    for (int i = 0; i < DEVSIM_MTD_COUNT; ++i)
        append_mtd_section(&conf, i, profile->mtd[i], opts->mtd[i]);
    conf += std::string("[fb0]\nkeep_frames=") + (opts->keep_frames ? "1" : "0") + "\n";
    // Appended after [fb0], so extra text has to open with its own section header, or its first
    // keys would belong to fb0.
    if (!opts->devices_conf_extra.empty()) conf += "\n" + opts->devices_conf_extra + "\n";
    std::string path = fs_join(root, DEVSIM_DEVICES_CONF);
    if (fs_write(path, conf, 0644) < 0) return fail("write", path);
    return 0;
}

static int copy_upgrader(const std::string &root, const devsim_create_options *opts)
{
    if (!opts->install_upgrader) return 0;
    // A binary named in the options wins over the default. Having neither is an error here, since
    // the caller asked for an upgrader; with install_upgrader off the function has already
    // returned and the root goes without.
    std::string src = opts->upgrader.empty() ? devsim_default_upgrader() : opts->upgrader;
    if (src.empty()) {
        fprintf(stderr, "devsim create: no upgrader binary given and none built in\n");
        return -1;
    }
    if (fs_copy_file(src, fs_join(root, "basic/bin/upgrader"), 0755) < 0) return fail("copy", src);
    return 0;
}

static int copy_resources(const std::string &root, const devsim_create_options *opts)
{
    // Remembered because a missing folder is judged by where its name came from: one the caller
    // named must exist, while an absent default only leaves app/resources empty.
    bool given = !opts->resources.empty();
    std::string src = given ? opts->resources : devsim_default_resources();
    if (src.empty()) return 0;
    // O_DIRECTORY makes a plain file fail here, before anything is copied. The errno test below
    // depends on no other call coming in between.
    unique_fd from(open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!from.valid()) {
        if (!given && errno == ENOENT) return 0; // this build made no resources yet
        return fail("open", src);
    }
    std::string dst = fs_join(root, "app/resources");
    unique_fd to(open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!to.valid() || fs_copy_tree_at(from.get(), to.get()) < 0) return fail("copy into", dst);
    return 0;
}

// Tests the lock by trying to take it without waiting; if that works, the lock is dropped again
// when the descriptor closes on return. There is no O_CREAT, so a root that was never run has no
// lock file and counts as free. Only EWOULDBLOCK means that a run holds it.
static bool root_in_use(int dir)
{
    unique_fd lock(root_open(dir, DEVSIM_RUN_LOCK, O_RDWR | O_NONBLOCK, 0));
    return lock.valid() && flock(lock.get(), LOCK_EX | LOCK_NB) < 0 && errno == EWOULDBLOCK;
}

// An existing folder is cleared only when it is a device root already: a wrong ROOT argument must
// never empty someone's folder.
static int prepare_root(const std::string &root)
{
    if (fs_mkdirs(root, 0755) < 0) return fail("mkdir", root);
    char real[PATH_MAX];
    if (!realpath(root.c_str(), real)) return fail("realpath", root);
    // Compared after realpath, so that "/tmp/.." or a link to / is caught as well.
    if (strcmp(real, "/") == 0) {
        fprintf(stderr, "devsim create: refusing to lay out a root at /\n");
        return -1;
    }
    unique_fd dir(open(real, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return fail("open", root);
    bool is_root = access(fs_join(real, DEVSIM_MARKER).c_str(), F_OK) == 0;
    // closedir closes the descriptor it was given, and dir is still needed for the lock test and
    // the clearing, so the listing works on a duplicate.
    int dup_fd = dup(dir.get());
    DIR *d = dup_fd >= 0 ? fdopendir(dup_fd) : nullptr;
    bool empty = true;
    while (d) {
        struct dirent *e = readdir(d);
        if (!e) break;
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) empty = false;
    }
    if (d) closedir(d);
    if (!empty && !is_root) {
        fprintf(stderr, "devsim create: %s is not empty and not a device root; not touching it\n",
                root.c_str());
        return -1;
    }
    // Must come before the clearing: emptying a root under a running command would remove its
    // files and sockets.
    if (is_root && root_in_use(dir.get())) {
        fprintf(stderr, "devsim create: %s is in use by a run\n", root.c_str());
        return -1;
    }
    // Works on the open folder rather than on its path, so what is cleared is the folder that was
    // opened above. The folder itself stays.
    if (!empty && fs_clear_at(dir.get()) < 0) return fail("clear", root);
    return 0;
}

// Returns 0, or -1 with the reason on standard error. The profile is looked up first, so a
// mistyped name leaves an existing root as it was, while a failure in a later step comes after the
// old content is gone.
int devsim_create(const char *root_arg, const devsim_create_options *opts)
{
    const devsim_profile *profile = devsim_profile_find(opts->profile.c_str());
    if (!profile) {
        fprintf(stderr, "devsim create: no profile %s\n", opts->profile.c_str());
        return -1;
    }
    std::string root = root_arg;
    if (prepare_root(root) < 0) return -1;
    if (make_dirs(root) < 0) return -1;
    if (make_bin(root) < 0) return -1;
    if (make_fakes(root, opts->killapps_status) < 0) return -1;
    if (make_mtd(root, profile) < 0) return -1;
    if (make_devices(root) < 0) return -1;
    if (make_library_dirs(root) < 0) return -1;
    if (make_config(root, opts) < 0) return -1;
    if (make_devices_conf(root, profile, opts) < 0) return -1;
    if (copy_upgrader(root, opts) < 0) return -1;
    return copy_resources(root, opts);
}

// The marker is required here for the same reason as in prepare_root: a wrong path must not cost
// someone a folder. A missing folder has no marker either and gives the same message and -1.
int devsim_remove_root(const char *root)
{
    if (access(fs_join(root, DEVSIM_MARKER).c_str(), F_OK) < 0) {
        fprintf(stderr, "devsim: %s is not a device root; not removing it\n", root);
        return -1;
    }
    return fs_remove_tree(root);
}

// Opens a file by its path inside the root and returns a descriptor that the caller has to close,
// or -1. The folder is opened with O_PATH because it serves only as the starting point for
// root_open, and it is closed again on return.
int devsim_root_open(const char *root, const char *inside, int flags, unsigned mode)
{
    unique_fd dir(open(root, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return -1;
    return root_open(dir.get(), inside, flags, static_cast<mode_t>(mode));
}
