#include "rom.h"

#include "libipc/log.h"
#include "result.h"
#include "upgrader_settings.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

bool rom_span_inside(const rom_image *img, uint64_t offset, uint64_t len)
{
    if (!img || !img->data) return false;
    const uint64_t image_len = img->len;
    return offset <= image_len && len <= image_len - offset;
}

int rom_read_u32(const rom_image *img, uint64_t offset, uint32_t *out)
{
    if (!rom_span_inside(img, offset, sizeof *out)) return -1;
    memcpy(out, img->data + offset, sizeof *out);
    return 0;
}

// Sixteen bytes of the image as two 64-bit lanes; gcc and clang map it to SSE2 or NEON registers.
typedef uint64_t rom_lanes __attribute__((vector_size(16)));
static constexpr size_t ROM_PREFETCH_AHEAD = 1024;

// The XOR of little-endian 32-bit words equals the XOR of the two halves of the XOR of the same bytes
// taken as 64-bit words, so the loop takes 64 bytes a step into four independent vector accumulators
// (named, not an array, so they stay in registers); that keeps a 32 MiB image at memory speed.
uint32_t rom_xor_words(const uint8_t *p, size_t count)
{
    const size_t bytes = count * 4;
    rom_lanes a = {0, 0}, b = {0, 0}, c = {0, 0}, d = {0, 0};
    size_t i = 0;
    for (; i + 64 <= bytes; i += 64) {
        // A hint 1 KiB ahead keeps the loads fed when the hardware prefetcher falls behind; a hint past
        // the image end is harmless, it never faults.
        __builtin_prefetch(p + i + ROM_PREFETCH_AHEAD);
        rom_lanes w0, w1, w2, w3;
        memcpy(&w0, p + i, sizeof w0);
        memcpy(&w1, p + i + 16, sizeof w1);
        memcpy(&w2, p + i + 32, sizeof w2);
        memcpy(&w3, p + i + 48, sizeof w3);
        a ^= w0;
        b ^= w1;
        c ^= w2;
        d ^= w3;
    }
    const rom_lanes folded = a ^ b ^ c ^ d;
    uint64_t wide = folded[0] ^ folded[1];
    for (; i + 8 <= bytes; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, sizeof w);
        wide ^= w;
    }
    uint32_t sum = static_cast<uint32_t>(wide) ^ static_cast<uint32_t>(wide >> 32);
    if (i < bytes) {
        uint32_t w;
        memcpy(&w, p + i, sizeof w);
        sum ^= w;
    }
    return sum;
}

int rom_header_unscramble(const uint8_t *key, uint8_t *dst, size_t n, const uint8_t *src)
{
    for (size_t i = 0; i < n; ++i)
        dst[i] = HEADER_DECODE_TABLE[src[i]];
    if (n == 0) return 0;
    // The key is read only now: in an oversized header it lies inside the region just substituted.
    const size_t k = *key % n;
    if (k == 0) return 0;
    // Afterwards byte i holds what byte (i + k) mod n held: the same as k single-byte left rotations.
    std::rotate(dst, dst + k, dst + n);
    return 0;
}

int rom_header_decode(RomHeader *copy)
{
    const uint32_t size = copy->rom_header_size;
    if (size < ROM_HEADER_SCRAMBLE_MIN) {
        log_warn("ignore aes decrypt, invalid rom header size %d.\n", static_cast<int>(size));
        return ROM_HEADER_CLEAR;
    }
    const size_t n = size - ROM_SCRAMBLE_OVERHEAD;
    if (n > sizeof *copy - ROM_SCRAMBLE_START) {
        log_warn("rom_header_decode: header size %u passes the %zu-byte copy, left as stored\n", size,
                 sizeof *copy);
        return ROM_HEADER_TOO_LARGE;
    }

    // The scrambled region holds partition_num, rom_size and rom_checksum in their hidden forms; the
    // clear copies are what every reader uses, so they are put back after the decode.
    const uint32_t clear_partition_num = copy->partition_num;
    const uint32_t clear_rom_size = copy->rom_size;
    const uint32_t clear_rom_checksum = copy->rom_checksum;
    copy->partition_num = copy->hidden_partition_num;
    copy->rom_size = copy->hidden_rom_size;
    copy->rom_checksum = copy->hidden_rom_checksum;

    uint8_t *raw = reinterpret_cast<uint8_t *>(copy);
    rom_header_unscramble(raw + ROM_KEY_OFFSET, raw + ROM_SCRAMBLE_START, n, raw + ROM_SCRAMBLE_START);

    copy->hidden_partition_num = copy->partition_num;
    copy->hidden_rom_size = copy->rom_size;
    copy->hidden_rom_checksum = copy->rom_checksum;
    copy->partition_num = clear_partition_num;
    copy->rom_size = clear_rom_size;
    copy->rom_checksum = clear_rom_checksum;
    return ROM_HEADER_DECODED;
}

