// The package format on hand-made images: decoding, check words, bounds and placement.
#include "libipc/log.h"
#include "upgrader/rom.h"
#include "upgrader_settings.h"

#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

void put32(std::vector<uint8_t> *img, size_t offset, uint32_t value)
{
    memcpy(img->data() + offset, &value, sizeof value);
}

rom_image view(const std::vector<uint8_t> &img)
{
    return rom_image{img.data(), img.size()};
}

// Four copies of one byte as a little-endian word.
uint32_t repeat4(uint8_t b)
{
    return 0x01010101u * b;
}

uint32_t bytes4(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3)
{
    return uint32_t(b0) | uint32_t(b1) << 8 | uint32_t(b2) << 16 | uint32_t(b3) << 24;
}

const uint8_t *const T = HEADER_DECODE_TABLE;

// Sends the process log to a temporary file for the test's lifetime.
class LogCapture {
public:
    LogCapture()
    {
        path_ = temp_file("romlog");
        log_open("upgrader", 7, LOG_TO_FILE, path_.c_str());
    }
    ~LogCapture()
    {
        log_close();
        log_config.level = 0;
        unlink(path_.c_str());
    }
    std::string text() const { return file_text(path_); }

private:
    std::string path_;
};

// A stored standard header whose scrambled region is all zero bytes except the hidden words, which
// are runs of 01, 02 and 03; the clear copies at 20, 36 and 40 are 7, 8 and 9.
RomHeader marked_header(uint32_t size, uint8_t key)
{
    RomHeader h{};
    h.magic_num = ROM_MAGIC;
    h.rom_header_size = size;
    h.partition_num = 7;
    h.rom_size = 8;
    h.rom_checksum = 9;
    h.second_magic = ROM_MAGIC;
    h.hidden_partition_num = repeat4(1);
    h.hidden_rom_size = repeat4(2);
    h.hidden_rom_checksum = repeat4(3);
    h.key = key;
    return h;
}

} // namespace

TEST(RomUnscramble, SubstitutesThenRotatesLeftByKeyModN)
{
    // n = 5: byte i ends up holding the decode of byte (i + k) mod 5.
    struct row {
        uint8_t key;
        uint8_t expect[5];
    };
    const row rows[] = {
        {0, {T[10], T[11], T[12], T[13], T[14]}},   {5, {T[10], T[11], T[12], T[13], T[14]}},
        {6, {T[11], T[12], T[13], T[14], T[10]}},   {7, {T[12], T[13], T[14], T[10], T[11]}},
        {254, {T[14], T[10], T[11], T[12], T[13]}}, // 254 mod 5 = 4
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.key);
        const uint8_t src[5] = {10, 11, 12, 13, 14};
        uint8_t dst[5];
        EXPECT_EQ(rom_header_unscramble(&r.key, dst, sizeof dst, src), 0);
        EXPECT_EQ(memcmp(dst, r.expect, sizeof dst), 0);
    }
}

TEST(RomUnscramble, ReadsTheKeyAfterSubstitutingInPlace)
{
    // The key lies inside the region: its decoded value, not the stored one, sets the rotation.
    uint8_t region[5] = {10, 11, 12, 13, 14};
    const uint8_t *key = &region[3];
    const size_t k = T[13] % 5;
    uint8_t expect[5];
    const uint8_t decoded[5] = {T[10], T[11], T[12], T[13], T[14]};
    for (size_t i = 0; i < 5; ++i)
        expect[i] = decoded[(i + k) % 5];
    rom_header_unscramble(key, region, sizeof region, region);
    EXPECT_EQ(memcmp(region, expect, sizeof region), 0);
}

