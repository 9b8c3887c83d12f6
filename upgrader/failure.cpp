#include "failure.h"

#include "basicUI/basicui.h"
#include "libipc/ipc.h"
#include "libipc/log.h"
#include "platform/platform.h"
#include "platform/scoped.h"
#include "result.h"
#include "shell.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

inline constexpr size_t KEY_EVENT_LEN = 16; // the device's 32-bit input_event
inline constexpr size_t KEY_EVENT_CODE_AT = 10;
inline constexpr size_t KEY_EVENT_VALUE_AT = 12;
inline constexpr int32_t KEY_VALUE_PRESSED = 1; // 0 is a release, 2 an auto-repeat
inline constexpr int IPC_MSG_UPGRADER_FAILED = 3;
inline constexpr unsigned KEY_RETRY_MS = 100; // after a failed or short read
inline constexpr int REBOOT_WAIT_S = 10;

struct result_text {
    int result;
    const char *text;
};
static const result_text FAILURE_TEXTS[] = {
    {UPG_ERR_SHM_STATE, "Load Rom Failed!"},  {UPG_ERR_SHM_ATTACH, "Get shm Failed!"},
    {UPG_ERR_ROM_CHECK, "Rom check Failed!"}, {UPG_ERR_KILLAPPS, "Killapps Failed!"},
    {UPG_ERR_BURN, "Burn Flash Failed!"},     {UPG_ERR_SAME_VERSION, "Same Rom Version!"},
    {UPG_ERR_SIGNATURE, "Rom check Failed!"}, // a refused package; the code tells why
};
static const char FAILURE_TEXT_OTHER[] = "Upgrade Failed!";

const char *failure_text(int result, int detail)
{
    if (detail == UPD_ERR_OLD_ROM) return FAILURE_TEXT_OLD_ROM;
    for (const result_text &row : FAILURE_TEXTS)
        if (row.result == result) return row.text;
    return FAILURE_TEXT_OTHER;
}

bool failure_uses_countdown(int upgrader_state)
{
    return upgrader_state == 1 || upgrader_state == -2;
}

bool key_event_accepted(const unsigned char event[16], const int *codes, int code_count)
{
    uint16_t code = 0;
    int32_t value = 0;
    memcpy(&code, event + KEY_EVENT_CODE_AT, sizeof code);
    memcpy(&value, event + KEY_EVENT_VALUE_AT, sizeof value);
    if (value != KEY_VALUE_PRESSED) return false;
    for (int i = 0; i < code_count; ++i)
        if (codes[i] == code) return true;
    return false;
}

// Reads one whole event; a failed or short read waits a little and goes on, so only complete
// events are ever looked at and the stream stays aligned.
static void key_read_event(int fd, unsigned char event[KEY_EVENT_LEN])
{
    size_t got = 0;
    while (got < KEY_EVENT_LEN) {
        ssize_t n = read(fd, event + got, KEY_EVENT_LEN - got);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        sleep_ms(KEY_RETRY_MS);
    }
}

// Without the keypad the screen stays and the process keeps waiting: the watchdog (and the
// countdown) still reboot the device. Ending the process here would leave it stopped for good.
[[noreturn]] static void key_wait_without_keypad(void)
{
    for (;;)
        sleep_s(REBOOT_WAIT_S);
}

// The key loop of both screens: each accepted press shows "Rebooting..." and asks for a reboot.
[[noreturn]] static void key_wait_for_reboot(BasicUI *ui, int reboot_copy_state, const int *codes,
                                             int code_count)
{
    unique_fd fd(::open(KEY_DEVICE, O_RDWR | O_CLOEXEC));
    if (!fd.valid()) {
        int saved = errno;
        perror("failed to open \n");
        log_error("failed to open %s: %s; waiting for the reboot timer\n", KEY_DEVICE, strerror(saved));
        key_wait_without_keypad();
    }
    for (;;) {
        unsigned char event[KEY_EVENT_LEN];
        key_read_event(fd.get(), event);
        if (!key_event_accepted(event, codes, code_count)) continue;
        ui->ShowMessage(REBOOTING_TEXT);
        upgrader_reboot(reboot_copy_state);
        sleep_s(REBOOT_WAIT_S);
    }
}

void show_failure_and_wait(BasicUI *ui, int result, int reboot_copy_state, int detail)
{
    ipc_broadcast(IPC_MSG_UPGRADER_FAILED, 0, 0, nullptr, 0);
    const char *text = failure_text(result, detail);
    log_error("%s", text);
    ui->ShowUpgradingFailedInfo(text, detail);
    static const int codes[] = {KEY_CODE_REBOOT};
    key_wait_for_reboot(ui, reboot_copy_state, codes, 1);
}

void *reboot_countdown(void *args)
{
    const countdown_args *c = static_cast<const countdown_args *>(args);
    for (int n = COUNTDOWN_SECONDS; n >= 1; --n) {
        c->ui->ShowUpgradingAutop2FailedInfoWithID(c->detail, n);
        sleep_s(1);
    }
    // The device should be gone by now; if not, ask again, and keep the count going below zero.
    for (int n = 0;; --n) {
        c->ui->ShowMessage(REBOOTING_TEXT);
        upgrader_reboot(1);
        sleep_s(REBOOT_WAIT_S);
        c->ui->ShowUpgradingAutop2FailedInfoWithID(c->detail, n);
        sleep_s(1);
    }
}

// The shared-memory hand-over of an autoprovisioned device: the countdown screen, which reboots by
// itself, and the key wait beside it.
[[noreturn]] static void countdown_and_wait(BasicUI *ui, int detail, int reboot_copy_state)
{
    ipc_broadcast(IPC_MSG_UPGRADER_FAILED, 0, 0, nullptr, 0);
    static countdown_args args; // read by the countdown thread until the process ends
    args = countdown_args{detail, ui};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, reboot_countdown, &args) == 0)
        pthread_detach(thread);
    else
        log_error("failure_exit: the countdown thread did not start\n");
    static const int codes[] = {KEY_CODE_COUNTDOWN, KEY_CODE_REBOOT};
    key_wait_for_reboot(ui, reboot_copy_state, codes, 2);
}

int failure_exit(int result, int detail, int upgrader_state, int reboot_copy_state, BasicUI *ui)
{
    log_error("UPDRADER_ERROR_1");
    if (reboot_watchdog_start() != 0) log_error("failure_exit: the reboot watchdog did not start\n");
    ui->Init();
    if (result != 0 && failure_uses_countdown(upgrader_state))
        countdown_and_wait(ui, detail, reboot_copy_state);
    if (result != 0) show_failure_and_wait(ui, result, reboot_copy_state, detail);
    log_close();
    delete ui;
    return result;
}
