/* vmhelper: the two jobs inside the test VM that busybox cannot do.
 *
 *   vmhelper keymap DEVICE FROM TO   the key of DEVICE that now sends FROM sends TO from then on
 *   vmhelper listen LOG ID...        binds /var/ipc/ID for each ID and appends one line to LOG for
 *                                    every datagram received, until killed
 *
 * Built static for armhf by scripts/vm.sh; it never runs on the host.
 */
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

enum { MAX_LISTENERS = 23, DATAGRAM_MAX = 2068 }; /* ids 1..23; a 20-byte head and 2048 data bytes */

/* The PS/2 keyboard cannot send every code the device's keypad has (225, the reboot key, among
 * them). Its scancode table is per device and can be rewritten: the scancode that gives FROM is
 * found by walking the table by index, then mapped to TO. A press of FROM's key (QMP send-key from
 * the host) then arrives on the device as TO, through the real keyboard and evdev drivers. */
static int keymap(const char *device, unsigned from, unsigned to)
{
    int fd = open(device, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "vmhelper: open %s: %s\n", device, strerror(errno));
        return 1;
    }
    for (unsigned index = 0; index < 1024; ++index) {
        struct input_keymap_entry e;
        memset(&e, 0, sizeof e);
        e.flags = INPUT_KEYMAP_BY_INDEX;
        e.index = index;
        if (ioctl(fd, EVIOCGKEYCODE_V2, &e) < 0) break; /* past the table's end */
        if (e.keycode != from) continue;
        e.flags = 0;
        e.keycode = to;
        if (ioctl(fd, EVIOCSKEYCODE_V2, &e) < 0) {
            fprintf(stderr, "vmhelper: %s: mapping key %u to %u: %s\n", device, from, to, strerror(errno));
            close(fd);
            return 1;
        }
        close(fd);
        return 0;
    }
    fprintf(stderr, "vmhelper: %s: no scancode sends key %u\n", device, from);
    close(fd);
    return 1;
}

static int bind_id(int id)
{
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "/var/ipc/%d", id);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    unlink(addr.sun_path);
    if (bind(fd, (struct sockaddr *)&addr, sizeof addr) < 0) {
        close(fd);
        return -1;
    }
    chmod(addr.sun_path, 0777);
    return fd;
}

static int32_t word_at(const unsigned char *buf, ssize_t len, int index)
{
    int32_t v = 0;
    if (len >= (index + 1) * 4) memcpy(&v, buf + index * 4, 4);
    return v;
}

static int listen_ids(const char *log_path, int count, char **ids)
{
    struct pollfd fds[MAX_LISTENERS];
    int id_of[MAX_LISTENERS];
    if (count > MAX_LISTENERS) count = MAX_LISTENERS;
    for (int i = 0; i < count; ++i) {
        id_of[i] = atoi(ids[i]);
        fds[i].fd = bind_id(id_of[i]);
        fds[i].events = POLLIN;
        if (fds[i].fd < 0) {
            fprintf(stderr, "vmhelper: binding /var/ipc/%d: %s\n", id_of[i], strerror(errno));
            return 1;
        }
    }
    for (;;) {
        if (poll(fds, (nfds_t)count, -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        for (int i = 0; i < count; ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            unsigned char buf[DATAGRAM_MAX];
            ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
            if (n < 0) continue;
            /* The head's words: length, type, sender, two parameters. */
            FILE *log = fopen(log_path, "a");
            if (!log) continue;
            fprintf(log, "id %d: %zd bytes type %d from %d param1 %d param2 %d\n", id_of[i], n,
                    word_at(buf, n, 1), word_at(buf, n, 2), word_at(buf, n, 3), word_at(buf, n, 4));
            fclose(log);
        }
    }
}

int main(int argc, char **argv)
{
    if (argc == 5 && strcmp(argv[1], "keymap") == 0)
        return keymap(argv[2], (unsigned)strtoul(argv[3], NULL, 0), (unsigned)strtoul(argv[4], NULL, 0));
    if (argc >= 4 && strcmp(argv[1], "listen") == 0) return listen_ids(argv[2], argc - 3, argv + 3);
    fprintf(stderr, "usage: vmhelper keymap DEVICE FROM TO\n"
                    "       vmhelper listen LOG ID...\n");
    return 2;
}
