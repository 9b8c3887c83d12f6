#pragma once
// devsim verify ROOT PACKAGE: whether the flash of a device root holds the flash partitions of a
// package, each compared byte for byte with /dev/mtdN from the device's start, the place the check
// record gives every partition unless a partition map moves it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct devsim_verify_row {
    uint32_t index;        // the partition's place in the package
    uint32_t id;           // N of /dev/mtdN
    uint32_t size;         // bytes of data in the package
    uint64_t differing;    // bytes of the flash that differ from the package (missing ones count)
    int64_t first_differs; // offset of the first differing byte, -1 when there is none
};

// The whole of /dev/mtdN of a root, read as the sandbox resolves the path. False (errno set) when it
// cannot be read.
bool devsim_read_flash(const char *root, uint32_t id, std::string *out);

// Compares every flash partition of the package image with the root's flash. Returns the number of
// partitions that differ (0: the flash holds the package), or -1 with the reason in err when the
// package cannot be walked or a device not read. rows gets one entry per flash partition.
int devsim_verify(const char *root, const uint8_t *image, size_t len, std::vector<devsim_verify_row> *rows,
                  char *err, size_t err_len);

// argv[0] is the subcommand. Returns the exit status: 0 the flash holds the package, 1 it does not or
// it cannot be read, 2 bad usage.
int devsim_verify_main(int argc, char **argv);
