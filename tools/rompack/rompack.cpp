#include "rompack.h"

#include "upgrader/result.h"
#include "upgrader_settings.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// The builder scrambles with the inverse of the upgrader's decode table, so any permutation the build
// settings choose round-trips; a table that is not one cannot be inverted and stops the build here.
constexpr bool decode_table_is_permutation()
{
    std::array<bool, 256> seen{};
    for (uint8_t t : HEADER_DECODE_TABLE) {
        if (seen[t]) return false;
        seen[t] = true;
    }
    return true;
}
static_assert(decode_table_is_permutation(), "HEADER_DECODE_TABLE must be a permutation of 0..255");

constexpr std::array<uint8_t, 256> make_encode_table()
{
    std::array<uint8_t, 256> encode{};
    for (int b = 0; b < 256; ++b)
        encode[HEADER_DECODE_TABLE[b]] = static_cast<uint8_t>(b);
    return encode;
}
constexpr std::array<uint8_t, 256> ENCODE_TABLE = make_encode_table();

void put_u32(std::vector<uint8_t> *img, uint64_t offset, uint32_t value)
{
    memcpy(img->data() + offset, &value, sizeof value);
}

uint32_t get_u32(const std::vector<uint8_t> &img, uint64_t offset)
{
    uint32_t value;
    memcpy(&value, img.data() + offset, sizeof value);
    return value;
}

__attribute__((format(printf, 3, 4))) int fail(char *err, size_t err_len, const char *format, ...)
{
    if (err && err_len) {
        va_list args;
        va_start(args, format);
        vsnprintf(err, err_len, format, args);
        va_end(args);
    }
    return -1;
}

int check_recipe(const rompack_recipe &recipe, char *err, size_t err_len)
{
    if (recipe.rom_header_size < ROMPACK_MIN_HEADER_SIZE || recipe.rom_header_size > ROMPACK_MAX_RECORD_SIZE)
        return fail(err, err_len, "header size %" PRIu32 " outside %" PRIu32 "..%" PRIu32,
                    recipe.rom_header_size, ROMPACK_MIN_HEADER_SIZE, ROMPACK_MAX_RECORD_SIZE);
    for (size_t j = 0; j < recipe.partitions.size(); ++j) {
        const rompack_partition_recipe &p = recipe.partitions[j];
        if (p.header_size > ROMPACK_MAX_RECORD_SIZE)
            return fail(err, err_len, "partition %zu: header size %" PRIu32 " above %" PRIu32, j,
                        p.header_size, ROMPACK_MAX_RECORD_SIZE);
        if (p.data.size() > UINT32_MAX)
            return fail(err, err_len, "partition %zu: %zu bytes of data do not fit partition_size", j,
                        p.data.size());
    }
    return 0;
}

// Places the records after the header and the data after every record's 44-byte read (and after the
// 140-byte header copy), so no write of the builder lands on bytes another record is read from.
// Returns the image length, or 0 when rom_size could not hold the region after the header.
uint64_t lay_out(const rompack_recipe &recipe, std::vector<uint64_t> *records, std::vector<uint64_t> *data)
{
    const size_t n = recipe.partitions.size();
    records->resize(n);
    data->resize(n);
    uint64_t offset = uint64_t(recipe.rom_header_size) + ROM_HEADER_LEAD_LEN;
    uint64_t reads_end = ROM_HEADER_COPY_LEN;
    for (size_t j = 0; j < n; ++j) {
        (*records)[j] = offset;
        reads_end = std::max(reads_end, offset + PARTITION_HEADER_LEN);
        offset += PARTITION_HEADER_LEAD_LEN + recipe.partitions[j].header_size;
    }
    uint64_t position = std::max(offset, reads_end);
    for (size_t j = 0; j < n; ++j) {
        (*data)[j] = position;
        position += recipe.partitions[j].data.size();
    }
    const uint64_t rom_region = position - (uint64_t(recipe.rom_header_size) + ROM_HEADER_LEAD_LEN);
    return rom_region > UINT32_MAX ? 0 : position;
}

