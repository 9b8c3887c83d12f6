#include "driver.h"

#include "basicUI/basicui.h"
#include "basicUI/display.h"
#include "blocks.h"
#include "burner.h"
#include "check.h"
#include "failure.h"
#include "fixes.h"
#include "kv.h"
#include "libipc/ipc.h"
#include "libipc/log.h"
#include "libupgrader/devinfo/devinfo.h"
#include "libupgrader/shm.h"
#include "mtdmap.h"
#include "platform/platform.h"
#include "platform/readall.h"
#include "platform/scoped.h"
#include "result.h"
#include "rollback.h"
#include "savefile.h"
#include "semctrl/sem.h"
#include "shell.h"
#include "signature.h"
#include "tool.h"
#include "upgrader_settings.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>

// A stage that lets the run go on returns this; any other value is the exit status already decided
// (exit statuses are 0 or negative).
inline constexpr int DRIVER_CONTINUE = 1;

// Broadcasts of the run (msg_type 4; the failure exit sends msg_type 3 itself).
inline constexpr int IPC_MSG_UPGRADE = 4;
inline constexpr int UPGRADE_ROM_REFUSED = 1;
inline constexpr int UPGRADE_FLASH_START = 2;
inline constexpr int UPGRADE_BURN_FAILED = 4;
inline constexpr int UPGRADE_SAME_VERSION = 6;

inline constexpr int STARTUP_BACKLIGHT_LEVEL = 4;
inline constexpr int COPY_BIN_TRIES = 5;
inline constexpr int CFG_LOCK_TRIES = 10;
inline constexpr unsigned NOTICE_PAUSE_S = 3; // lets the other processes act on a broadcast
inline constexpr unsigned REBOOT_WAIT_S = 10;
inline constexpr mode_t COPY_MODE = 0755; // the copies in /tmp: run by all, written by root alone

static const process_lock PROCESS_LOCKS[] = {
    {SEM_KEY_UPGRADER_PROCESS, "upgrader_process"},
    {SEM_KEY_UPGRADER_TOOL, "upgrader_tool_process"},
};

driver_mode driver_mode_for(int argc)
{
    if (argc <= 1) return DRIVER_MODE_SHM;
    if (argc == 2) return DRIVER_MODE_FILE;
    if (argc == 3) return DRIVER_MODE_DIRECT;
    return DRIVER_MODE_REFUSED;
}

const process_lock *driver_process_lock_for(const char *argv0)
{
    if (strcmp(argv0, UPGRADER_BIN) == 0) return &PROCESS_LOCKS[0];
    if (strncmp(argv0, UPGRADER_TOOL_PATH, sizeof UPGRADER_TOOL_PATH - 1) == 0) return &PROCESS_LOCKS[1];
    log_debug("upgrader path error\n");
    return nullptr;
}

bool driver_state_word_failed(int upgrader_state)
{
    return upgrader_state == -1 || upgrader_state == -2;
}

bool driver_state_word_stops_apps(int upgrader_state)
{
    return upgrader_state != 2 && upgrader_state != -3;
}

int package_file_open(const char *path, package_file *out)
{
    *out = package_file{-1, nullptr, 0, 0};
    unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        log_error("%s File open failed!\n", path);
        return UPG_ERR_PACKAGE_OPEN;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) < 0 || st.st_size <= 0) {
        // An empty file cannot be mapped either: mmap refuses a zero length.
        log_error("memory map failed!\n");
        return UPG_ERR_PACKAGE_MAP;
    }
    mapping map(fd.get(), static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE);
    if (!map.valid()) {
        log_error("memory map failed!\n");
        return UPG_ERR_PACKAGE_MAP;
    }
    out->len = out->mapped = map.size();
    out->data = static_cast<const uint8_t *>(map.release());
    out->fd = fd.release();
    return 0;
}

// Anonymous memory of this process: no file and no other process stands behind its pages.
static uint8_t *package_copy_alloc(size_t len)
{
    void *p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // Large pages where the kernel has them: a package of many MiB then costs a few faults, not one
    // for every 4 KiB. Only advice; without it the copy is the same.
    const int advised = ::madvise(p, len, MADV_HUGEPAGE);
    (void)advised;
    return static_cast<uint8_t *>(p);
}

// Makes the filled copy read-only, so not even this process can change what the check verified.
static void package_copy_seal(uint8_t *copy, size_t mapped, size_t len, package_file *out)
{
    const int sealed = ::mprotect(copy, mapped, PROT_READ);
    (void)sealed; // only fails for a bad range, and this one is the mapping's own
    *out = package_file{-1, copy, len, mapped};
}