int rom_header_load(const rom_image *img, RomHeader *copy)
{
    if (!rom_span_inside(img, 0, sizeof *copy)) return UPD_ERR_ARG_ADDR;
    memcpy(copy, img->data, sizeof *copy);
    return rom_header_decode(copy);
}

// Sums the words *out names when rc says they lie inside the image; passes rc on.
static int rom_sum_words(const rom_image *img, int rc, rom_sum *out)
{
    if (rc == 0) out->value = rom_xor_words(img->data + out->offset, out->words);
    return rc;
}

// The words at lead_offset + 8 up to and including lead_offset + 8 + 4 * floor(size / 4): the check
// word itself and the record after it.
static int rom_record_words(const rom_image *img, uint64_t lead_offset, uint32_t size, int past_end,
                            rom_sum *out)
{
    const size_t words = size / 4 + 1;
    const uint64_t offset = lead_offset + 8;
    if (!rom_span_inside(img, offset, uint64_t(words) * 4)) return past_end;
    *out = rom_sum{offset, words, 0};
    return 0;
}

int rom_header_words(const rom_image *img, uint32_t rom_header_size, rom_sum *out)
{
    return rom_record_words(img, 0, rom_header_size, UPD_ERR_ROM_HEADER_RROM, out);
}

int rom_data_words(const rom_image *img, uint32_t rom_header_size, uint32_t rom_size, rom_sum *out)
{
    const uint64_t offset = uint64_t(rom_header_size) + ROM_HEADER_LEAD_LEN;
    if (!rom_span_inside(img, offset, rom_size)) return UPD_ERR_ROM_CHECKSUM;
    *out = rom_sum{offset, rom_size / 4, 0};
    return 0;
}

int rom_header_sum(const rom_image *img, uint32_t rom_header_size, rom_sum *out)
{
    return rom_sum_words(img, rom_header_words(img, rom_header_size, out), out);
}

int rom_data_sum(const rom_image *img, uint32_t rom_header_size, uint32_t rom_size, rom_sum *out)
{
    return rom_sum_words(img, rom_data_words(img, rom_header_size, rom_size, out), out);
}

int rom_header_checksum_verify(const rom_image *img, const RomHeader *copy)
{
    rom_sum sum{};
    int rc = rom_header_sum(img, copy->rom_header_size, &sum);
    if (rc < 0) return rc;
    return sum.value == 0 ? 0 : UPD_ERR_ROM_HEADER_CHECKSUM;
}

int rom_checksum_verify(const rom_image *img, const RomHeader *copy)
{
    rom_sum sum{};
    int rc = rom_data_sum(img, copy->rom_header_size, copy->rom_size, &sum);
    if (rc < 0) return rc;
    return sum.value == copy->rom_checksum ? 0 : UPD_ERR_ROM_CHECKSUM;
}

uint64_t partition_first_offset(const RomHeader *copy)
{
    return uint64_t(copy->rom_header_size) + ROM_HEADER_LEAD_LEN;
}

uint64_t partition_next_offset(uint64_t offset, const PartitionHeader *record)
{
    return offset + PARTITION_HEADER_LEAD_LEN + record->partition_header_size;
}

int partition_header_load(const rom_image *img, uint64_t offset, PartitionHeader *copy)
{
    if (!rom_span_inside(img, offset, sizeof *copy)) return UPD_ERR_PART_HEADER_RPAT;
    memcpy(copy, img->data + offset, sizeof *copy);
    return 0;
}

int partition_header_words(const rom_image *img, uint64_t offset, uint32_t partition_header_size,
                           rom_sum *out)
{
    return rom_record_words(img, offset, partition_header_size, UPD_ERR_PART_HEADER_RPAT, out);
}

int partition_data_words(const rom_image *img, const PartitionHeader *copy, rom_sum *out)
{
    if (!rom_span_inside(img, copy->partition_offset, copy->partition_size)) return UPD_ERR_PART_CHECKSUM;
    *out = rom_sum{copy->partition_offset, copy->partition_size / 4, 0};
    return 0;
}

int partition_header_sum(const rom_image *img, uint64_t offset, uint32_t partition_header_size, rom_sum *out)
{
    return rom_sum_words(img, partition_header_words(img, offset, partition_header_size, out), out);
}

int partition_data_sum(const rom_image *img, const PartitionHeader *copy, rom_sum *out)
{
    return rom_sum_words(img, partition_data_words(img, copy, out), out);
}

uint32_t rom_xor_index_build(rom_xor_index *index, const rom_image *img, uint64_t offset, size_t words)
{
    size_t stride = ROM_XOR_INDEX_STRIDE_WORDS;
    while (words / stride >= ROM_XOR_INDEX_MARKS)
        stride *= 2;
    index->base = img->data + offset;
    index->offset = offset;
    index->words = words;
    index->stride = stride;
    index->marks = words / stride + 1;
    uint32_t sum = 0;
    for (size_t k = 0; k < index->marks; ++k) {
        index->prefix[k] = sum;
        const size_t at = k * stride;
        sum ^= rom_xor_words(index->base + 4 * at, std::min(stride, words - at));
    }
    index->total = sum;
    return sum;
}