void write_header(const rompack_recipe &recipe, std::vector<uint8_t> *img)
{
    RomHeader h{};
    h.magic_num = recipe.magic_num.value_or(ROM_MAGIC);
    h.rom_header_size = recipe.rom_header_size;
    h.rom_type = recipe.rom_type;
    h.process_type = recipe.process_type;
    h.partition_num = recipe.partition_num.value_or(static_cast<uint32_t>(recipe.partitions.size()));
    h.device_id = recipe.device_id;
    h.oem_id = recipe.oem_id;
    h.rom_version = recipe.rom_version;
    memcpy(h.match_list, recipe.match_list, sizeof h.match_list);
    h.mid_version = recipe.mid_version;
    h.sw_protect = recipe.sw_protect;
    h.second_magic = recipe.second_magic.value_or(ROM_MAGIC);
    h.hidden_partition_num = h.partition_num;
    h.key = recipe.key;
    // A header shorter than the copy ends where the first record begins; the records own the rest.
    const size_t stored = std::min<size_t>(sizeof h, recipe.rom_header_size + ROM_HEADER_LEAD_LEN);
    memcpy(img->data(), &h, stored);
}

void write_records(const rompack_recipe &recipe, const std::vector<uint64_t> &records,
                   const std::vector<uint64_t> &data, std::vector<uint8_t> *img)
{
    for (size_t j = 0; j < recipe.partitions.size(); ++j) {
        const rompack_partition_recipe &p = recipe.partitions[j];
        PartitionHeader r{};
        r.magic_num = p.magic_num.value_or(PARTITION_MAGIC);
        r.partition_header_size = p.header_size;
        r.partition_type = p.partition_type;
        r.process_type = p.process_type;
        r.partition_data_type = p.partition_data_type;
        r.partition_id = p.partition_id;
        r.partition_version = p.partition_version;
        r.partition_size = p.partition_size.value_or(static_cast<uint32_t>(p.data.size()));
        r.partition_offset = p.partition_offset.value_or(static_cast<uint32_t>(data[j]));
        // The words the device covers with partition_size, as far as this partition's data goes.
        const size_t words = std::min<size_t>(r.partition_size, p.data.size()) / 4;
        r.partition_checksum = rom_xor_words(p.data.data(), words) ^ (p.break_checksum ? 1u : 0u);
        memcpy(img->data() + records[j], &r, sizeof r);
        if (!p.data.empty()) memcpy(img->data() + data[j], p.data.data(), p.data.size());
    }
}

// Sets the check word at lead + 8 so that it and the words after it, up to lead + 8 + 4 * floor(size/4),
// XOR to 0; flipped when asked.
void seal_record(std::vector<uint8_t> *img, uint64_t lead, uint32_t size, bool broken)
{
    const uint32_t rest = rom_xor_words(img->data() + lead + 12, size / 4);
    put_u32(img, lead + 8, rest ^ (broken ? 1u : 0u));
}

void write_rom_check_word(const rompack_recipe &recipe, std::vector<uint8_t> *img)
{
    const uint64_t first = uint64_t(recipe.rom_header_size) + ROM_HEADER_LEAD_LEN;
    const uint64_t region = img->size() - first;
    const uint32_t rom_size = recipe.rom_size.value_or(static_cast<uint32_t>(region));
    const size_t words = static_cast<size_t>(std::min<uint64_t>(rom_size, region) / 4);
    const uint32_t checksum =
        rom_xor_words(img->data() + first, words) ^ (recipe.break_rom_checksum ? 1u : 0u);
    put_u32(img, offsetof(RomHeader, rom_size), rom_size);
    put_u32(img, offsetof(RomHeader, rom_checksum), checksum);
}

