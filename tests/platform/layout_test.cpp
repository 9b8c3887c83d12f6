// Layouts that the device's kernel and its other processes rely on, checked at compile time in both the
// host build and the armhf cross build. A record that breaks here would still compile and run, but the
// kernel or a peer would read other bytes than the ones we meant.

#include "basicUI/kpad.h"
#include "libipc/ipc.h"
#include "libupgrader/shm.h"
#include "platform/platform.h"
#include "tools/devsim/sandbox/sandbox.h"

#include <linux/input.h>
#include <sys/ioctl.h>
#include <sys/un.h>

#include <bit>
#include <cstddef>
#include <cstdint>

// Packages, shared memory and datagrams are read in place as little-endian words.
static_assert(std::endian::native == std::endian::little);

// MEMGETINFO fills this record; the request number carries its size (32), so the kernel copies exactly
// that many bytes. Fields as the kernel lays them out, the 64-bit padding last.
static_assert(_IOC_SIZE(REQ_MEMGETINFO) == sizeof(mtd_info_user));
static_assert(sizeof(mtd_info_user) == 32);
static_assert(offsetof(mtd_info_user, type) == 0);
static_assert(offsetof(mtd_info_user, flags) == 4);
static_assert(offsetof(mtd_info_user, size) == 8);
static_assert(offsetof(mtd_info_user, erasesize) == 12);
static_assert(offsetof(mtd_info_user, writesize) == 16);
static_assert(offsetof(mtd_info_user, oobsize) == 20);
static_assert(offsetof(mtd_info_user, padding) == 24);

// MEMERASE and MEMUNLOCK take a start and a length, 32 bits each.
static_assert(_IOC_SIZE(REQ_MEMERASE) == sizeof(erase_info_user));
static_assert(_IOC_SIZE(REQ_MEMUNLOCK) == sizeof(erase_info_user));
static_assert(sizeof(erase_info_user) == 8);
static_assert(offsetof(erase_info_user, start) == 0);
static_assert(offsetof(erase_info_user, length) == 4);

// The store device's write enable reads one 32-bit word through the pointer it is given.
static_assert(_IOC_SIZE(REQ_DEVINFO_WRITE_ENABLE) == sizeof(uint32_t));

// The kernel's input event is two longs of time, then type, code and value: 24 bytes on a 64-bit host,
// 16 on the device. (On 32-bit the header keeps 16 bytes even with a 64-bit time_t.) The keypad code
// therefore reads the device's 16-byte form into a record of its own rather than this one.
static_assert(sizeof(input_event) == 2 * sizeof(long) + 8);
static_assert(offsetof(input_event, type) == 2 * sizeof(long));
static_assert(offsetof(input_event, code) == 2 * sizeof(long) + 2);
static_assert(offsetof(input_event, value) == 2 * sizeof(long) + 4);

// The keypad reader takes events of the sandbox's size from its FIFO, as it does from the device.
static_assert(sizeof(kpad_event) == DEVSIM_KEY_EVENT_LEN);

// The sandbox fills the hand-over segment as the device's downloader does: the state word at byte 4,
// the image from byte 32, under the key the upgrader looks up second.
static_assert(offsetof(UpgradeShm, upgrader_state) == DEVSIM_SHM_STATE_OFFSET);
static_assert(sizeof(UpgradeShm) == DEVSIM_SHM_IMAGE_OFFSET);
static_assert(SHM_KEY_UPGRADE == DEVSIM_SHM_KEY);

// A datagram's head as the device's other processes (and the sandbox's listeners) decode it: five
// 32-bit words, then the data.
static_assert(offsetof(IpcMsg, msg_len) == 0);
static_assert(offsetof(IpcMsg, msg_type) == 4);
static_assert(offsetof(IpcMsg, src_id) == 8);
static_assert(offsetof(IpcMsg, param1) == 12);
static_assert(offsetof(IpcMsg, param2) == 16);
static_assert(offsetof(IpcMsg, data) == 20);
// Every process passes the full address size as the address length; peers bind the same.
static_assert(sizeof(sockaddr_un) == 110);

#if defined(__arm__)
// The device build itself: a 32-bit ARM, where the keypad reader's record is the kernel's event field
// for field.
static_assert(sizeof(void *) == 4);
static_assert(sizeof(long) == 4);
static_assert(sizeof(input_event) == 16);
static_assert(sizeof(kpad_event) == sizeof(input_event));
static_assert(offsetof(kpad_event, type) == offsetof(input_event, type));
static_assert(offsetof(kpad_event, code) == offsetof(input_event, code));
static_assert(offsetof(kpad_event, value) == offsetof(input_event, value));
#endif