TEST(RomHeaderDecode, MovesTheHiddenWordsThroughTheRotation)
{
    // Standard header, n = 92. Keys 1 and 93 rotate by one byte: each run moves one byte down and a
    // decoded zero byte (T[0]) fills its top. Keys 0, 92 and 184 leave the runs in place.
    struct row {
        uint8_t key;
        uint32_t part, size, sum, rom_type, process_type;
    };
    const uint8_t z = T[0];
    const row rows[] = {
        {1, bytes4(T[1], T[1], T[1], z), bytes4(T[2], T[2], T[2], T[3]), bytes4(T[3], T[3], T[3], z),
         repeat4(z), bytes4(z, z, z, T[1])},
        {93, bytes4(T[1], T[1], T[1], z), bytes4(T[2], T[2], T[2], T[3]), bytes4(T[3], T[3], T[3], z),
         repeat4(z), bytes4(z, z, z, T[1])},
        {0, repeat4(T[1]), repeat4(T[2]), repeat4(T[3]), repeat4(z), repeat4(z)},
        {92, repeat4(T[1]), repeat4(T[2]), repeat4(T[3]), repeat4(z), repeat4(z)},
        {184, repeat4(T[1]), repeat4(T[2]), repeat4(T[3]), repeat4(z), repeat4(z)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.key);
        RomHeader h = marked_header(128, r.key);
        EXPECT_EQ(rom_header_decode(&h), ROM_HEADER_DECODED);
        EXPECT_EQ(h.hidden_partition_num, r.part);
        EXPECT_EQ(h.hidden_rom_size, r.size);
        EXPECT_EQ(h.hidden_rom_checksum, r.sum);
        EXPECT_EQ(h.rom_type, r.rom_type);
        EXPECT_EQ(h.process_type, r.process_type);
        // The clear copies are what every reader uses; the decode keeps them.
        EXPECT_EQ(h.partition_num, 7u);
        EXPECT_EQ(h.rom_size, 8u);
        EXPECT_EQ(h.rom_checksum, 9u);
        // Outside the region nothing changes.
        EXPECT_EQ(h.magic_num, ROM_MAGIC);
        EXPECT_EQ(h.second_magic, ROM_MAGIC);
        EXPECT_EQ(h.key, r.key);
    }
}

TEST(RomHeaderDecode, DecodesOnlyFrom128AndWithinTheCopy)
{
    struct row {
        uint32_t size;
        int rc;
        bool changed;
    };
    const row rows[] = {{127, ROM_HEADER_CLEAR, false},
                        {128, ROM_HEADER_DECODED, true},
                        {164, ROM_HEADER_DECODED, true}, // n = 128 ends exactly at the copy's end
                        {165, ROM_HEADER_TOO_LARGE, false},
                        {0xFFFFFFFF, ROM_HEADER_TOO_LARGE, false}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.size);
        const RomHeader stored = marked_header(r.size, 1);
        RomHeader h = stored;
        EXPECT_EQ(rom_header_decode(&h), r.rc);
        EXPECT_EQ(memcmp(&h, &stored, sizeof h) != 0, r.changed);
    }
}

TEST(RomHeaderDecode, LogsTheSkippedDecodeBelow128)
{
    LogCapture log;
    RomHeader h = marked_header(127, 0);
    rom_header_decode(&h);
    EXPECT_NE(log.text().find("ignore aes decrypt, invalid rom header size 127.\n"), std::string::npos);
}

TEST(RomHeaderLoad, CopiesTheFirst140BytesAndLeavesTheImageAlone)
{
    std::vector<uint8_t> img(200, 0);
    RomHeader stored = marked_header(128, 5);
    memcpy(img.data(), &stored, sizeof stored);
    const std::vector<uint8_t> before = img;
    RomHeader copy{};
    const rom_image whole = view(img);
    EXPECT_EQ(rom_header_load(&whole, &copy), ROM_HEADER_DECODED);
    EXPECT_EQ(img, before);
    EXPECT_EQ(copy.partition_num, 7u);

    const std::vector<uint8_t> short_img(img.begin(), img.begin() + 139);
    const rom_image cut = view(short_img);
    EXPECT_EQ(rom_header_load(&cut, &copy), -100);
}

TEST(RomXorWords, FoldsAnyCountAtAnyAlignment)
{
    // Word i is 1 << i, so the first c words XOR to (1 << c) - 1.
    std::vector<uint8_t> buf(4 * 32 + 1, 0);
    for (size_t shift = 0; shift < 2; ++shift) {
        for (uint32_t i = 0; i < 32; ++i)
            put32(&buf, shift + 4 * i, 1u << i);
        for (size_t count : {0, 1, 2, 7, 8, 9, 16, 17, 31, 32}) {
            SCOPED_TRACE(testing::Message() << "shift " << shift << " count " << count);
            const uint32_t expect = count == 32 ? 0xFFFFFFFFu : (1u << count) - 1;
            EXPECT_EQ(rom_xor_words(buf.data() + shift, count), expect);
        }
    }
}

