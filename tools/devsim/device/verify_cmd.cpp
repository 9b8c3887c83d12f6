// devsim verify: the flash of a root against a package, walked with the upgrader's own format code.
#include "tools/devsim/device/device.h"

#include "platform/readall.h"
#include "tools/devsim/cli/cli.h"
#include "tools/devsim/sandbox/sandbox.h"
#include "tools/rompack/rompack.h"
#include "upgrader/rom.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

bool devsim_read_flash(const char *root, uint32_t id, std::string *out)
{
    char inside[32];
    snprintf(inside, sizeof inside, "/dev/mtd%" PRIu32, id);
    int fd = devsim_root_open(root, inside, O_RDONLY, 0);
    if (fd < 0) return false;
    out->clear();
    bool whole = read_all(fd, out);
    int saved = errno;
    close(fd);
    errno = saved;
    return whole;
}

static void compare(const uint8_t *want, uint32_t size, const std::string &flash, devsim_verify_row *row)
{
    row->differing = 0;
    row->first_differs = -1;
    for (uint32_t at = 0; at < size; ++at) {
        bool same = at < flash.size() && static_cast<uint8_t>(flash[at]) == want[at];
        if (same) continue;
        if (row->first_differs < 0) row->first_differs = at;
        ++row->differing;
    }
}

int devsim_verify(const char *root, const uint8_t *image, size_t len, std::vector<devsim_verify_row> *rows,
                  char *err, size_t err_len)
{
    rows->clear();
    const rom_image img{image, len};
    rompack_report report{};
    if (rompack_inspect(&img, &report) < 0) {
        snprintf(err, err_len, "not a package that can be read to its end: %s", report.error);
        return -1;
    }
    int differ = 0;
    for (uint32_t j = 0; j < report.partitions_read; ++j) {
        const rompack_partition_report &p = report.partitions[j];
        const PartitionHeader &h = p.header;
        if (h.partition_type != PARTITION_TYPE_FLASH || h.partition_id >= DEVSIM_MTD_COUNT) continue;
        if (!p.data_inside) {
            snprintf(err, err_len, "partition %" PRIu32 ": its data lie past the end of the package", j);
            return -1;
        }
        std::string flash;
        if (!devsim_read_flash(root, h.partition_id, &flash)) {
            snprintf(err, err_len, "/dev/mtd%" PRIu32 ": %s", h.partition_id, strerror(errno));
            return -1;
        }
        devsim_verify_row row{j, h.partition_id, h.partition_size, 0, -1};
        compare(image + h.partition_offset, h.partition_size, flash, &row);
        if (row.differing) ++differ;
        rows->push_back(row);
    }
    return differ;
}

static bool read_package(const char *path, std::vector<uint8_t> *out)
{
    FILE *f = fopen(path, "rb");
    if (!f) return false;
    uint8_t buf[65536];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out->insert(out->end(), buf, buf + n);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

int devsim_verify_main(int argc, char **argv)
{
    const cli_command cmd{
        "devsim verify",
        "usage: devsim verify ROOT PACKAGE\n"
        "  compares each flash partition of PACKAGE with /dev/mtdN of ROOT, from the device's start\n"
        "Exit status: 0 every partition is the same, 1 one differs or PACKAGE or ROOT cannot\n"
        "be read, 2 bad usage.\n",
        {}};
    cli_words words;
    int rc = cli_parse_or_say(cmd, argc, argv, &words, 2);
    if (rc >= 0) return rc;
    if (words.positional.size() != 2 || words.dashes) return cli_say_bad(cmd, "", 2, true);
    const char *root = words.positional[0].c_str(), *package = words.positional[1].c_str();
    std::vector<uint8_t> image;
    if (!read_package(package, &image)) {
        fprintf(stderr, "devsim verify: %s: %s\n", package, strerror(errno));
        return 1;
    }
    std::vector<devsim_verify_row> rows;
    char err[256] = "";
    int differ = devsim_verify(root, image.data(), image.size(), &rows, err, sizeof err);
    if (differ < 0) {
        fprintf(stderr, "devsim verify: %s: %s\n", package, err);
        return 1;
    }
    printf("verified against %s: %zu flash partition%s\n", package, rows.size(), rows.size() == 1 ? "" : "s");
    for (const devsim_verify_row &r : rows) {
        if (r.differing == 0) {
            printf("  mtd%" PRIu32 ": %" PRIu32 " bytes, the same as the package\n", r.id, r.size);
            continue;
        }
        printf("  mtd%" PRIu32 ": %" PRIu32 " bytes, %" PRIu64
               " differ from the package, the first at 0x%" PRIx64 "\n",
               r.id, r.size, r.differing, static_cast<uint64_t>(r.first_differs));
    }
    return differ == 0 ? 0 : 1;
}
