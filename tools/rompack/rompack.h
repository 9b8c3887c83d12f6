#pragma once
// The package builder and inspector. The builder lays out a ROM package in memory with every field
// settable, scrambles the header the way the upgrader decodes it and computes all four check words;
// a recipe can also break a chosen field or check word on purpose. The inspector walks a package with
// the upgrader's own format code and reports every check word and bound.

#include "upgrader/rom.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// The largest header and record sizes the builder lays out; the device reads at most 140 and 44.
inline constexpr uint32_t ROMPACK_MAX_RECORD_SIZE = 65536;
// rom_size and rom_checksum (offsets 36 to 43) must lie inside the header itself.
inline constexpr uint32_t ROMPACK_MIN_HEADER_SIZE = 32;

struct rompack_partition_recipe {
    uint32_t partition_type = PARTITION_TYPE_FLASH;
    uint32_t process_type = 0;
    uint32_t partition_data_type = 0;
    uint32_t partition_id = 0;
    uint32_t partition_version = 0;
    // partition_header_size. Below 32 the next record overwrites this one's tail, as on the device.
    uint32_t header_size = PARTITION_HEADER_STD_SIZE;
    std::vector<uint8_t> data;

    // Faults. A value set here is stored instead of the builder's; the check words that cover it are
    // computed over what is stored, so only this field is wrong.
    std::optional<uint32_t> magic_num;
    std::optional<uint32_t> partition_size;
    std::optional<uint32_t> partition_offset;
    bool break_header_checksum = false; // stored record check word with its lowest bit flipped
    bool break_checksum = false;        // stored data check word with its lowest bit flipped
};

struct rompack_recipe {
    // The header is scrambled when this is 128 or more. The stored bytes decode back to the fields
    // for 128 to 132; from 133 on the region takes in the hidden words (and from 149 the key byte)
    // itself, which the device refuses anyway.
    uint32_t rom_header_size = ROM_HEADER_STD_SIZE;
    uint32_t rom_type = 0;
    uint32_t process_type = 0;
    uint32_t device_id = 0;
    uint32_t oem_id = 79;
    uint32_t rom_version = 0;
    uint8_t match_list[16] = {};
    uint32_t mid_version = 0;
    uint32_t sw_protect = 0;
    uint8_t key = 0;
    std::vector<rompack_partition_recipe> partitions;

    // Faults, as for a partition. partition_num, rom_size and rom_checksum go into both the clear
    // and the hidden copy.
    std::optional<uint32_t> magic_num;
    std::optional<uint32_t> second_magic;
    std::optional<uint32_t> partition_num;
    std::optional<uint32_t> rom_size;
    bool break_header_checksum = false;
    bool break_rom_checksum = false;
};

// Where the builder put things, for tests that look at the bytes.
struct rompack_layout {
    uint64_t record_offset[ROM_MAX_PARTITIONS]; // first 16 records
    uint64_t data_offset[ROM_MAX_PARTITIONS];
    uint64_t data_start; // first byte after every record's 44-byte read
};

// Builds the package of recipe into *out (replaced). Records follow the header as placed by
// rom_header_size and each partition_header_size; the data follow every record in recipe order, at
// least at offset 140. Returns 0, or -1 with a one-line reason in err when the recipe cannot be laid out.
int rompack_build(const rompack_recipe &recipe, std::vector<uint8_t> *out, rompack_layout *layout, char *err,
                  size_t err_len);

// HEADER_DECODE_TABLE's inverse: the stored byte that decodes to d.
uint8_t rompack_encode_byte(uint8_t d);

// Parses "a.b.c.d" (each 0 to 255, highest first) or a plain number into a version word.
// Returns 0, or -1 when it is neither.
int rompack_parse_version(const char *text, uint32_t *out);
// Parses an unsigned number (decimal, 0x hex or 0 octal) that fits max. Returns 0 or -1.
int rompack_parse_number(const char *text, uint32_t max, uint32_t *out);

// What the inspector found. Each *_rc is 0 when the check word holds, else the upgrader's code.
struct rompack_partition_report {
    uint64_t offset; // of the record in the image
    PartitionHeader header;
    int magic_rc;  // 0, or -93 for a wrong magic
    int header_rc; // 0, -92 mismatch, -93 covered words past the end
    int data_rc;   // 0, -91 mismatch or data past the end
    bool data_inside;
    uint32_t data_xor; // computed over the covered words when inside
};

struct rompack_report {
    size_t image_len;
    RomHeader header;    // decoded copy
    int decode_rc;       // rom_header_decode's result
    int header_rc;       // 0, -98 mismatch, -99 covered words past the end
    int second_magic_rc; // 0, or -99: rom_header_size above 128, or 128 with offset 104 wrong
    int rom_rc;          // 0, -97 mismatch or past the end
    bool rom_inside;
    uint32_t rom_xor;
    uint32_t partitions_read;
    rompack_partition_report partitions[ROM_MAX_PARTITIONS];
    char error[192]; // why the package could not be walked to its end; empty when it could
};

// Walks img the way the upgrader reads it. Returns 0 when the whole package could be read (the
// report then tells which check words hold); -1 when it stops early, with the reason in
// report->error (not a package, too short, too many partitions, a record past the end).
int rompack_inspect(const rom_image *img, rompack_report *report);
// The same for the package in the regular file fd: the records are read through a read-only mapping
// and every check word is summed in one pass over the file through one small buffer, so a package of
// any size costs about one read of it and little memory. Returns what rompack_inspect returns, or -2
// (errno set) when fd is not a regular file or cannot be mapped or read.
int rompack_inspect_fd(int fd, rompack_report *report);

// Whether a walked package passes every check word, magic and bound. 0 when it does; otherwise -1
// with the first failure in err.
int rompack_verdict(const rompack_report *report, char *err, size_t err_len);
