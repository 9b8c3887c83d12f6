#include "basicUI/kpad.h"

#include "libipc/log.h"
#include "platform/platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

std::atomic<int> kpad_last_key{0};

// Set and read by the consumer side only.
static bool kpad_started = false;

int kpad_read_event(int fd)
{
    kpad_event ev;
    ssize_t n = read(fd, &ev, sizeof ev);
    if (n != static_cast<ssize_t>(sizeof ev)) {
        log_info("%s no key read", "kpad_thread");
        return 0;
    }
    // The type is not looked at: a value of 1 is a press whatever the event.
    if (ev.value == 1) kpad_last_key.store(ev.code);
    return 1;
}

void *kpad_thread(void *)
{
    int fd = open(KPAD_DEVICE, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        log_crit("can't open /dev/input/event0.\n");
        perror("failed to open ");
        pthread_detach(pthread_self());
        return nullptr;
    }
    // A device that keeps failing is retried after a pause rather than in a busy loop.
    for (;;)
        if (kpad_read_event(fd) == 0) sleep_ms(KPAD_RETRY_MS);
}

int kpad_get_key(void)
{
    if (!kpad_started) {
        kpad_started = true;
        pthread_t reader;
        int rc = pthread_create(&reader, nullptr, kpad_thread, nullptr);
        if (rc != 0) log_error("kpad_get_key: cannot start the key reader: %s\n", strerror(rc));
        sleep_ms(KPAD_START_WAIT_MS);
    }
    return kpad_last_key.exchange(0);
}