int package_copy_file(const char *path, package_file *out)
{
    *out = package_file{-1, nullptr, 0, 0};
    unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        log_error("%s File open failed!\n", path);
        return UPG_ERR_PACKAGE_OPEN;
    }
    struct stat st {};
    uint8_t *copy = nullptr;
    if (::fstat(fd.get(), &st) < 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        !(copy = package_copy_alloc(static_cast<size_t>(st.st_size)))) {
        log_error("memory map failed!\n");
        return UPG_ERR_PACKAGE_MAP;
    }
    const size_t mapped = static_cast<size_t>(st.st_size);
    // A file cut short since the fstat gives a shorter copy, which the check on it refuses.
    size_t got = 0;
    if (!read_all(fd.get(), copy, mapped, &got) || got == 0) {
        log_error("memory map failed!\n");
        ::munmap(copy, mapped);
        return UPG_ERR_PACKAGE_MAP;
    }
    package_copy_seal(copy, mapped, got, out);
    return 0;
}

int package_copy_memory(const uint8_t *live, size_t live_len, package_file *out)
{
    *out = package_file{-1, nullptr, 0, 0};
    // Not a package, or one whose records pass the end: a header's worth is enough for the check to
    // refuse it with its reason.
    const rom_image img{live, live_len};
    uint64_t extent = 0;
    const uint64_t want = package_extent(&img, &extent) == 0 ? extent + sizeof(package_trailer)
                                                             : ROM_HEADER_COPY_LEN;
    const size_t len = static_cast<size_t>(std::min<uint64_t>(want, live_len));
    if (len == 0) return 0;
    uint8_t *copy = package_copy_alloc(len);
    if (!copy) {
        log_error("package copy of %zu bytes failed!\n", len);
        return -1;
    }
    memcpy(copy, live, len);
    package_copy_seal(copy, len, len, out);
    return 0;
}

void package_file_close(package_file *file)
{
    if (file->data) ::munmap(const_cast<uint8_t *>(file->data), file->mapped);
    if (file->fd >= 0) ::close(file->fd);
    *file = package_file{-1, nullptr, 0, 0};
}

int killapps(void)
{
    if (shell_status_ok(system(KILLAPPS_COMMAND))) return 0;
    log_error("killapps failed!\n");
    return -1;
}

static void broadcast(int msg_type, int param1, int param2)
{
    ipc_broadcast(msg_type, param1, param2, nullptr, 0);
}

// Brings the progress screen back at its starting value; the applications being stopped may have
// drawn over it.
static void driver_ui_refresh(BasicUI *ui)
{
    ui->Init();
    ui->ShowUpgradingProgress(BURN_PROGRESS_BASE);
    ui->PrintVersion();
}

static void driver_log_state(const driver_state *state)
{
    log_debug("upgrader_state:%x\n", static_cast<unsigned>(state->upgrader_state));
}

static int driver_failure_exit(driver_state *state)
{
    int rc = failure_exit(state->result, state->detail, state->upgrader_state, state->reboot_copy_state,
                          state->ui);
    state->ui = nullptr; // a failure exit that returns has deleted it
    return rc;
}

// ---- Start-up ----

static void driver_state_reset(driver_state *state, int argc, char **argv)
{
    memset(state, 0, sizeof *state);
    state->argc = argc;
    state->argv = argv;
    // A program started with an empty argument vector has no argv[0]; it then fails the path test.
    state->argv0 = argc > 0 && argv[0] ? argv[0] : "";
    state->mode = driver_mode_for(argc);
    state->reboot_copy_state = -1;
    state->cfg_semid = -1;
    state->memory_semid = -1;
    state->shm_id = -1;
    state->package = package_file{-1, nullptr, 0, 0};
}

