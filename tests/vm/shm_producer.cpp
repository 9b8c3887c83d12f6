// vm_shm_producer: the downloading side of the shared-memory hand-over, for runs in the VM. Puts a
// package into the segment the upgrader looks for (made the way a producer makes it) with a state
// word, and leaves it there for the upgrader that is started next.
//
//   vm_shm_producer PACKAGE STATE
//
// Built for the device; it only ever runs inside the VM, so the segment lives in the VM's IPC
// namespace.
#include "libipc/log.h"
#include "libupgrader/shm.h"

#include <sys/shm.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: vm_shm_producer PACKAGE STATE\n");
        return 2;
    }
    log_open("vm_shm_producer", 7, LOG_TO_STDOUT, nullptr);
    FILE *f = fopen(argv[1], "rb");
    if (!f) {
        perror(argv[1]);
        return 1;
    }
    std::vector<uint8_t> image;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        image.insert(image.end(), buf, buf + n);
    fclose(f);

    UpgradeShm *shm = shm_create();
    ssize_t room = shm_image_size(shmget(SHM_KEY_UPGRADE, 0, 0));
    if (!shm || room < 0 || image.size() > static_cast<size_t>(room)) {
        fprintf(stderr, "vm_shm_producer: no segment with room for %zu bytes\n", image.size());
        return 1;
    }
    memcpy(shm_rom_addr(shm), image.data(), image.size());
    shm_set_state(shm, static_cast<int32_t>(strtol(argv[2], nullptr, 0)));
    shmdt(shm);
    printf("vm_shm_producer: %zu bytes, state %s\n", image.size(), argv[2]);
    return 0;
}