TEST(RomHeaderChecksum, CoversWordsFrom8ToFloorOfSizeOver4)
{
    // Words at 132 and 136 are marked; the check word at 8 matches only the first of them. Size 127
    // covers 8..132, so it holds; 128 also covers 136, so it fails.
    std::vector<uint8_t> img(160, 0);
    put32(&img, 132, 0x0000A5A5);
    put32(&img, 136, 0x5A5A0000);
    put32(&img, 140, 0xFFFFFFFF); // past the header: never covered
    put32(&img, 8, 0x0000A5A5);
    const rom_image v = view(img);
    struct row {
        uint32_t size;
        int rc;
        size_t words;
    };
    const row rows[] = {{123, -98, 31}, {124, 0, 32}, {127, 0, 32}, {128, -98, 33}, {131, -98, 33}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.size);
        RomHeader h{};
        h.rom_header_size = r.size;
        EXPECT_EQ(rom_header_checksum_verify(&v, &h), r.rc);
        rom_sum sum{};
        ASSERT_EQ(rom_header_sum(&v, r.size, &sum), 0);
        EXPECT_EQ(sum.offset, 8u);
        EXPECT_EQ(sum.words, r.words);
    }
    put32(&img, 8, 0x5A5AA5A5);
    RomHeader h{};
    h.rom_header_size = 128;
    EXPECT_EQ(rom_header_checksum_verify(&v, &h), 0);
    // The words a size above 128 covers can pass a short image.
    h.rom_header_size = 160;
    EXPECT_EQ(rom_header_checksum_verify(&v, &h), -99);
}

TEST(RomChecksum, CoversFloorOfRomSizeOver4WordsAfterTheHeader)
{
    std::vector<uint8_t> img(150, 0);
    put32(&img, 140, 0x11111111);
    put32(&img, 144, 0x22222222);
    const rom_image v = view(img);
    struct row {
        uint32_t header_size, rom_size, checksum;
        int rc;
    };
    const row rows[] = {
        {128, 6, 0x11111111, 0}, // 6 bytes cover one word
        {128, 8, 0x33333333, 0},
        {128, 3, 0, 0}, // below 4 no word is covered
        {128, 3, 0x11111111, -97},
        {128, 10, 0x33333333, 0}, // ends exactly at the image end
        {128, 11, 0x33333333, -97},
        {124, 14, 0x11111111 ^ 0x22222222, 0}, // starts at 136: words 136, 140, 144
        {0xFFFFFFF8, 4, 0, -97},               // the start wraps to 4 in 32 bits
        {128, 0xFFFFFFFF, 0, -97},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.header_size << " " << r.rom_size);
        RomHeader h{};
        h.rom_header_size = r.header_size;
        h.rom_size = r.rom_size;
        h.rom_checksum = r.checksum;
        EXPECT_EQ(rom_checksum_verify(&v, &h), r.rc);
    }
}

TEST(PartitionPlacement, FollowsEachSizeFieldWithoutWrapping)
{
    RomHeader h{};
    h.rom_header_size = 128;
    EXPECT_EQ(partition_first_offset(&h), 140u);
    h.rom_header_size = 127;
    EXPECT_EQ(partition_first_offset(&h), 139u);
    h.rom_header_size = 0xFFFFFFFF;
    EXPECT_EQ(partition_first_offset(&h), 0x10000000Bull);

    PartitionHeader p{};
    p.partition_header_size = 32;
    EXPECT_EQ(partition_next_offset(140, &p), 184u);
    p.partition_header_size = 40;
    EXPECT_EQ(partition_next_offset(140, &p), 192u);
    p.partition_header_size = 0xFFFFFFFF;
    EXPECT_EQ(partition_next_offset(140, &p), 140u + 12 + 0xFFFFFFFFull);
}

TEST(PartitionHeaderChecksum, CoversTheRecordAsItsSizeFieldSays)
{
    // A record at 140 whose size field is 40: 52 bytes, of which 44 are read; the covered words run
    // from its offset 8 to 48.
    std::vector<uint8_t> img(192, 0);
    put32(&img, 140, PARTITION_MAGIC);
    put32(&img, 144, 40);
    put32(&img, 188, 0x0BADF00D); // record offset 48: covered, though not read
    put32(&img, 148, 0x0BADF00D);
    const rom_image v = view(img);
    PartitionHeader copy{};
    ASSERT_EQ(partition_header_load(&v, 140, &copy), 0);
    EXPECT_EQ(copy.magic_num, PARTITION_MAGIC);
    EXPECT_EQ(partition_header_checksum_verify(&v, 140, &copy), 0);
    put32(&img, 188, 0);
    EXPECT_EQ(partition_header_checksum_verify(&v, 140, &copy), -92);
    // The same record with size 44 covers a word past the 192-byte image.
    copy.partition_header_size = 44;
    EXPECT_EQ(partition_header_checksum_verify(&v, 140, &copy), -93);
    // 44 bytes that pass the end cannot be loaded.
    EXPECT_EQ(partition_header_load(&v, 149, &copy), -93);
    EXPECT_EQ(partition_header_load(&v, 148, &copy), 0);
    EXPECT_EQ(partition_header_load(&v, 0xFFFFFFFFFFFFFFF0ull, &copy), -93);
}