// Copies the programs the last steps need into /tmp, where they survive the root file system being
// rewritten. Sets reboot_copy_state. Returns 0, or -1 when /bin could not be copied.
//
// Each name in /tmp is first made this program's own (tmp_claim): another user of the device may
// have put a link there, which cp would follow, or a folder or program of theirs, which root would
// later run from there. A name that cannot be made ours counts as a failed copy.
static int driver_copy_tools(driver_state *state)
{
    // Without /tmp/sync the reboot only loses its flush; the result is not used.
    if (tmp_claim(SYNC_COPY, TMP_FILE, COPY_MODE) == 0) {
        const int sync_status = system(SYNC_COPY_COMMAND);
        (void)sync_status;
    }
    const bool reboot2_ours = tmp_claim(REBOOT2_COPY, TMP_FILE, COPY_MODE) == 0;
    state->reboot_copy_state = reboot2_ours && shell_status_ok(system(REBOOT2_COPY_COMMAND)) ? 0 : -1;
    for (int attempt = 0; attempt < COPY_BIN_TRIES; ++attempt) {
        if (tmp_claim(BIN_COPY_DIR, TMP_DIR, COPY_MODE) == 0 && shell_status_ok(system(BIN_COPY_COMMAND)))
            return 0;
        sleep_s(1);
    }
    return -1;
}

static int driver_startup(driver_state *state, int argc, char **argv)
{
    driver_state_reset(state, argc, argv);
    backlight_set_level(STARTUP_BACKLIGHT_LEVEL);
    state->ui = new (std::nothrow) BasicUI;
    log_open(UPGRADER_NAME, 7, LOG_TO_SYSLOG, nullptr);
    log_info("\n\nInit %s, Version %s, Build at %s %s\n", UPGRADER_NAME, UPGRADER_VERSION, __DATE__,
             __TIME__);
    // sigaction fails only for an invalid signal number; these are all valid.
    const int signals_rc = upgrader_signal_install();
    (void)signals_rc;
    memset(&state->table, 0, sizeof state->table);
    // Without the endpoint the broadcasts only fail to arrive; the upgrade goes on.
    ipc_open(IPC_ID_UPGRADER);

    if (driver_copy_tools(state) < 0) {
        log_error("copy_bins failed!\n");
        state->result = state->detail = UPG_ERR_COPY_BIN;
        return driver_failure_exit(state);
    }
    log_debug("argc:%d argv:%s %s", argc, state->argv0, argc > 1 ? argv[1] : "");
    if (state->mode == DRIVER_MODE_REFUSED) {
        log_info("\nusage: %s  or  %s rom_file\n", state->argv0, state->argv0);
        state->result = state->detail = UPG_ERR_ARGUMENTS;
        return driver_failure_exit(state);
    }
    if (kiv_devinfo_init() != 0) {
        // The store's own lines above say why. Without it the package check cannot read the lock
        // variables or keep the hardware version: the run fails, on the failure screen, and the
        // downloader learns it from the status.
        log_error("kiv_devinfo_init error\n");
        log_error("device-information store unusable, upgrade stopped: %d\n", UPG_ERR_DEVINFO_INIT);
        state->result = state->detail = UPG_ERR_DEVINFO_INIT;
        return driver_failure_exit(state);
    }
    // The phone application reads the flag after the reboot; a missing key changes nothing here.
    config_write_int(SETTING_CONF, "UpgradeSync", 1);
    state->cfg_semid = sem_get(SEM_KEY_SAVE_FILE);
    if (state->cfg_semid < 0) log_error("SEM_KEY_SAVE_FILE get failed! Is save mode?\n");
    log_debug("cfg_semid:%x\n", static_cast<unsigned>(state->cfg_semid));
    return DRIVER_CONTINUE;
}

// ---- Steps shared by file and shared-memory mode ----

// One upgrader per program path, then the kernel's repair probe. Returns DRIVER_CONTINUE, or 0 when
// the path is refused or the lock is taken; nothing is released then.
static int driver_process_lock(driver_state *state)
{
    if (state->mode == DRIVER_MODE_FILE)
        log_error("UPGRADER_BIN %s argv[0] %s\n", UPGRADER_BIN, state->argv0);
    const process_lock *lock = driver_process_lock_for(state->argv0);
    if (!lock) return 0;
    const int id = sem_get(lock->key);
    if (id < 0) log_error("get %s failed!\n", lock->name);
    log_debug("wait lock %s\n", lock->name);
    if (sem_trylock(id) == -1) {
        log_error("lock %s failed\n", lock->name);
        // A tool started by a shared-memory hand-over goes on all the same: the segment waits for it.
        const bool tool_from_shm = lock->key == SEM_KEY_UPGRADER_TOOL && state->mode == DRIVER_MODE_SHM;
        if (!tool_from_shm) return 0;
    }
    log_debug("locked %s\n", lock->name);
    kernel_support = kernel_support_mtd_repair_check();
    log_info("kernel_support is :%d \n", kernel_support);
    return DRIVER_CONTINUE;
}