// The inverse of the upgrader's decode: the region, with the hidden words in place of the clear ones,
// is rotated right by key mod n and encoded byte by byte; the encoded words at 20, 36 and 40 then go
// to 108, 116 and 112, where the decoder fetches them, and the clear copies return to 20, 36, 40.
void scramble_header(const rompack_recipe &recipe, std::vector<uint8_t> *img)
{
    const size_t n = recipe.rom_header_size - ROM_SCRAMBLE_OVERHEAD;
    uint8_t *region = img->data() + ROM_SCRAMBLE_START;
    const uint32_t partition_num = get_u32(*img, offsetof(RomHeader, partition_num));
    const uint32_t rom_size = get_u32(*img, offsetof(RomHeader, rom_size));
    const uint32_t rom_checksum = get_u32(*img, offsetof(RomHeader, rom_checksum));

    const size_t k = recipe.key % n;
    std::rotate(region, region + (n - k) % n, region + n);
    for (size_t i = 0; i < n; ++i)
        region[i] = ENCODE_TABLE[region[i]];

    put_u32(img, offsetof(RomHeader, hidden_partition_num),
            get_u32(*img, offsetof(RomHeader, partition_num)));
    put_u32(img, offsetof(RomHeader, hidden_rom_size), get_u32(*img, offsetof(RomHeader, rom_size)));
    put_u32(img, offsetof(RomHeader, hidden_rom_checksum), get_u32(*img, offsetof(RomHeader, rom_checksum)));
    put_u32(img, offsetof(RomHeader, partition_num), partition_num);
    put_u32(img, offsetof(RomHeader, rom_size), rom_size);
    put_u32(img, offsetof(RomHeader, rom_checksum), rom_checksum);
}

} // namespace

uint8_t rompack_encode_byte(uint8_t d)
{
    return ENCODE_TABLE[d];
}

int rompack_build(const rompack_recipe &recipe, std::vector<uint8_t> *out, rompack_layout *layout, char *err,
                  size_t err_len)
{
    if (check_recipe(recipe, err, err_len) < 0) return -1;
    std::vector<uint64_t> records, data;
    const uint64_t image_len = lay_out(recipe, &records, &data);
    if (image_len == 0) return fail(err, err_len, "the package would pass 4 GiB");
    out->assign(static_cast<size_t>(image_len), 0);

    // Order matters: each check word covers bytes written before it (data, records, ROM region,
    // then the header, whose hidden copy of rom_checksum it covers as well).
    write_header(recipe, out);
    write_records(recipe, records, data, out);
    for (size_t j = 0; j < recipe.partitions.size(); ++j)
        seal_record(out, records[j], recipe.partitions[j].header_size,
                    recipe.partitions[j].break_header_checksum);
    write_rom_check_word(recipe, out);
    const size_t scramble_end = ROM_SCRAMBLE_START + recipe.rom_header_size - ROM_SCRAMBLE_OVERHEAD;
    if (recipe.rom_header_size >= ROM_HEADER_SCRAMBLE_MIN && scramble_end <= ROM_HEADER_COPY_LEN)
        scramble_header(recipe, out);
    seal_record(out, 0, recipe.rom_header_size, recipe.break_header_checksum);

    if (layout) {
        *layout = rompack_layout{};
        for (size_t j = 0; j < records.size() && j < ROM_MAX_PARTITIONS; ++j) {
            layout->record_offset[j] = records[j];
            layout->data_offset[j] = data[j];
        }
        layout->data_start = data.empty() ? image_len : data[0];
    }
    return 0;
}

int rompack_parse_number(const char *text, uint32_t max, uint32_t *out)
{
    if (!text || !*text || *text == '-' || *text == '+' || *text == ' ') return -1;
    errno = 0;
    char *end = nullptr;
    const unsigned long long value = strtoull(text, &end, 0);
    if (errno != 0 || *end != '\0' || value > max) return -1;
    *out = static_cast<uint32_t>(value);
    return 0;
}

int rompack_parse_version(const char *text, uint32_t *out)
{
    if (!strchr(text ? text : "", '.')) return rompack_parse_number(text, UINT32_MAX, out);
    uint32_t version = 0;
    const char *p = text;
    for (int i = 0; i < 4; ++i) {
        char part[8];
        const char *dot = strchr(p, '.');
        const size_t len = dot ? static_cast<size_t>(dot - p) : strlen(p);
        if ((i < 3) != (dot != nullptr) || len == 0 || len >= sizeof part) return -1;
        memcpy(part, p, len);
        part[len] = '\0';
        uint32_t byte;
        if (rompack_parse_number(part, 255, &byte) < 0) return -1;
        version = version << 8 | byte;
        p = dot ? dot + 1 : p + len;
    }
    *out = version;
    return 0;
}

