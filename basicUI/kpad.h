#pragma once
// Keypad input: a reader thread keeps the code of the last key pressed in a one-key slot, and
// kpad_get_key takes it out.

#include <atomic>
#include <cstddef>
#include <cstdint>

inline constexpr char KPAD_DEVICE[] = "/dev/input/event0";
inline constexpr unsigned KPAD_START_WAIT_MS = 500; // lets the new reader open the device
inline constexpr unsigned KPAD_RETRY_MS = 20;       // pause after a failed or short read

// An input event as the device's 32-bit kernel delivers it (native byte order).
struct kpad_event {
    uint32_t sec;
    uint32_t usec;
    uint16_t type;
    uint16_t code;
    int32_t value; // 1 press, 0 release, 2 auto-repeat
};
static_assert(sizeof(kpad_event) == 16);
static_assert(offsetof(kpad_event, type) == 8 && offsetof(kpad_event, code) == 10);
static_assert(offsetof(kpad_event, value) == 12);

// The last press not yet taken, 0 when empty. Written by the reader, emptied by kpad_get_key.
extern std::atomic<int> kpad_last_key;

// Starts the reader on the first call (and waits 500 ms for it), then takes the slot. Returns the code of
// the last press not yet taken, or 0.
int kpad_get_key(void);

// The reader thread's body: opens KPAD_DEVICE and reads events until the process ends. Logs a failed
// open (and ends) and every failed read.
void *kpad_thread(void *);

// Reads one event from fd and keeps its code when it is a press. Returns 1 for a complete event, 0 when
// the read failed or was short (logged).
int kpad_read_event(int fd);