// Whether the device takes only signed packages: then every reader works on one private copy of the
// package, taken before the signature check, so the bytes burned, saved and run are the bytes the
// check verified, whatever another process writes into the file or the segment meanwhile.
static constexpr bool DRIVER_PRIVATE_COPY = UPGRADER_PACKAGE_PUBKEY_LEN != 0;

// Maps the package file, or copies it on a device with a key (file and direct mode). Returns 0, or
// -196/-195 after closing the log.
static int driver_map_package(driver_state *state, const char *path)
{
    const int rc = DRIVER_PRIVATE_COPY ? package_copy_file(path, &state->package)
                                       : package_file_open(path, &state->package);
    if (rc < 0) {
        log_close();
        return rc;
    }
    state->image = state->package.data;
    state->image_len = state->package.len;
    log_debug("start:%" PRIxPTR " \n", reinterpret_cast<uintptr_t>(state->image));
    return 0;
}

static int driver_rompack_check(driver_state *state)
{
    return upgrader_rompack_check(state->image, state->image_len, &state->table, &state->header,
                                  state->partitions, state->burn_flags);
}

static int driver_refuse(driver_state *state, int result, int detail)
{
    broadcast(IPC_MSG_UPGRADE, UPGRADE_ROM_REFUSED, 0);
    sleep_s(NOTICE_PAUSE_S);
    state->result = result;
    state->detail = detail;
    return -1;
}

// The check of file and shared-memory mode, after the signature (when the device has a key): nothing
// reads the image before it holds. Returns 0 to go on; -1 with result and detail set and the refusal
// broadcast.
static int driver_check(driver_state *state)
{
    int signature = package_signature_verify(state->image, state->image_len, &state->security_counter);
    if (signature == 0) signature = rollback_check(state->security_counter);
    if (signature < 0) return driver_refuse(state, signature, signature);
    const int rc = driver_rompack_check(state);
    if (rc >= 0) return 0;
    if (rc == UPD_ERR_ROM_VERSION_SAME) {
        broadcast(IPC_MSG_UPGRADE, UPGRADE_SAME_VERSION, 0);
        sleep_s(NOTICE_PAUSE_S);
        state->result = UPG_ERR_SAME_VERSION;
        state->detail = rc;
        return -1;
    }
    log_error("rom pack check failed! ID:%d\n", rc);
    return driver_refuse(state, UPG_ERR_ROM_CHECK, rc);
}

// Applies the partition map the package carries, when it carries one. Returns 0, or -1 with result
// and detail set.
static int driver_partition_map(driver_state *state)
{
    if (mtd_config_pending != 1) return 0;
    log_debug("mtd_config\n");
    if (mtd_config(&state->table) >= 0) return 0;
    log_debug("mtd_config failed!\n");
    state->result = state->detail = UPG_ERR_MTD_CONFIG;
    return -1;
}

// Keeps the configuration savers out while the flash is rewritten; the upgrade goes on without the
// lock when a saver holds it for the whole time.
static void driver_take_cfg_lock(const driver_state *state)
{
    if (state->cfg_semid < 0) return; // 0 is a valid id
    for (int attempt = 0; attempt < CFG_LOCK_TRIES; ++attempt) {
        if (sem_trylock(state->cfg_semid) == 0) return;
        sleep_s(1);
    }
}

static void driver_release_cfg_lock(const driver_state *state)
{
    if (state->cfg_semid >= 0) sem_unlock(state->cfg_semid);
}

// Gives the segment back to the downloader and removes it (shared-memory mode only).
static void driver_release_shm(driver_state *state)
{
    if (state->mode != DRIVER_MODE_SHM) return;
    if (state->memory_semid >= 0) sem_unlock(state->memory_semid);
    shm_release(state->shm);
    state->shm = nullptr;
}

// ---- Tails ----

// Before the applications were stopped (file mode).
static int driver_early_tail(driver_state *state)
{
    log_error("UPDRADER_ERROR_3");
    driver_log_state(state);
    return driver_failure_exit(state);
}

static int driver_late_tail(driver_state *state)
{
    log_error("UPDRADER_ERROR_3");
    driver_release_shm(state);
    driver_log_state(state);
    return driver_failure_exit(state);
}

static int driver_burn_failure_tail(driver_state *state)
{
    log_error("UPDRADER_ERROR_4");
    driver_release_cfg_lock(state);
    state->ui->Deinit();
    return driver_late_tail(state);
}

// ---- Burn stage ----

