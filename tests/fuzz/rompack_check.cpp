// The package check over random and mutated packages: no crash and no read outside the image (the
// fuzz input is copied into a buffer of exactly its length, so ASan sees any overrun).
//
// The check writes /tmp/ver_hardware and may save special partitions, so the target first moves into
// its own user and mount namespaces with a private tmpfs on /tmp; the store is not initialised, so
// every device variable and the key slot read as missing.
#include "tools/rompack/rompack.h"
#include "upgrader/check.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

static std::vector<uint8_t> base_package;

static bool write_text(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0) return false;
    bool ok = write(fd, text, strlen(text)) == static_cast<ssize_t>(strlen(text));
    close(fd);
    return ok;
}

static void enter_private_tmp(void)
{
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) < 0) {
        perror("rompack_check fuzz: unshare");
        exit(1);
    }
    char map[64];
    snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(uid));
    write_text("/proc/self/setgroups", "deny");
    write_text("/proc/self/uid_map", map);
    snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(gid));
    write_text("/proc/self/gid_map", map);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
        mount("tmpfs", "/tmp", "tmpfs", 0, "size=16m") < 0) {
        perror("rompack_check fuzz: private /tmp");
        exit(1);
    }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    enter_private_tmp();
    setenv("DEVSIM_TIME_SCALE", "0", 1);
    if (!freopen("/dev/null", "w", stdout)) exit(1); // the variable wrappers print on every run
    rompack_recipe recipe;
    recipe.device_id = 50;
    recipe.match_list[0] = 0;
    for (uint32_t id : {0u, 2u, 300u}) {
        rompack_partition_recipe p;
        p.partition_id = id;
        p.partition_type = id == 300 ? PARTITION_TYPE_PARTITION_MAP : PARTITION_TYPE_FLASH;
        p.data.assign(96 + id, static_cast<uint8_t>(id));
        recipe.partitions.push_back(p);
    }
    char err[160];
    if (rompack_build(recipe, &base_package, nullptr, err, sizeof err) < 0) {
        fprintf(stderr, "rompack_check fuzz: %s\n", err);
        exit(1);
    }
    return 0;
}

static void put_u32(std::vector<uint8_t> &img, uint64_t offset, uint32_t value)
{
    if (offset + 4 <= img.size()) memcpy(img.data() + offset, &value, 4);
}

static uint32_t xor_span(const std::vector<uint8_t> &img, uint64_t offset, uint64_t words)
{
    if (offset > img.size() || words > (img.size() - offset) / 4) return 0;
    return rom_xor_words(img.data() + offset, static_cast<size_t>(words));
}

// Makes every check word that lies inside the image hold again, so mutated offsets and sizes reach
// the bounds tests instead of stopping at a check word.
static void reseal(std::vector<uint8_t> &img)
{
    if (img.size() < ROM_HEADER_COPY_LEN) return;
    RomHeader stored;
    memcpy(&stored, img.data(), sizeof stored);
    uint32_t count = stored.partition_num > ROM_MAX_PARTITIONS ? ROM_MAX_PARTITIONS : stored.partition_num;
    uint64_t offset = uint64_t{stored.rom_header_size} + ROM_HEADER_LEAD_LEN;
    for (uint32_t i = 0; i < count && offset + PARTITION_HEADER_LEN <= img.size(); ++i) {
        PartitionHeader p;
        memcpy(&p, img.data() + offset, sizeof p);
        put_u32(img, offset + offsetof(PartitionHeader, partition_checksum),
                xor_span(img, p.partition_offset, p.partition_size / 4));
        put_u32(img, offset + 8, 0);
        put_u32(img, offset + 8, xor_span(img, offset + 8, p.partition_header_size / 4 + 1));
        offset += ROM_HEADER_LEAD_LEN + uint64_t{p.partition_header_size};
    }
    uint64_t rom_start = uint64_t{stored.rom_header_size} + ROM_HEADER_LEAD_LEN;
    put_u32(img, offsetof(RomHeader, rom_checksum), xor_span(img, rom_start, stored.rom_size / 4));
    if (stored.rom_header_size <= ROM_HEADER_STD_SIZE) {
        put_u32(img, 8, 0);
        put_u32(img, 8, xor_span(img, 8, stored.rom_header_size / 4 + 1));
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> img;
    if (size > 0 && data[0] < 64) {
        img.assign(data + 1, data + size); // a raw image
    } else {
        // The valid package, patched at (offset, byte) pairs, then cut and resealed.
        img = base_package;
        for (size_t i = 1; i + 2 < size; i += 3) {
            size_t at = (size_t{data[i]} << 8 | data[i + 1]) % (img.size() + 1);
            if (at < img.size()) img[at] = data[i + 2];
        }
        if (size % 3 == 1 && size > 1) img.resize(img.size() - data[size - 1] % img.size());
        reseal(img);
    }
    // A buffer of exactly the image's length: any read past it is an ASan report.
    std::vector<uint8_t> exact(img.begin(), img.end());
    exact.shrink_to_fit();
    RomCheckInfo table{};
    RomHeader header{};
    PartitionHeader parts[16]{};
    int flags[16]{};
    const uint8_t *image = exact.empty() ? reinterpret_cast<const uint8_t *>("") : exact.data();
    upgrader_rompack_check(image, exact.size(), &table, &header, parts, flags);
    unlink("/tmp/upgrader_tool");
    return 0;
}