TEST(PartitionChecksum, CoversFloorOfSizeOver4WordsAtTheOffset)
{
    std::vector<uint8_t> img(64, 0);
    put32(&img, 40, 0xCAFEBABE);
    put32(&img, 44, 0x00000001);
    const rom_image v = view(img);
    struct row {
        uint32_t offset, size, checksum;
        int rc;
    };
    const row rows[] = {
        {40, 3, 0, 0}, // no word covered: the stored word must be 0
        {40, 3, 0xCAFEBABE, -91},
        {40, 7, 0xCAFEBABE, 0},
        {40, 8, 0xCAFEBABF, 0},
        {40, 24, 0xCAFEBABF, 0}, // ends exactly at the image end
        {40, 25, 0xCAFEBABF, -91},
        {64, 0, 0, 0},
        {0xFFFFFFFF, 2, 0, -91}, // offset + size wraps in 32 bits
        {8, 0xFFFFFFFC, 0, -91},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.offset << " " << r.size);
        PartitionHeader p{};
        p.partition_offset = r.offset;
        p.partition_size = r.size;
        p.partition_checksum = r.checksum;
        EXPECT_EQ(partition_checksum_verify(&v, &p), r.rc);
    }
}

namespace {

constexpr size_t S = ROM_XOR_INDEX_STRIDE_WORDS;

// An image of len bytes whose every word differs, so a run read one word too far or too short sums
// to something else.
std::vector<uint8_t> patterned(size_t len)
{
    std::vector<uint8_t> img(len);
    uint32_t x = 0x9E3779B9;
    for (size_t i = 0; i + 4 <= len; i += 4) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        put32(&img, i, x);
    }
    return img;
}

struct xor_range {
    const char *what;
    uint64_t offset; // in the image
    size_t words;
    bool indexed; // whether the index answers for it
};

// Each range summed from the index against the plain XOR, and through the partition data word, which
// must give the plain XOR whether the index covers the range or not.
void expect_ranges(const rom_image &v, const rom_xor_index &index, const std::vector<xor_range> &rows)
{
    for (const xor_range &r : rows) {
        SCOPED_TRACE(r.what);
        const uint32_t plain = rom_xor_words(v.data + r.offset, r.words);
        uint32_t value = ~plain;
        EXPECT_EQ(rom_xor_index_range(&index, r.offset, r.words, &value) == 0, r.indexed);
        if (r.indexed) {
            EXPECT_EQ(value, plain);
        }
        PartitionHeader p{};
        p.partition_offset = static_cast<uint32_t>(r.offset);
        p.partition_size = static_cast<uint32_t>(4 * r.words + 3);
        rom_sum sum{};
        ASSERT_EQ(partition_data_sum_indexed(&v, &index, &p, &sum), 0);
        EXPECT_EQ(sum.value, plain);
    }
}

} // namespace

// The region of a 128-byte header: rom_size covers 5 strides and 123 words more (and 3 bytes that
// make no word); 16 bytes lie past it in the image.
TEST(RomXorIndex, SumsAnyRunOfTheRegionAsThePlainXor)
{
    const size_t W = 5 * S + 123;
    const uint64_t R = 140;
    std::vector<uint8_t> img = patterned(R + 4 * W + 3 + 16);
    const rom_image v = view(img);
    rom_xor_index index{};
    rom_sum sum{}, plain{};
    ASSERT_EQ(rom_data_sum_indexed(&v, 128, 4 * W + 3, &index, &sum), 0);
    ASSERT_EQ(rom_data_sum(&v, 128, 4 * W + 3, &plain), 0);
    EXPECT_EQ(sum.value, plain.value);
    EXPECT_EQ(sum.words, W);

    auto at = [&](size_t word) { return R + 4 * word; };
    expect_ranges(v, index,
                  {
                      {"zero words at the start", at(0), 0, true},
                      {"zero words at the end", at(W), 0, true},
                      {"first word", at(0), 1, true},
                      {"last word", at(W - 1), 1, true},
                      {"whole region", at(0), W, true},
                      {"inside one stride", at(S + 100), 500, true},
                      {"one stride from a mark", at(S), S, true},
                      {"from a mark over many", at(S), 3 * S + 7, true},
                      {"to a mark", at(S - 5), S + 5 + S, true},
                      {"to a word before a mark", at(10), 3 * S - 1 - 10, true},
                      {"to a word after a mark", at(10), 3 * S + 1 - 10, true},
                      {"from a word before a mark", at(S - 1), 3 * S + 3, true},
                      {"from the middle of a stride to the middle of another", at(S / 2 + 1), 2 * S, true},
                      {"to the last word, past the last mark", at(2 * S + 3), W - (2 * S + 3), true},
                      {"to near the last word", at(100), W - 5 - 100, true},
                      {"another phase", at(0) + 2, 2 * S, false},
                      {"past the region's end", at(W - 10), 11, false},
                      {"before the region", at(0) - 4, 2 * S, false},
                      {"from past the region", at(W + 1), 2, false},
                  });

    // A region that passes the image end leaves nothing indexed, and every run is summed plainly.
    ASSERT_EQ(rom_data_sum_indexed(&v, 128, static_cast<uint32_t>(img.size()), &index, &sum), -97);
    expect_ranges(v, index,
                  {{"nothing indexed", at(0), W, false}, {"nothing indexed, short", at(5), 7, false}});
}

