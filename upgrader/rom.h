#pragma once
// The ROM package format: a RomHeader, a run of PartitionHeader records and the partition data, all in
// one image that is read in place. Only the 140-byte header copy and the 44-byte partition header copies
// are ever copied out of it, and nothing is read past the image's length.

#include <bit>
#include <cstddef>
#include <cstdint>

// The records are read straight out of the image, whose words are little-endian, as the device's are.
static_assert(std::endian::native == std::endian::little, "package records are read in place");

inline constexpr uint32_t ROM_MAGIC = 0x52524F4D;       // the bytes "MORR"
inline constexpr uint32_t PARTITION_MAGIC = 0x52504154; // the bytes "TAPR"

inline constexpr size_t ROM_HEADER_COPY_LEN = 140;       // bytes the upgrader copies and decodes
inline constexpr size_t ROM_HEADER_LEAD_LEN = 12;        // magic, size and check word precede the size
inline constexpr uint32_t ROM_HEADER_STD_SIZE = 128;     // rom_header_size of the standard header
inline constexpr uint32_t ROM_HEADER_SCRAMBLE_MIN = 128; // smaller headers are stored in the clear
inline constexpr size_t ROM_SCRAMBLE_START = 12;         // first scrambled byte
inline constexpr uint32_t ROM_SCRAMBLE_OVERHEAD = 36;    // region length n = rom_header_size - 36
inline constexpr size_t ROM_KEY_OFFSET = 124;
inline constexpr uint32_t ROM_MAX_PARTITIONS = 16;

inline constexpr size_t PARTITION_HEADER_LEN = 44; // bytes read of each record
inline constexpr size_t PARTITION_HEADER_LEAD_LEN = 12;
inline constexpr uint32_t PARTITION_HEADER_STD_SIZE = 32; // partition_header_size of the 44-byte record

// Special partitions carry an id of 255 or above; flash partitions 0 to 8.
inline constexpr uint32_t PARTITION_ID_SPECIAL = 255;
inline constexpr uint32_t PARTITION_TYPE_FLASH = 0;
inline constexpr uint32_t PARTITION_TYPE_UPGRADER_TOOL = 1;
inline constexpr uint32_t PARTITION_TYPE_PARTITION_MAP = 2;
inline constexpr uint32_t PARTITION_TYPE_CONFIG_CHANGE = 3;

struct RomHeader {
    uint32_t magic_num;           // ROM_MAGIC
    uint32_t rom_header_size;     // length after the first 12 bytes
    uint32_t rom_header_checksum; // makes the header words XOR to 0
    uint32_t rom_type;
    uint32_t process_type;  // 1: forced upgrade
    uint32_t partition_num; // always read from this clear copy
    uint32_t device_id;
    uint32_t oem_id;
    uint32_t rom_version;  // four bytes, highest first: x.platform.version1.version2
    uint32_t rom_size;     // bytes covered by rom_checksum; clear copy
    uint32_t rom_checksum; // clear copy
    uint8_t match_list[16];
    uint32_t mid_version;
    uint32_t sw_protect;
    uint8_t unused_68[36];
    uint32_t second_magic;         // ROM_MAGIC again when rom_header_size >= 128
    uint32_t hidden_partition_num; // scrambled form of offset 20; decoded in the copy
    uint32_t hidden_rom_checksum;  // scrambled form of offset 40
    uint32_t hidden_rom_size;      // scrambled form of offset 36
    uint32_t unused_120;
    uint8_t key; // rotation key of the scrambled region
    uint8_t unused_125[15];
};
static_assert(sizeof(RomHeader) == ROM_HEADER_COPY_LEN);
static_assert(offsetof(RomHeader, rom_header_size) == 4);
static_assert(offsetof(RomHeader, rom_header_checksum) == 8);
static_assert(offsetof(RomHeader, rom_type) == 12);
static_assert(offsetof(RomHeader, process_type) == 16);
static_assert(offsetof(RomHeader, partition_num) == 20);
static_assert(offsetof(RomHeader, device_id) == 24);
static_assert(offsetof(RomHeader, oem_id) == 28);
static_assert(offsetof(RomHeader, rom_version) == 32);
static_assert(offsetof(RomHeader, rom_size) == 36);
static_assert(offsetof(RomHeader, rom_checksum) == 40);
static_assert(offsetof(RomHeader, match_list) == 44);
static_assert(offsetof(RomHeader, mid_version) == 60);
static_assert(offsetof(RomHeader, sw_protect) == 64);
static_assert(offsetof(RomHeader, second_magic) == 104);
static_assert(offsetof(RomHeader, hidden_partition_num) == 108);
static_assert(offsetof(RomHeader, hidden_rom_checksum) == 112);
static_assert(offsetof(RomHeader, hidden_rom_size) == 116);
static_assert(offsetof(RomHeader, key) == ROM_KEY_OFFSET);

