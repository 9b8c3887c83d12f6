#pragma once
// The failure exit: a failed run keeps a screen up with the reason and a code until the device
// reboots, on the reboot key, after the countdown (shared-memory states 1 and -2) or by the watchdog.

class BasicUI;

inline constexpr char KEY_DEVICE[] = "/dev/input/event0";
inline constexpr int KEY_CODE_REBOOT = 225;   // the failure screen's only key
inline constexpr int KEY_CODE_COUNTDOWN = 35; // the countdown screen takes this one as well
inline constexpr int COUNTDOWN_SECONDS = 60;
inline constexpr char FAILURE_TEXT_OLD_ROM[] = "Pleace check ROM version!";
inline constexpr char REBOOTING_TEXT[] = "Rebooting...";

// The failure screen's text for a result, replaced by FAILURE_TEXT_OLD_ROM when detail is -74.
const char *failure_text(int result, int detail);

// Whether a failure with this shared-memory state word counts down to the reboot (1, -2) instead of
// showing the failure screen.
bool failure_uses_countdown(int upgrader_state);

// Logs "UPDRADER_ERROR_1", starts the reboot watchdog, brings the display up, then: with state 1
// or -2 and a non-zero result the countdown screen and the wait for key 35 or 225; with another
// state and a non-zero result the failure screen and the wait for key 225. Neither returns. With
// result 0 it closes the log, deletes ui and returns 0.
int failure_exit(int result, int detail, int upgrader_state, int reboot_copy_state, BasicUI *ui);

// Broadcasts the failure, shows its text with detail and waits for key 225. Never returns.
[[noreturn]] void show_failure_and_wait(BasicUI *ui, int result, int reboot_copy_state, int detail);

// The countdown thread's record; it must live until the process ends.
struct countdown_args {
    int detail;
    BasicUI *ui;
};
// Thread body: counts 60 down to 1 on the countdown screen, one a second, then asks for a reboot
// about every 12 s. Never returns.
[[noreturn]] void *reboot_countdown(void *args);

// Whether a 16-byte input event (time stamp, u16 type, u16 code, i32 value, native order) is a
// press of one of the codes. Any type counts.
bool key_event_accepted(const unsigned char event[16], const int *codes, int code_count);