// P(x) from the mark nearest x, reading the words between the two.
static uint32_t rom_xor_index_prefix(const rom_xor_index *index, size_t x)
{
    const size_t k = x / index->stride;
    const size_t below = k * index->stride;
    const bool last = k + 1 >= index->marks;
    const size_t above = last ? index->words : below + index->stride;
    if (x - below <= above - x) return index->prefix[k] ^ rom_xor_words(index->base + 4 * below, x - below);
    const uint32_t at_above = last ? index->total : index->prefix[k + 1];
    return at_above ^ rom_xor_words(index->base + 4 * x, above - x);
}

int rom_xor_index_range(const rom_xor_index *index, uint64_t offset, size_t words, uint32_t *out)
{
    if (index->marks == 0 || offset < index->offset || (offset - index->offset) % 4 != 0) return -1;
    const uint64_t first = (offset - index->offset) / 4;
    if (first > index->words || words > index->words - first) return -1;
    // A run no longer than a stride is read as it stands: that is no more than the two ends would cost.
    if (words <= index->stride) {
        *out = rom_xor_words(index->base + 4 * first, words);
        return 0;
    }
    *out = rom_xor_index_prefix(index, first + words) ^ rom_xor_index_prefix(index, first);
    return 0;
}

int rom_data_sum_indexed(const rom_image *img, uint32_t rom_header_size, uint32_t rom_size,
                         rom_xor_index *index, rom_sum *out)
{
    index->marks = 0;
    const int rc = rom_data_words(img, rom_header_size, rom_size, out);
    if (rc == 0) out->value = rom_xor_index_build(index, img, out->offset, out->words);
    return rc;
}

int partition_data_sum_indexed(const rom_image *img, const rom_xor_index *index, const PartitionHeader *copy,
                               rom_sum *out)
{
    const int rc = partition_data_words(img, copy, out);
    if (rc == 0 && rom_xor_index_range(index, out->offset, out->words, &out->value) == 0) return 0;
    return rom_sum_words(img, rc, out);
}

int partition_header_checksum_verify(const rom_image *img, uint64_t offset, const PartitionHeader *copy)
{
    rom_sum sum{};
    int rc = partition_header_sum(img, offset, copy->partition_header_size, &sum);
    if (rc < 0) return rc;
    return sum.value == 0 ? 0 : UPD_ERR_PART_HEADER_CHECKSUM;
}

int partition_checksum_verify(const rom_image *img, const PartitionHeader *copy)
{
    rom_sum sum{};
    int rc = partition_data_sum(img, copy, &sum);
    if (rc < 0) return rc;
    return sum.value == copy->partition_checksum ? 0 : UPD_ERR_PART_CHECKSUM;
}

int rom_version_text(uint32_t version, char *out, size_t out_len)
{
    return snprintf(out, out_len, "%d.%d.%d.%d", static_cast<int>(version >> 24 & 0xFF),
                    static_cast<int>(version >> 16 & 0xFF), static_cast<int>(version >> 8 & 0xFF),
                    static_cast<int>(version & 0xFF));
}

void rom_header_log(const RomHeader *copy)
{
    log_debug("\nmagic_num: %x\n", copy->magic_num);
    log_debug("rom_header_size: %x\n", copy->rom_header_size);
    log_debug("rom_header_checksum: %x\n", copy->rom_header_checksum);
    log_debug("rom_type: %x\n", copy->rom_type);
    log_debug("process_type: %x\n", copy->process_type);
    log_debug("partition_num: %x\n", copy->partition_num);
    log_debug("device_id: %x\n", copy->device_id);
    log_debug("oem_id: %x\n", copy->oem_id);
    log_debug("rom_version: %x\n", copy->rom_version);
    log_debug("mid_version: %x\n", copy->mid_version);
    log_debug("sw_protect: %x\n", copy->sw_protect);
    log_debug("rom_size: %x\n", copy->rom_size);
    log_debug("rom_checksum: %x\n\n", copy->rom_checksum);
}

void partition_header_log(const PartitionHeader *copy)
{
    log_debug("\nmagic_num: %x\n", copy->magic_num);
    log_debug("partition_header_size: %x\n", copy->partition_header_size);
    log_debug("partition_header_checksum: %x\n", copy->partition_header_checksum);
    log_debug("partition_type: %x\n", copy->partition_type);
    log_debug("process_type: %x\n", copy->process_type);
    log_debug("partition_data_type: %x\n", copy->partition_data_type);
    log_debug("partition_id: %x\n", copy->partition_id);
    log_debug("partition_version: %x\n", copy->partition_version);
    log_debug("partition_size: %x\n", copy->partition_size);
    log_debug("partition_checksum: %x\n", copy->partition_checksum);
    log_debug("partition_offset: %x\n\n\n", copy->partition_offset);
}
