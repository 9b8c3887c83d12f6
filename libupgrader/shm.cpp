#include "libupgrader/shm.h"

#include "libipc/log.h"
#include "platform/scoped.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cinttypes>

static constexpr int SHM_MODE = 0666;

static int shm_find(void)
{
    int id = shmget(SHM_KEY_FIRST, 0, 0);
    if (id < 0) id = shmget(SHM_KEY_UPGRADE, 0, 0);
    return id;
}

// The status is only reported, for the bench: size and how many processes have it attached.
static void shm_log_status(int id)
{
    struct shmid_ds ds {};
    if (shmctl(id, IPC_STAT, &ds) < 0) {
        log_info("shmctl() call failed\n");
        return;
    }
    log_info("Size of memory segment is %zu\n", ds.shm_segsz);
    log_info("Numbre of attaches %lu\n", static_cast<unsigned long>(ds.shm_nattch));
}

// Logs the segment's status and attaches it. Returns the mapping, or null (logged).
static UpgradeShm *shm_map(int id)
{
    shm_log_status(id);
    attached_shm seg(id);
    if (!seg.valid()) {
        log_error("shmat failed\n");
        return nullptr;
    }
    return static_cast<UpgradeShm *>(seg.release());
}

UpgradeShm *shm_attach(int *shmid)
{
    int id = shm_find();
    if (id < 0) return nullptr;
    UpgradeShm *shm = shm_map(id);
    if (!shm) return nullptr;
    log_info("Memory attached at %" PRIXPTR "\n", reinterpret_cast<uintptr_t>(shm));
    if (shmid) *shmid = id;
    return shm;
}

void shm_release(UpgradeShm *shm)
{
    if (!shm) return;
    // Always the producer's key: a segment under the first key belongs to someone else.
    int id = shmget(SHM_KEY_UPGRADE, 0, 0);
    if (id < 0) return;
    if (shmdt(shm) < 0) {
        log_error("detach the shared memory failed");
        return;
    }
    log_info("detach the shared memory");
    if (shmctl(id, IPC_RMID, nullptr) < 0) log_error("Failed to delete shared memory");
}

UpgradeShm *shm_create(void)
{
    int id = shmget(SHM_KEY_UPGRADE, 0, 0);
    if (id < 0) {
        size_t size = access(SHM_HOTPLUG_PATH, F_OK) == 0 ? SHM_SIZE_HOTPLUG : SHM_SIZE_DEFAULT;
        id = shmget(SHM_KEY_UPGRADE, size, IPC_CREAT | SHM_MODE);
        if (id < 0) return nullptr;
    }
    return shm_map(id);
}

int32_t shm_get_state(const UpgradeShm *shm)
{
    return shm->upgrader_state;
}

void shm_set_state(UpgradeShm *shm, int32_t state)
{
    shm->upgrader_state = state;
}

uint8_t *shm_rom_addr(UpgradeShm *shm)
{
    return reinterpret_cast<uint8_t *>(shm) + SHM_ROM_OFFSET;
}

ssize_t shm_segment_size(int shmid)
{
    if (shmid < 0) return -1;
    struct shmid_ds ds {};
    if (shmctl(shmid, IPC_STAT, &ds) < 0) return -1;
    return static_cast<ssize_t>(ds.shm_segsz);
}

ssize_t shm_image_size(int shmid)
{
    ssize_t size = shm_segment_size(shmid);
    if (size < 0) return -1;
    return size > static_cast<ssize_t>(SHM_ROM_OFFSET) ? size - static_cast<ssize_t>(SHM_ROM_OFFSET) : 0;
}