namespace {

__attribute__((format(printf, 2, 3))) int stop(rompack_report *report, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(report->error, sizeof report->error, format, args);
    va_end(args);
    return -1;
}

// A check word the walk found, summed after it: over an image in memory, or over a file in one pass.
struct word_job {
    rom_sum sum; // where its words lie; what they XOR to once summed
    int *rc;     // the bounds result; becomes mismatch when the words do not XOR to expected
    int mismatch;
    uint32_t expected;
    uint32_t *computed; // where the sum is reported, if anywhere
};

struct word_jobs {
    word_job job[2 + 2 * ROM_MAX_PARTITIONS];
    size_t count = 0;
};

void add_job(word_jobs *jobs, int rc, const rom_sum &sum, int *rc_out, int mismatch, uint32_t expected,
             uint32_t *computed)
{
    *rc_out = rc;
    if (rc == 0) jobs->job[jobs->count++] = word_job{sum, rc_out, mismatch, expected, computed};
}

// Turns the sums into verdicts.
void judge(const word_jobs &jobs)
{
    for (size_t i = 0; i < jobs.count; ++i) {
        const word_job &j = jobs.job[i];
        if (j.computed) *j.computed = j.sum.value;
        if (j.sum.value != j.expected) *j.rc = j.mismatch;
    }
}

void inspect_header(const rom_image *img, rompack_report *report, word_jobs *jobs)
{
    const RomHeader &h = report->header;
    const uint32_t size = h.rom_header_size;
    if (size > ROM_HEADER_STD_SIZE || (size >= ROM_HEADER_SCRAMBLE_MIN && h.second_magic != ROM_MAGIC))
        report->second_magic_rc = UPD_ERR_ROM_HEADER_RROM;

    rom_sum sum{};
    int rc = rom_header_words(img, size, &sum);
    add_job(jobs, rc, sum, &report->header_rc, UPD_ERR_ROM_HEADER_CHECKSUM, 0, nullptr);
    rc = rom_data_words(img, size, h.rom_size, &sum);
    report->rom_inside = rc == 0;
    add_job(jobs, rc, sum, &report->rom_rc, UPD_ERR_ROM_CHECKSUM, h.rom_checksum, &report->rom_xor);
}

void inspect_partition(const rom_image *img, uint64_t offset, rompack_partition_report *p, word_jobs *jobs)
{
    p->offset = offset;
    p->magic_rc = p->header.magic_num == PARTITION_MAGIC ? 0 : UPD_ERR_PART_HEADER_RPAT;
    rom_sum sum{};
    int rc = partition_header_words(img, offset, p->header.partition_header_size, &sum);
    add_job(jobs, rc, sum, &p->header_rc, UPD_ERR_PART_HEADER_CHECKSUM, 0, nullptr);
    rc = partition_data_words(img, &p->header, &sum);
    p->data_inside = rc == 0;
    add_job(jobs, rc, sum, &p->data_rc, UPD_ERR_PART_CHECKSUM, p->header.partition_checksum, &p->data_xor);
}

// Reads the records and lists the check words; the sums come after. Returns what rompack_inspect does.
int walk(const rom_image *img, rompack_report *report, word_jobs *jobs)
{
    memset(report, 0, sizeof *report);
    report->image_len = img->len;
    if (img->len < ROM_HEADER_COPY_LEN)
        return stop(report, "too short for a ROM package: %zu bytes, the header alone takes %zu", img->len,
                    ROM_HEADER_COPY_LEN);
    uint32_t magic = 0;
    rom_read_u32(img, 0, &magic);
    if (magic != ROM_MAGIC)
        return stop(report, "not a ROM package: magic 0x%08" PRIx32 ", 0x%08" PRIx32 " (MORR) expected",
                    magic, ROM_MAGIC);
    report->decode_rc = rom_header_load(img, &report->header);
    inspect_header(img, report, jobs);

    const uint32_t count = report->header.partition_num;
    if (count > ROM_MAX_PARTITIONS)
        return stop(report, "partition_num %" PRIu32 " is above %" PRIu32, count, ROM_MAX_PARTITIONS);
    uint64_t offset = partition_first_offset(&report->header);
    for (uint32_t j = 0; j < count; ++j) {
        rompack_partition_report *p = &report->partitions[j];
        if (partition_header_load(img, offset, &p->header) < 0)
            return stop(report,
                        "partition %" PRIu32 ": its header at offset %" PRIu64
                        " passes the end of the %zu-byte file",
                        j, offset, img->len);
        inspect_partition(img, offset, p, jobs);
        report->partitions_read = j + 1;
        offset = partition_next_offset(offset, &p->header);
    }
    return 0;
}

// The XOR of the little-endian words of a piece of len bytes, the last one filled up with zero bytes.
uint32_t piece_xor(const uint8_t *p, size_t len)
{
    uint32_t sum = rom_xor_words(p, len / 4);
    uint32_t tail = 0;
    memcpy(&tail, p + len / 4 * 4, len % 4);
    return sum ^ tail;
}

// XORs the part of each job's words that lies in the piece of the file at offset at into its sum, in
// one pass over the piece: it is cut where a job's words begin or end, each cut is summed once and
// goes into every job that covers it. A cut that starts k bytes into a job's word has each byte k
// places lower in its words than the job's own words have it, which a left rotation by k bytes puts
// right.
void feed_jobs(word_jobs *jobs, uint64_t at, const uint8_t *piece, size_t len)
{
    const uint64_t piece_end = at + len;
    uint64_t cuts[2 * (2 + 2 * ROM_MAX_PARTITIONS) + 2];
    size_t count = 0;
    cuts[count++] = at;
    cuts[count++] = piece_end;
    for (size_t i = 0; i < jobs->count; ++i) {
        const rom_sum &sum = jobs->job[i].sum;
        for (uint64_t edge : {sum.offset, sum.offset + uint64_t(sum.words) * 4})
            if (edge > at && edge < piece_end) cuts[count++] = edge;
    }
    std::sort(cuts, cuts + count);
    for (size_t c = 0; c + 1 < count; ++c) {
        const uint64_t begin = cuts[c], end = cuts[c + 1];
        if (begin == end) continue;
        bool summed = false;
        uint32_t x = 0;
        for (size_t i = 0; i < jobs->count; ++i) {
            rom_sum &sum = jobs->job[i].sum;
            if (begin < sum.offset || end > sum.offset + uint64_t(sum.words) * 4) continue;
            if (!summed) x = piece_xor(piece + (begin - at), static_cast<size_t>(end - begin));
            summed = true;
            sum.value ^= std::rotl(x, static_cast<int>(8 * ((begin - sum.offset) % 4)));
        }
    }
}

constexpr size_t FILE_PIECE = 256 * 1024; // stays in the cache while every check word takes its part

// Sums every job over the file in one pass from the first word any job covers to the last. Returns 0,
// or -1 when a read fails or the file ends early (errno set).
int sum_file(int fd, word_jobs *jobs)
{
    uint64_t begin = UINT64_MAX, end = 0;
    for (size_t i = 0; i < jobs->count; ++i) {
        const rom_sum &sum = jobs->job[i].sum;
        begin = std::min(begin, sum.offset);
        end = std::max(end, sum.offset + uint64_t(sum.words) * 4);
    }
    // Page-aligned: the kernel's copy into a misaligned buffer runs at a fraction of the speed.
    std::unique_ptr<uint8_t, void (*)(void *)> piece(static_cast<uint8_t *>(aligned_alloc(4096, FILE_PIECE)),
                                                     free);
    if (!piece) return -1;
    for (uint64_t at = begin; at < end;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(FILE_PIECE, end - at));
        const ssize_t got = ::pread(fd, piece.get(), want, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got == 0) errno = EIO; // shorter than when it was measured
            return -1;
        }
        feed_jobs(jobs, at, piece.get(), static_cast<size_t>(got));
        at += static_cast<uint64_t>(got);
    }
    return 0;
}

} // namespace