// Writes back the configuration and environment blocks that a new partition map moved. Returns 0, or
// -1 with result and detail set.
static int driver_write_blocks(driver_state *state)
{
    if (config_block_changed == 1) {
        if (umount_config() < 0) {
            log_debug("config unmount failed!\n");
            state->result = state->detail = UPG_ERR_UMOUNT;
            return -1;
        }
        if (mtd_write(4, CONFIG_BLOCK_SIZE, CONFIG_BLOCK_COPY) < 0) {
            log_debug("config mtd_write failed!\n");
            state->result = state->detail = UPG_ERR_BURN;
            return -1;
        }
    }
    if (env_block_changed == 1 && mtd_write(3, ENV_BLOCK_SIZE, ENV_BLOCK_COPY) < 0) {
        log_debug("env mtd_write failed!\n");
        state->result = state->detail = UPG_ERR_BURN;
        return -1;
    }
    return 0;
}

// The reboot is requested before the locks are given back, so no saver or downloader starts on a
// device that is going down.
static int driver_success(driver_state *state)
{
    if (state->mode == DRIVER_MODE_SHM) config_deleteLineKey8(&state->table);
    rollback_record(state->security_counter);
    system_ex(AUTOPROVISION_MARKER_REMOVE, 3, 3);
    sleep_s(1);
    upgrader_reboot(state->reboot_copy_state);
    sleep_s(REBOOT_WAIT_S);
    driver_release_cfg_lock(state);
    driver_release_shm(state);
    state->ui->Deinit();
    log_info("upgrader-1 completed!\n");
    log_close();
    package_file_close(&state->package);
    return 0;
}

static int driver_burn_stage(driver_state *state)
{
    const int burn_flash_semid = sem_get(SEM_KEY_BURN_FLASH);
    if (burn_flash_semid < 0) log_error("get burn_flash_semid failed!\n");
    log_debug("wait lock burn_flash_semid\n");
    if (sem_trylock(burn_flash_semid) == -1) {
        log_error("lock burn_flash_semid failed\n");
        return 0; // another process writes the flash; it also reboots the device
    }
    log_debug("locked burn_flash_semid\n");
    if (driver_write_blocks(state) < 0) return driver_burn_failure_tail(state);

    const int rc = state->image ? burn_flash(state->image, &state->table, state->header.partition_num,
                                             state->partitions, state->burn_flags, state->ui)
                                : -1;
    if (rc < 0) {
        log_error("burn flash failed!\n");
        broadcast(IPC_MSG_UPGRADE, UPGRADE_BURN_FAILED, 0);
        state->result = UPG_ERR_BURN;
        state->detail = rc;
        return driver_burn_failure_tail(state);
    }
    return driver_success(state);
}

// ---- Modes ----

static int driver_file_mode(driver_state *state)
{
    int rc = driver_process_lock(state);
    if (rc != DRIVER_CONTINUE) return rc;
    const char *path = state->argv[1];
    if ((rc = driver_map_package(state, path)) < 0) return rc;
    if (driver_check(state) < 0) return driver_early_tail(state);
    if (upgrader_tool_check(state->argv0, path) == 0) {
        log_debug("upgrader_tool_check /tmp/upgrader_tool exist\n");
        state->result = 0;
        return driver_early_tail(state);
    }
    if (driver_partition_map(state) < 0) return driver_early_tail(state);

    driver_ui_refresh(state->ui);
    broadcast(IPC_MSG_UPGRADE, UPGRADE_FLASH_START, 0);
    sleep_s(NOTICE_PAUSE_S);
    driver_take_cfg_lock(state);
    driver_ui_refresh(state->ui);
    killapps(); // logs its own failure; the upgrade goes on
    sleep_s(NOTICE_PAUSE_S);
    driver_ui_refresh(state->ui);
    return driver_burn_stage(state);
}