struct PartitionHeader {
    uint32_t magic_num;                 // PARTITION_MAGIC
    uint32_t partition_header_size;     // length after the first 12 bytes; places the next record
    uint32_t partition_header_checksum; // makes the record words XOR to 0
    uint32_t partition_type;            // PARTITION_TYPE_*
    uint32_t process_type;
    uint32_t partition_data_type;
    uint32_t partition_id;      // /dev/mtdN, or PARTITION_ID_SPECIAL and above
    uint32_t partition_version; // same byte order as rom_version
    uint32_t partition_size;
    uint32_t partition_checksum;
    uint32_t partition_offset; // from the start of the image
};
static_assert(sizeof(PartitionHeader) == PARTITION_HEADER_LEN);
static_assert(offsetof(PartitionHeader, partition_header_size) == 4);
static_assert(offsetof(PartitionHeader, partition_header_checksum) == 8);
static_assert(offsetof(PartitionHeader, partition_type) == 12);
static_assert(offsetof(PartitionHeader, partition_id) == 24);
static_assert(offsetof(PartitionHeader, partition_version) == 28);
static_assert(offsetof(PartitionHeader, partition_size) == 32);
static_assert(offsetof(PartitionHeader, partition_checksum) == 36);
static_assert(offsetof(PartitionHeader, partition_offset) == 40);

// A package image and its length; every read below is bounded by len.
struct rom_image {
    const uint8_t *data;
    size_t len;
};

// Where a check word's words lie and what they XOR to. offset is from the image start.
struct rom_sum {
    uint64_t offset;
    size_t words;
    uint32_t value;
};

// Whether len bytes at offset lie inside the image. 64-bit sums: 32-bit fields never wrap.
bool rom_span_inside(const rom_image *img, uint64_t offset, uint64_t len);

// Reads the little-endian word at offset into *out. Returns 0, or -1 when it passes the image end.
int rom_read_u32(const rom_image *img, uint64_t offset, uint32_t *out);

// XOR of count little-endian 32-bit words starting at p (any alignment).
uint32_t rom_xor_words(const uint8_t *p, size_t count);

// Replaces each of the n bytes of src by its HEADER_DECODE_TABLE entry into dst (which may be src),
// then rotates dst left by *key mod n, the key being read after the substitution. Always returns 0.
int rom_header_unscramble(const uint8_t *key, uint8_t *dst, size_t n, const uint8_t *src);

// What rom_header_decode did. None is a failure: the copy is usable either way, and the package
// check refuses an oversized header by its own rule.
inline constexpr int ROM_HEADER_DECODED = 0;
inline constexpr int ROM_HEADER_CLEAR = 1;     // rom_header_size below 128: stored in the clear
inline constexpr int ROM_HEADER_TOO_LARGE = 2; // the region would pass the 140-byte copy: left as stored

// Decodes a header copy in place when rom_header_size is at least 128: the scrambled region goes
// through rom_header_unscramble with the hidden words standing in at 20, 36 and 40, and the clear
// copies stay there. Returns ROM_HEADER_DECODED; ROM_HEADER_CLEAR (logged with log_warn) below 128;
// ROM_HEADER_TOO_LARGE (logged) above 164, where n would pass the copy.
int rom_header_decode(RomHeader *copy);

// Copies the first 140 bytes of the image into *copy and decodes the copy; the image is not changed.
// Returns what rom_header_decode returns, or -100 (the only negative result) when the image is
// shorter than the copy.
int rom_header_load(const rom_image *img, RomHeader *copy);

// The header check word over the stored bytes: the words at 8 up to 8 + 4 * floor(size / 4) of the
// image, which XOR to 0 when it holds. Returns 0, or -99 when they pass the image end.
int rom_header_sum(const rom_image *img, uint32_t rom_header_size, rom_sum *out);
// The ROM check word: floor(rom_size / 4) words from rom_header_size + 12. Returns 0, or -97 when
// the rom_size bytes there pass the image end.
int rom_data_sum(const rom_image *img, uint32_t rom_header_size, uint32_t rom_size, rom_sum *out);