int rompack_inspect(const rom_image *img, rompack_report *report)
{
    word_jobs jobs;
    const int rc = walk(img, report, &jobs);
    for (size_t i = 0; i < jobs.count; ++i) {
        rom_sum &sum = jobs.job[i].sum;
        sum.value = rom_xor_words(img->data + sum.offset, sum.words);
    }
    judge(jobs);
    return rc;
}

int rompack_inspect_fd(int fd, rompack_report *report)
{
    struct stat st {};
    if (::fstat(fd, &st) < 0) return -2;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -2;
    }
    const size_t len = static_cast<size_t>(st.st_size);
    // The walk reads only the records through the mapping, a few pages; the words come by pread.
    void *map = len ? ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
    if (map == MAP_FAILED) return -2;
    const rom_image img{static_cast<const uint8_t *>(map), len};
    word_jobs jobs;
    const int rc = walk(&img, report, &jobs);
    if (map) ::munmap(map, len);
    if (sum_file(fd, &jobs) < 0) return -2;
    judge(jobs);
    return rc;
}

namespace {

int partition_verdict(const rompack_report *report, uint32_t j, char *err, size_t err_len)
{
    const rompack_partition_report &p = report->partitions[j];
    if (p.magic_rc)
        return fail(err, err_len,
                    "partition %" PRIu32 ": magic 0x%08" PRIx32 ", 0x%08" PRIx32 " (TAPR) expected", j,
                    p.header.magic_num, PARTITION_MAGIC);
    if (p.header_rc == UPD_ERR_PART_HEADER_RPAT)
        return fail(err, err_len,
                    "partition %" PRIu32 ": header check word covers bytes past the end of the file", j);
    if (p.header_rc) return fail(err, err_len, "partition %" PRIu32 ": header check word does not hold", j);
    if (!p.data_inside)
        return fail(err, err_len,
                    "partition %" PRIu32 ": data (%" PRIu32 " bytes at offset %" PRIu32
                    ") pass the end of the %zu-byte file",
                    j, p.header.partition_size, p.header.partition_offset, report->image_len);
    if (p.data_rc)
        return fail(err, err_len,
                    "partition %" PRIu32 ": data check word does not hold (computed 0x%08" PRIx32
                    ", stored 0x%08" PRIx32 ")",
                    j, p.data_xor, p.header.partition_checksum);
    return 0;
}

} // namespace