// A region of more than ROM_XOR_INDEX_MARKS strides: the stride grows so the marks still fit.
TEST(RomXorIndex, GrowsTheStrideOfALargeRegion)
{
    const size_t W = ROM_XOR_INDEX_MARKS * S + 5;
    const uint64_t R = 140;
    std::vector<uint8_t> img = patterned(R + 4 * W + 3);
    const rom_image v = view(img);
    rom_xor_index index{};
    rom_sum sum{};
    ASSERT_EQ(rom_data_sum_indexed(&v, 128, static_cast<uint32_t>(4 * W), &index, &sum), 0);
    EXPECT_EQ(sum.value, rom_xor_words(img.data() + R, W));
    EXPECT_LE(index.marks, ROM_XOR_INDEX_MARKS);

    auto at = [&](size_t word) { return R + 4 * word; };
    expect_ranges(v, index,
                  {
                      {"whole region", at(0), W, true},
                      {"over the last marks", at(W - 5 * S - 3), 5 * S, true},
                      {"to the last word", at(7 * S + 1), W - (7 * S + 1), true},
                      {"between two marks of the grown stride", at(2 * S - 1), 2 * S + 2, true},
                  });
}

TEST(RomVersionText, WritesTheHighestByteFirst)
{
    char buf[32];
    rom_version_text(0x0100003E, buf, sizeof buf);
    EXPECT_STREQ(buf, "1.0.0.62");
    rom_version_text(0xFF05C700, buf, sizeof buf);
    EXPECT_STREQ(buf, "255.5.199.0");
}

TEST(RomLog, HeaderAndPartitionFieldsInOrder)
{
    LogCapture log;
    RomHeader h{};
    uint32_t *words[] = {&h.magic_num,    &h.rom_header_size, &h.rom_header_checksum, &h.rom_type,
                         &h.process_type, &h.partition_num,   &h.device_id,           &h.oem_id,
                         &h.rom_version,  &h.mid_version,     &h.sw_protect,          &h.rom_size,
                         &h.rom_checksum};
    uint32_t value = 0xA0;
    for (uint32_t *w : words)
        *w = value++;
    rom_header_log(&h);
    PartitionHeader p{0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA};
    partition_header_log(&p);

    const char *expect[] = {"\nmagic_num: a0\n",
                            "rom_header_size: a1\n",
                            "rom_header_checksum: a2\n",
                            "rom_type: a3\n",
                            "process_type: a4\n",
                            "partition_num: a5\n",
                            "device_id: a6\n",
                            "oem_id: a7\n",
                            "rom_version: a8\n",
                            "mid_version: a9\n",
                            "sw_protect: aa\n",
                            "rom_size: ab\n",
                            "rom_checksum: ac\n\n",
                            "\nmagic_num: b0\n",
                            "partition_header_size: b1\n",
                            "partition_header_checksum: b2\n",
                            "partition_type: b3\n",
                            "process_type: b4\n",
                            "partition_data_type: b5\n",
                            "partition_id: b6\n",
                            "partition_version: b7\n",
                            "partition_size: b8\n",
                            "partition_checksum: b9\n",
                            "partition_offset: ba\n\n\n"};
    const std::string text = log.text();
    size_t at = 0;
    for (const char *e : expect) {
        SCOPED_TRACE(e);
        const size_t found = text.find(e, at);
        ASSERT_NE(found, std::string::npos);
        at = found + strlen(e);
    }
    EXPECT_NE(text.find("<Debug >"), std::string::npos);
}