// Where the words of each check word lie (offset and count, value 0), with the same bounds result as
// the matching *_sum, without reading them: for summing an image that is read in pieces.
int rom_header_words(const rom_image *img, uint32_t rom_header_size, rom_sum *out);
int rom_data_words(const rom_image *img, uint32_t rom_header_size, uint32_t rom_size, rom_sum *out);
int partition_header_words(const rom_image *img, uint64_t offset, uint32_t partition_header_size,
                           rom_sum *out);
int partition_data_words(const rom_image *img, const PartitionHeader *copy, rom_sum *out);

// Verdicts on the two header check words for a decoded copy. 0 when the word holds; otherwise
// -98 / -97, or the bounds code of the sum above. They do not log.
int rom_header_checksum_verify(const rom_image *img, const RomHeader *copy);
int rom_checksum_verify(const rom_image *img, const RomHeader *copy);

// Offset of the first partition header (rom_header_size + 12), and of the one after the record at
// offset (its offset + 12 + its partition_header_size).
uint64_t partition_first_offset(const RomHeader *copy);
uint64_t partition_next_offset(uint64_t offset, const PartitionHeader *record);

// Copies the 44-byte record at offset into *copy. Returns 0, or -93 when it passes the image end.
int partition_header_load(const rom_image *img, uint64_t offset, PartitionHeader *copy);

// The record check word: its words at 8 up to 8 + 4 * floor(partition_header_size / 4), which XOR
// to 0 when it holds. Returns 0, or -93 when they pass the image end.
int partition_header_sum(const rom_image *img, uint64_t offset, uint32_t partition_header_size, rom_sum *out);
// The data check word: floor(partition_size / 4) words at partition_offset. Returns 0, or -91
// when the partition_size bytes there pass the image end.
int partition_data_sum(const rom_image *img, const PartitionHeader *copy, rom_sum *out);

// The XOR of words [a, b) of a region is P(b) ^ P(a), P(x) being the XOR of the words before x. The
// index keeps P at every stride of the region, taken while the ROM check word sums it, so the data
// word of a partition inside the region costs at most two half strides of reading, not a second pass.
inline constexpr size_t ROM_XOR_INDEX_STRIDE_WORDS = 16384; // 64 KiB; doubled until the marks fit
inline constexpr size_t ROM_XOR_INDEX_MARKS = 1024;         // 4 KiB of prefixes for any region

struct rom_xor_index {
    const uint8_t *base;                  // the region's first word
    uint64_t offset;                      // of base from the image start
    size_t words;                         // in the region
    size_t stride;                        // words between marks
    size_t marks;                         // prefixes held; 0: nothing indexed
    uint32_t total;                       // P(words)
    uint32_t prefix[ROM_XOR_INDEX_MARKS]; // prefix[k] is P(k * stride)
};

// Sums the words at offset of img into *index, which lie inside the image (the caller checked that),
// and returns their XOR.
uint32_t rom_xor_index_build(rom_xor_index *index, const rom_image *img, uint64_t offset, size_t words);
// The XOR of words at image offset into *out from the index. Returns 0, or -1 when they are not all
// inside the indexed region at its 4-byte phase, or nothing is indexed.
int rom_xor_index_range(const rom_xor_index *index, uint64_t offset, size_t words, uint32_t *out);

// rom_data_sum that fills *index on the way; the index is left empty when the region passes the image end.
int rom_data_sum_indexed(const rom_image *img, uint32_t rom_header_size, uint32_t rom_size,
                         rom_xor_index *index, rom_sum *out);
// partition_data_sum that takes the words from the index when it covers them.
int partition_data_sum_indexed(const rom_image *img, const rom_xor_index *index, const PartitionHeader *copy,
                               rom_sum *out);

// Verdicts for the record at offset (copy loaded from there): 0 when the word holds; otherwise
// -92 / -91, or the bounds code above. They do not log.
int partition_header_checksum_verify(const rom_image *img, uint64_t offset, const PartitionHeader *copy);
int partition_checksum_verify(const rom_image *img, const PartitionHeader *copy);

// Writes a version word as "%d.%d.%d.%d", highest byte first, cut to out_len. Returns the length.
int rom_version_text(uint32_t version, char *out, size_t out_len);

// Log the fields of a decoded header copy, and of a partition header copy, at log_debug.
void rom_header_log(const RomHeader *copy);
void partition_header_log(const PartitionHeader *copy);