// Attaches the segment and waits for its owner. Returns 0, or -1 with result and detail set.
static int driver_shm_attach(driver_state *state)
{
    state->shm = shm_attach(&state->shm_id);
    if (!state->shm) {
        state->result = state->detail = UPG_ERR_SHM_ATTACH;
        return -1;
    }
    log_debug("mem_addr:0x%" PRIxPTR "\n", reinterpret_cast<uintptr_t>(state->shm));
    state->memory_semid = sem_get(SEM_KEY_MEMORY);
    if (state->memory_semid < 0) log_error("get memory_semid failed!\n");
    log_debug("wait lock memory_semid\n");
    sem_lock(state->memory_semid); // the downloader lets go once the image is complete
    log_debug("locked memory_semid");

    state->upgrader_state = shm_get_state(state->shm);
    if (driver_state_word_failed(state->upgrader_state)) {
        log_info("upgrader_state is failed\n");
        state->result = state->detail = UPG_ERR_SHM_STATE;
        return -1; // the semaphore stays locked and the segment attached
    }
    state->image = shm_rom_addr(state->shm);
    const ssize_t image_size = shm_image_size(state->shm_id); // the segment attached, not the key's
    state->image_len = image_size > 0 ? static_cast<size_t>(image_size) : 0;
    log_debug("rom_addr:%" PRIxPTR "\n", reinterpret_cast<uintptr_t>(state->image));
    if (!DRIVER_PRIVATE_COPY) return 0;
    // The segment is open to every process (mode 0666): it is read once, here, and never again.
    if (package_copy_memory(state->image, state->image_len, &state->package) < 0) {
        state->result = state->detail = UPG_ERR_SHM_STATE;
        return -1;
    }
    state->image = state->package.data;
    state->image_len = state->package.len;
    return 0;
}

static int driver_shm_mode(driver_state *state)
{
    const int rc = driver_process_lock(state);
    if (rc != DRIVER_CONTINUE) return rc;
    if (driver_shm_attach(state) < 0) {
        driver_log_state(state);
        return driver_failure_exit(state);
    }
    if (driver_check(state) < 0) return driver_late_tail(state);
    if (upgrader_tool_check(state->argv0, nullptr) == 0) {
        log_debug("upgrader_tool_check /tmp/upgrader_tool exist\n");
        log_error("UPDRADER_ERROR_3");
        // The segment stays attached and in place: the tool takes the image from it.
        if (state->memory_semid >= 0) sem_unlock(state->memory_semid);
        driver_log_state(state);
        state->result = 0;
        return driver_failure_exit(state);
    }
    if (driver_partition_map(state) < 0) return driver_late_tail(state);

    sleep_s(NOTICE_PAUSE_S);
    broadcast(IPC_MSG_UPGRADE, UPGRADE_FLASH_START, 0);
    sleep_s(NOTICE_PAUSE_S);
    driver_ui_refresh(state->ui);
    driver_take_cfg_lock(state);
    if (driver_state_word_stops_apps(state->upgrader_state)) killapps();
    sleep_s(NOTICE_PAUSE_S);
    driver_ui_refresh(state->ui);
    return driver_burn_stage(state);
}

static int driver_direct_end(driver_state *state)
{
    log_close();
    package_file_close(&state->package);
    return UPG_ERR_DIRECT;
}

// The reduced procedure: no locks, no notices, no partition map, no blocks and no failure screen.
static int driver_direct_mode(driver_state *state)
{
    const int rc = driver_map_package(state, state->argv[1]);
    if (rc < 0) return rc;
    if (package_signature_verify(state->image, state->image_len, &state->security_counter) < 0 ||
        rollback_check(state->security_counter) < 0)
        return driver_direct_end(state);
    BasicUI ui; // this mode's own handle; the progress screen is never shown
    ui.Init();
    ui.PrintVersion();
    const int check = driver_rompack_check(state);
    // The installed version is written all the same.
    if (check < 0 && check != UPD_ERR_ROM_VERSION_SAME) {
        log_error("rom pack check failed!\n");
        return driver_direct_end(state);
    }
    if (killapps() < 0) {
        log_error("killapps failed!\n");
        return driver_direct_end(state);
    }
    if (burn_flash(state->image, &state->table, state->header.partition_num, state->partitions,
                   state->burn_flags, &ui) < 0) {
        log_error("burn flash failed!\n");
        return driver_direct_end(state);
    }
    rollback_record(state->security_counter);
    ui.Deinit();
    log_info("rom upgrader completed!\n");
    sleep_s(2);
    upgrader_reboot(state->reboot_copy_state);
    sleep_s(REBOOT_WAIT_S);
    return 0;
}

int driver_run(int argc, char **argv)
{
    // Static: the check buffers are large, and the failure exit never returns from under them.
    static driver_state state;
    const int rc = driver_startup(&state, argc, argv);
    if (rc != DRIVER_CONTINUE) return rc;
    switch (state.mode) {
    case DRIVER_MODE_SHM:
        return driver_shm_mode(&state);
    case DRIVER_MODE_FILE:
        return driver_file_mode(&state);
    default:
        return driver_direct_mode(&state);
    }
}
