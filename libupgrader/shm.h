#pragma once
// Shared-memory hand-over of a ROM package: a downloading process fills a System V segment with a
// state word and the package image, and the upgrader reads the image where it lies.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// The segment is looked up under the first key, then under the second; the producer creates it under
// the second, which is also the key of the semaphore that orders the two processes.
inline constexpr key_t SHM_KEY_FIRST = 0x1079B;
inline constexpr key_t SHM_KEY_UPGRADE = 0xA130;

// Size the producer gives a new segment: large when the device has USB hot-plug (packages may come
// from a stick), small otherwise.
inline constexpr char SHM_HOTPLUG_PATH[] = "/app/bin/usb_hotplug";
inline constexpr size_t SHM_SIZE_HOTPLUG = 0x2000000; // 32 MiB
inline constexpr size_t SHM_SIZE_DEFAULT = 0x1000000; // 16 MiB

// The head of the segment as both processes see it; the ROM image follows at offset 32.
struct UpgradeShm {
    int32_t reserved0;      // not used by the upgrader
    int32_t upgrader_state; // written by the producer
    uint8_t reserved1[24];  // not used by the upgrader
};
inline constexpr size_t SHM_ROM_OFFSET = 32;
static_assert(sizeof(UpgradeShm) == SHM_ROM_OFFSET);
static_assert(offsetof(UpgradeShm, upgrader_state) == 4);

// Attaches the segment (first key, else the second), read-write. Logs its size and attach count and
// the address. Returns the segment and its id in *shmid (when given), or nullptr when none exists or
// the attach fails (logged).
UpgradeShm *shm_attach(int *shmid);
// Detaches shm and removes the segment of SHM_KEY_UPGRADE, only when that key has a segment: a
// segment found under the first key alone stays attached and in place. Logs; returns nothing.
void shm_release(UpgradeShm *shm);
// Producer side: attaches the segment of SHM_KEY_UPGRADE, creating it (mode 0666, size as above) when
// it does not exist. Returns the segment, or nullptr (a failed attach is logged).
UpgradeShm *shm_create(void);

int32_t shm_get_state(const UpgradeShm *shm);
void shm_set_state(UpgradeShm *shm, int32_t state); // producers only
// The package image: the segment address + 32.
uint8_t *shm_rom_addr(UpgradeShm *shm);

// Size of the segment with this id, from IPC_STAT; -1 when there is none. Asked by id, not by key:
// the producer may have put a new segment under the key since the attach.
ssize_t shm_segment_size(int shmid);
// Bytes available for the image: shm_segment_size() - 32, 0 for a segment shorter than its head,
// -1 when there is no segment.
ssize_t shm_image_size(int shmid);