int rompack_verdict(const rompack_report *report, char *err, size_t err_len)
{
    const RomHeader &h = report->header;
    if (report->error[0]) return fail(err, err_len, "%s", report->error);
    if (report->second_magic_rc && h.rom_header_size > ROM_HEADER_STD_SIZE)
        return fail(err, err_len, "rom_header_size %" PRIu32 " is above %" PRIu32, h.rom_header_size,
                    ROM_HEADER_STD_SIZE);
    if (report->second_magic_rc)
        return fail(err, err_len,
                    "second magic at offset 104 is 0x%08" PRIx32 ", 0x%08" PRIx32 " (MORR) expected",
                    h.second_magic, ROM_MAGIC);
    if (report->header_rc == UPD_ERR_ROM_HEADER_RROM)
        return fail(err, err_len, "header check word covers bytes past the end of the file");
    if (report->header_rc) return fail(err, err_len, "header check word does not hold");
    if (!report->rom_inside)
        return fail(err, err_len,
                    "ROM region (%" PRIu32 " bytes at offset %" PRIu64
                    ") passes the end of the %zu-byte file",
                    h.rom_size, partition_first_offset(&h), report->image_len);
    if (report->rom_rc)
        return fail(err, err_len,
                    "ROM check word does not hold (computed 0x%08" PRIx32 ", stored 0x%08" PRIx32 ")",
                    report->rom_xor, h.rom_checksum);
    for (uint32_t j = 0; j < report->partitions_read; ++j)
        if (partition_verdict(report, j, err, err_len) < 0) return -1;
    return 0;
}
