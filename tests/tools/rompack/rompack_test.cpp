// The package builder and the rompack tool: packages built here must decode, with the upgrader's
// format code, to exactly what was asked for, and faults must break only what they name.
#include "tools/rompack/rompack.h"
#include "upgrader/rom.h"
#include "upgrader_settings.h"

#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Makes test data in which neighbouring bytes differ. Because 37 is odd, a run of 256 bytes holds
// every byte value once, so data that is shifted, swapped or cut shows up in a comparison. For
// example, bytes_of(3, 1) is 1, 38, 75.
std::vector<uint8_t> bytes_of(size_t n, uint8_t seed)
{
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(seed + i * 37);
    return out;
}

// A package with every header field distinct and three partitions of different shapes.
rompack_recipe full_recipe(uint8_t key)
{
    rompack_recipe s;
    s.rom_type = 0x11;
    s.process_type = 1;
    s.device_id = 8;
    s.oem_id = 79;
    s.rom_version = 0x0102030A;
    for (uint8_t i = 0; i < 16; ++i)
        s.match_list[i] = static_cast<uint8_t>(0xF0 + i);
    s.mid_version = 0x1234;
    s.sw_protect = 0x5678;
    s.key = key;
    // The three partitions give records at 140, 184 and 236, offsets that later tests use as plain
    // numbers. A record takes its size field plus 12 bytes: the default of 32 gives 44 bytes, and
    // the 40 of b gives 52.
    rompack_partition_recipe a;
    a.partition_id = 2;
    a.partition_version = 0x04030201;
    a.process_type = 5;
    a.partition_data_type = 6;
    a.data = bytes_of(1001, 3);
    rompack_partition_recipe b;
    b.partition_id = 255;
    b.partition_type = PARTITION_TYPE_PARTITION_MAP;
    b.header_size = 40;
    b.data = bytes_of(64, 9);
    rompack_partition_recipe c;
    c.partition_id = 6;
    // Three bytes are less than one 32-bit word, so this partition exercises a data check word
    // that covers nothing.
    c.data = bytes_of(3, 1);
    s.partitions = {a, b, c};
    return s;
}

// Builds a recipe that is expected to succeed. It returns a value, so it can't use ASSERT: a
// refused recipe is recorded as a failure with the builder's message, and the caller still goes on
// with whatever is in img.
std::vector<uint8_t> build(const rompack_recipe &recipe, rompack_layout *layout = nullptr)
{
    std::vector<uint8_t> img;
    char err[192] = "";
    EXPECT_EQ(rompack_build(recipe, &img, layout, err, sizeof err), 0) << err;
    return img;
}

// The result borrows the vector's memory. The vector must outlive it and must not be resized
// meanwhile, but a byte changed in place is seen through the view; the test of the 52-byte record
// relies on that.
rom_image view(const std::vector<uint8_t> &img)
{
    return rom_image{img.data(), img.size()};
}

// Reads four bytes in the machine's byte order. They are copied because the offset need not be
// aligned for a uint32_t. The caller keeps offset + 4 within the image, as nothing here checks it.
uint32_t word_at(const std::vector<uint8_t> &img, size_t offset)
{
    uint32_t w;
    memcpy(&w, img.data() + offset, sizeof w);
    return w;
}

// Compares what the recipe states directly. The ROM size and the check words depend on the
// finished image, so the tests look at those themselves. h must be a header that rom_header_load
// has filled.
void expect_header_fields(const RomHeader &h, const rompack_recipe &s)
{
    EXPECT_EQ(h.magic_num, ROM_MAGIC);
    EXPECT_EQ(h.rom_header_size, s.rom_header_size);
    EXPECT_EQ(h.rom_type, s.rom_type);
    EXPECT_EQ(h.process_type, s.process_type);
    EXPECT_EQ(h.partition_num, s.partitions.size());
    EXPECT_EQ(h.device_id, s.device_id);
    EXPECT_EQ(h.oem_id, s.oem_id);
    EXPECT_EQ(h.rom_version, s.rom_version);
    EXPECT_EQ(memcmp(h.match_list, s.match_list, 16), 0);
    EXPECT_EQ(h.mid_version, s.mid_version);
    EXPECT_EQ(h.sw_protect, s.sw_protect);
    EXPECT_EQ(h.key, s.key);
}

} // namespace

// Going through all 256 values also proves that no two of them encode to the same byte, since one
// table entry could not decode to both.
TEST(RompackBuild, EncodeTableInvertsTheDecodeTable)
{
    for (int d = 0; d < 256; ++d)
        EXPECT_EQ(HEADER_DECODE_TABLE[rompack_encode_byte(static_cast<uint8_t>(d))], d);
}

TEST(RompackBuild, RoundTripGivesEveryFieldBack)
{
    for (uint8_t key : {0, 1, 91, 92, 93, 255}) {
        // The cast makes the trace print the key as a number; a uint8_t would be printed as a
        // character.
        SCOPED_TRACE(static_cast<int>(key));
        const rompack_recipe recipe = full_recipe(key);
        rompack_layout layout{};
        const std::vector<uint8_t> img = build(recipe, &layout);
        const rom_image v = view(img);

        RomHeader h{};
        // The default header size of 128 is what makes the loader decode. The test with a size of
        // 127 gets ROM_HEADER_CLEAR from the same call.
        ASSERT_EQ(rom_header_load(&v, &h), ROM_HEADER_DECODED);
        expect_header_fields(h, recipe);
        EXPECT_EQ(h.second_magic, ROM_MAGIC);
        // The ROM region starts behind the header, at 128 + 12 = 140, and runs to the end of the
        // image, so its size leaves out those 140 bytes.
        EXPECT_EQ(h.rom_size, img.size() - 140);
        // The hidden copies decode to the clear ones.
        EXPECT_EQ(h.hidden_partition_num, h.partition_num);
        EXPECT_EQ(h.hidden_rom_size, h.rom_size);
        EXPECT_EQ(h.hidden_rom_checksum, h.rom_checksum);
        EXPECT_EQ(rom_header_checksum_verify(&v, &h), 0);
        EXPECT_EQ(rom_checksum_verify(&v, &h), 0);

        // Walks the records the way a reader of the package has to: the first offset comes from
        // the header, and each later one from the record before it.
        uint64_t offset = partition_first_offset(&h);
        for (size_t j = 0; j < recipe.partitions.size(); ++j) {
            SCOPED_TRACE(j);
            const rompack_partition_recipe &want = recipe.partitions[j];
            PartitionHeader p{};
            // Stops the test when the walk and the builder's layout disagree, because every check
            // below would then look at the wrong bytes.
            ASSERT_EQ(offset, layout.record_offset[j]);
            ASSERT_EQ(partition_header_load(&v, offset, &p), 0);
            EXPECT_EQ(p.magic_num, PARTITION_MAGIC);
            EXPECT_EQ(p.partition_header_size, want.header_size);
            EXPECT_EQ(p.partition_type, want.partition_type);
            EXPECT_EQ(p.process_type, want.process_type);
            EXPECT_EQ(p.partition_data_type, want.partition_data_type);
            EXPECT_EQ(p.partition_id, want.partition_id);
            EXPECT_EQ(p.partition_version, want.partition_version);
            EXPECT_EQ(p.partition_size, want.data.size());
            // Has to come before the memcmp, which would otherwise read past the image if the
            // stored offset were wrong. The offset counts from the start of the package, not from
            // the record.
            ASSERT_LE(p.partition_offset + want.data.size(), img.size());
            EXPECT_EQ(memcmp(img.data() + p.partition_offset, want.data.data(), want.data.size()), 0);
            EXPECT_EQ(partition_header_checksum_verify(&v, offset, &p), 0);
            EXPECT_EQ(partition_checksum_verify(&v, &p), 0);
            // Needs the loaded record, because the step depends on its size field: 140 + 32 + 12 =
            // 184, then 184 + 40 + 12 = 236.
            offset = partition_next_offset(offset, &p);
        }
    }
}

TEST(RompackBuild, ScramblesTheStandardHeaderRegionOnly)
{
    const rompack_recipe recipe = full_recipe(93);
    const std::vector<uint8_t> img = build(recipe);
    // Clear fields keep their place; the region 12..103 does not hold the plain values.
    EXPECT_EQ(word_at(img, 0), ROM_MAGIC);
    EXPECT_EQ(word_at(img, 4), 128u);
    // Offset 20 lies inside the scrambled region, yet it reads as the plain partition count. The
    // scrambled form of that count is in a separate hidden field, which the round trip compares
    // with this one.
    EXPECT_EQ(word_at(img, 20), 3u);
    EXPECT_EQ(word_at(img, 104), ROM_MAGIC);
    EXPECT_EQ(img[124], 93);
    // Offsets 24 and 28 are where the two ids stand when a header is stored in the clear, so
    // finding the plain values here would mean that the region was not scrambled.
    EXPECT_NE(word_at(img, 24), recipe.device_id);
    EXPECT_NE(word_at(img, 28), recipe.oem_id);
}

TEST(RompackBuild, HeaderCheckWordIsOverTheScrambledBytes)
{
    const std::vector<uint8_t> img = build(full_recipe(7));
    const rom_image v = view(img);
    RomHeader decoded{};
    ASSERT_EQ(rom_header_load(&v, &decoded), ROM_HEADER_DECODED);
    // The check runs over bytes 8 to 139, which are 33 words including the check word itself, and
    // holds when they XOR to 0. It takes the stored bytes from the image, so a builder has to
    // scramble first and compute the word afterwards.
    EXPECT_EQ(rom_header_checksum_verify(&v, &decoded), 0);
    // The same words of the decoded copy do not XOR to 0.
    EXPECT_NE(rom_xor_words(reinterpret_cast<const uint8_t *>(&decoded) + 8, 33), 0u);
}

TEST(RompackBuild, HeaderSize127IsStoredInTheClear)
{
    rompack_recipe recipe = full_recipe(93);
    // One below 128, the size from which headers are scrambled and the second magic is required.
    recipe.rom_header_size = 127;
    recipe.second_magic = 0; // not required below 128
    rompack_layout layout{};
    const std::vector<uint8_t> img = build(recipe, &layout);
    const rom_image v = view(img);
    EXPECT_EQ(word_at(img, 24), recipe.device_id);
    // The records follow the size field plus 12 bytes here too: 127 + 12 = 139, so from here on
    // they are not aligned to words.
    EXPECT_EQ(layout.record_offset[0], 139u);
    RomHeader h{};
    ASSERT_EQ(rom_header_load(&v, &h), ROM_HEADER_CLEAR);
    EXPECT_EQ(h.device_id, recipe.device_id);
    EXPECT_EQ(h.rom_version, recipe.rom_version);
    EXPECT_EQ(rom_header_checksum_verify(&v, &h), 0);
    EXPECT_EQ(rom_checksum_verify(&v, &h), 0);
    rompack_report report{};
    ASSERT_EQ(rompack_inspect(&v, &report), 0);
    char err[256];
    // A zero second magic would fail the verdict at size 128; passing here shows that the
    // inspector drops that demand for a clear header.
    EXPECT_EQ(rompack_verdict(&report, err, sizeof err), 0) << err;
}

TEST(RompackBuild, RomSize6CoversOneWord)
{
    rompack_recipe recipe = full_recipe(0);
    // The check word covers whole words only: 6 / 4 gives one word, and the two bytes left over
    // count for nothing. A region of one word has that word as its XOR.
    recipe.rom_size = 6;
    const std::vector<uint8_t> img = build(recipe);
    const rom_image v = view(img);
    RomHeader h{};
    ASSERT_EQ(rom_header_load(&v, &h), ROM_HEADER_DECODED);
    EXPECT_EQ(h.rom_size, 6u);
    // The one covered word is the first record's magic, "TAPR".
    EXPECT_EQ(h.rom_checksum, 0x52504154u);
    EXPECT_EQ(rom_checksum_verify(&v, &h), 0);
}

TEST(RompackBuild, PartitionSize3CoversNoWord)
{
    const std::vector<uint8_t> img = build(full_recipe(0));
    const rom_image v = view(img);
    PartitionHeader p{};
    // The offset is that of the third record: a header of 140 bytes, then records of 44 and 52.
    ASSERT_EQ(partition_header_load(&v, 140 + 44 + 52, &p), 0);
    EXPECT_EQ(p.partition_size, 3u);
    // 3 / 4 gives no words, and the XOR of nothing is 0. The check must still pass rather than
    // treat an empty range as an error.
    EXPECT_EQ(p.partition_checksum, 0u);
    EXPECT_EQ(partition_checksum_verify(&v, &p), 0);
}

TEST(RompackBuild, SizeField40MovesTheNextRecord52BytesOn)
{
    rompack_layout layout{};
    std::vector<uint8_t> img = build(full_recipe(0), &layout);
    EXPECT_EQ(layout.record_offset[0], 140u);
    EXPECT_EQ(layout.record_offset[1], 184u);
    EXPECT_EQ(layout.record_offset[2], 236u);
    EXPECT_EQ(word_at(img, 236), PARTITION_MAGIC);
    // Bytes 44 to 51 of the 52-byte record are not read but are covered by its check word.
    const rom_image v = view(img);
    PartitionHeader p{};
    ASSERT_EQ(partition_header_load(&v, 184, &p), 0);
    EXPECT_EQ(partition_header_checksum_verify(&v, 184, &p), 0);
    // Flips one bit at byte 48 of the record, inside the part that no field is loaded from. p is
    // not loaded again: its fields are unchanged, and the check reads the altered byte through v,
    // which still points at img.
    img[184 + 48] ^= 0x40;
    EXPECT_EQ(partition_header_checksum_verify(&v, 184, &p), -92);
}

TEST(RompackBuild, EachFaultBreaksOnlyWhatItNames)
{
    // One fault and the result expected from each check. The six numbers are filled in by
    // position, in the order in which they are declared. 0 means that the check holds, and each
    // kind of check has its own negative code.
    struct row {
        const char *name;
        void (*apply)(rompack_recipe *);
        int header, second_magic, rom, part_magic, part_header, part_data; // for partition 1
    };
    // The zeros matter as much as the codes. A broken record or data word leaves the ROM check at
    // 0, so the builder must compute the ROM word after it has written the faulty parts. In the
    // same way the header check word must cover the replaced second magic.
    const row rows[] = {
        {"none", [](rompack_recipe *) {}, 0, 0, 0, 0, 0, 0},
        {"header check word", [](rompack_recipe *s) { s->break_header_checksum = true; }, -98, 0, 0, 0, 0, 0},
        {"rom check word", [](rompack_recipe *s) { s->break_rom_checksum = true; }, 0, 0, -97, 0, 0, 0},
        {"second magic", [](rompack_recipe *s) { s->second_magic = 0x12345678; }, 0, -99, 0, 0, 0, 0},
        {"rom_size past the end", [](rompack_recipe *s) { s->rom_size = 1u << 20; }, 0, 0, -97, 0, 0, 0},
        {"record magic", [](rompack_recipe *s) { s->partitions[1].magic_num = 0; }, 0, 0, 0, -93, 0, 0},
        {"record check word", [](rompack_recipe *s) { s->partitions[1].break_header_checksum = true; }, 0, 0,
         0, 0, -92, 0},
        {"data check word", [](rompack_recipe *s) { s->partitions[1].break_checksum = true; }, 0, 0, 0, 0, 0,
         -91},
        {"data past the end", [](rompack_recipe *s) { s->partitions[1].partition_offset = 0xFFFFFFF0; }, 0, 0,
         0, 0, 0, -91},
        {"size past the end", [](rompack_recipe *s) { s->partitions[1].partition_size = 1u << 20; }, 0, 0, 0,
         0, 0, -91},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        rompack_recipe recipe = full_recipe(93);
        r.apply(&recipe);
        const std::vector<uint8_t> img = build(recipe);
        const rom_image v = view(img);
        rompack_report report{};
        // Broken check words, and even a wrong record magic, do not make the inspection itself
        // fail: it returns 0 and records each result. It returns -1 only for a package that it
        // can't walk.
        ASSERT_EQ(rompack_inspect(&v, &report), 0) << report.error;
        EXPECT_EQ(report.header_rc, r.header);
        EXPECT_EQ(report.second_magic_rc, r.second_magic);
        EXPECT_EQ(report.rom_rc, r.rom);
        // Stops here if records are missing, since the lines below index entries 1 and 2 of the
        // report.
        ASSERT_EQ(report.partitions_read, 3u);
        EXPECT_EQ(report.partitions[1].magic_rc, r.part_magic);
        EXPECT_EQ(report.partitions[1].header_rc, r.part_header);
        EXPECT_EQ(report.partitions[1].data_rc, r.part_data);
        // The neighbours of the faulty record must stay good. This also shows that a wrong size or
        // offset of the data does not shift the walk, which goes by the record's size field alone.
        for (uint32_t j : {0u, 2u}) {
            EXPECT_EQ(report.partitions[j].header_rc, 0);
            EXPECT_EQ(report.partitions[j].data_rc, 0);
        }
        // True for the first row alone. The verdict must be 0 there and a failure in all the
        // others, so a single bad code anywhere has to be enough to refuse the package.
        const bool clean =
            !r.header && !r.second_magic && !r.rom && !r.part_magic && !r.part_header && !r.part_data;
        char err[256];
        EXPECT_EQ(rompack_verdict(&report, err, sizeof err) == 0, clean);
    }
}

TEST(RompackBuild, RefusesRecipesItCannotLayOut)
{
    struct row {
        uint32_t header_size, record_size;
    };
    // Each row has one size out of range: the first two the header's, the third that of the first
    // record. The other size is one that builds normally, so the refusal can only come from the
    // bad one.
    const row rows[] = {{31, 32}, {70000, 32}, {128, 70000}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.header_size);
        rompack_recipe recipe = full_recipe(0);
        recipe.rom_header_size = r.header_size;
        recipe.partitions[0].header_size = r.record_size;
        std::vector<uint8_t> img;
        // Starts empty, so that text found in it after the call must have come from the builder.
        char err[192] = "";
        EXPECT_EQ(rompack_build(recipe, &img, nullptr, err, sizeof err), -1);
        EXPECT_NE(err[0], '\0');
    }
}

TEST(RompackInspect, StopsAtTheFirstThingItCannotRead)
{
    const std::vector<uint8_t> good = build(full_recipe(93));
    // A way to spoil a good package. len is the length to cut it to, and patch_offset is where
    // patch is written, or -1 for no patch. A len of 0 means an empty file without a patch, and
    // the whole package with one.
    struct row {
        const char *name;
        size_t len;
        int patch_offset;
        uint32_t patch;
        const char *reason;
    };
    // The lengths are each one byte short of what is needed: 139 of the 140 header bytes, and 43
    // of the 44 bytes of the record at 236. The count of 17 is one above the 16 partitions that
    // are allowed.
    const row rows[] = {
        {"empty", 0, -1, 0, "too short"},
        {"shorter than the header copy", 139, -1, 0, "too short"},
        {"not a package", 0, 0, 0x464C457F, "not a ROM package"},
        {"too many partitions", 0, 20, 17, "above 16"},
        {"record past the end", 236 + 43, -1, 0, "passes the end"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> img = good;
        // Without the second condition the "empty" row, whose len is 0, would leave the package
        // whole. The patched rows have len 0 too and must keep their full length.
        if (r.len || r.patch_offset < 0) img.resize(r.len);
        if (r.patch_offset >= 0) memcpy(img.data() + r.patch_offset, &r.patch, sizeof r.patch);
        const rom_image v = view(img);
        rompack_report report{};
        EXPECT_EQ(rompack_inspect(&v, &report), -1);
        EXPECT_NE(strstr(report.error, r.reason), nullptr) << report.error;
        char err[256];
        // The verdict on a report whose inspection failed must also be a failure, so a caller who
        // looks only at the verdict does not accept an unreadable package.
        EXPECT_EQ(rompack_verdict(&report, err, sizeof err), -1);
    }
}

// Everything the inspector reports, as text, so two reports can be compared whole.
static std::string report_text(const rompack_report &r)
{
    // A field added to the report has to be printed here as well, or a difference in it between
    // the two inspectors goes unnoticed.
    char line[512];
    snprintf(line, sizeof line, "len %zu decode %d header %d second %d rom %d/%d/%08x parts %u error '%s'\n",
             r.image_len, r.decode_rc, r.header_rc, r.second_magic_rc, r.rom_rc, r.rom_inside, r.rom_xor,
             r.partitions_read, r.error);
    std::string out = line;
    // Entries from partitions_read on were not filled by the inspector, so they are left out. The
    // count is printed above, so reports of different length still differ.
    for (uint32_t j = 0; j < r.partitions_read; ++j) {
        const rompack_partition_report &p = r.partitions[j];
        snprintf(line, sizeof line, "  at %llu magic %d header %d data %d/%d/%08x\n",
                 static_cast<unsigned long long>(p.offset), p.magic_rc, p.header_rc, p.data_rc, p.data_inside,
                 p.data_xor);
        out += line;
    }
    return out;
}

// The file inspector reads the package in pieces of 256 KiB and sums each check word piece by
// piece; it must report exactly what the inspector of a whole image does, with the check words at
// every alignment, across pieces, broken, past the end, and for packages it cannot walk.
TEST(RompackInspect, AFileReadInPiecesReportsWhatTheWholeImageDoes)
{
    struct row {
        const char *name;
        void (*apply)(rompack_recipe *);
    };
    // The rows need not be good packages, since the two inspectors only have to agree. A header of
    // 130 puts the first record at 142, two bytes into a word. A header of 131 with records of 33
    // and 35 puts them at 143, 188 and 235.
    const row rows[] = {
        {"small", [](rompack_recipe *) {}},
        {"header of 130: words start two bytes into a word",
         [](rompack_recipe *s) { s->rom_header_size = 130; }},
        {"header of 131, records of 33 and 35",
         [](rompack_recipe *s) {
             s->rom_header_size = 131;
             s->partitions[0].header_size = 33;
             s->partitions[1].header_size = 35;
         }},
        {"large data across pieces",
         [](rompack_recipe *s) {
             s->rom_header_size = 129;
             // A piece is 262144 bytes, so these data reach into a third piece. The next
             // partition's 262147 bytes are one piece and three bytes, which leaves a tail shorter
             // than a word.
             s->partitions[0].data = bytes_of(700001, 5);
             s->partitions[1].data = bytes_of(262147, 7);
         }},
        {"data moved one byte on",
         [](rompack_recipe *s) {
             s->partitions[0].data = bytes_of(300000, 5);
             // 141 + 180 = 321, one byte past a multiple of four, so the words of this partition's
             // check lie across the aligned ones.
             s->partitions[0].partition_offset = 141 + 3 * 60;
         }},
        {"broken words",
         [](rompack_recipe *s) {
             s->break_rom_checksum = true;
             s->break_header_checksum = true;
             s->partitions[2].break_checksum = true;
             s->partitions[1].break_header_checksum = true;
         }},
        {"data past the end", [](rompack_recipe *s) { s->partitions[1].partition_size = 1u << 20; }},
        {"rom_size past the end", [](rompack_recipe *s) { s->rom_size = 1u << 24; }},
        {"too many partitions", [](rompack_recipe *s) { s->partition_num = 17; }},
    };
    const std::string path = temp_file("rompack-inspect");
    ASSERT_FALSE(path.empty());
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        rompack_recipe recipe = full_recipe(93);
        r.apply(&recipe);
        const std::vector<uint8_t> img = build(recipe);
        // 100 bytes are fewer than the 140 of the header, so this length tests the refusal of a
        // short file for every recipe.
        for (size_t len : {img.size(), size_t(100)}) { // whole, and too short to be a package
            ASSERT_TRUE(file_put(path, std::string(img.begin(), img.begin() + std::min(len, img.size()))));
            const rom_image v{img.data(), std::min(len, img.size())};
            rompack_report whole{}, pieces{};
            const int rc = rompack_inspect(&v, &whole);
            // Opened anew for each length, so the inspector starts at the beginning of the file
            // that was just written.
            int fd = open(path.c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            // The expected result is whatever the whole image gave, 0 or -1, so the rows need no
            // column for it.
            EXPECT_EQ(rompack_inspect_fd(fd, &pieces), rc);
            close(fd);
            EXPECT_EQ(report_text(pieces), report_text(whole));
        }
    }
    unlink(path.c_str());
}

TEST(RompackParse, NumbersAndVersions)
{
    uint32_t v = 0;
    EXPECT_EQ(rompack_parse_version("1.0.0.62", &v), 0);
    // The last part, 62, is 0x3E in the lowest byte, and the first part is in the highest.
    EXPECT_EQ(v, 0x0100003Eu);
    EXPECT_EQ(rompack_parse_version("0x01020304", &v), 0);
    EXPECT_EQ(v, 0x01020304u);
    // Four parts are required, each from 0 to 255, with no empty part and nothing behind the last
    // digit.
    for (const char *bad : {"1.2.3", "1.2.3.4.5", "1.2.3.256", "1..3.4", "a.b.c.d", "1.2.3.4x", ""})
        EXPECT_EQ(rompack_parse_version(bad, &v), -1) << bad;
    // The limit itself is accepted and one more is refused. The same holds for UINT32_MAX below,
    // where 0x100000000 is one too many and must not wrap to 0.
    EXPECT_EQ(rompack_parse_number("255", 255, &v), 0);
    EXPECT_EQ(rompack_parse_number("256", 255, &v), -1);
    EXPECT_EQ(rompack_parse_number("0xFFFFFFFF", UINT32_MAX, &v), 0);
    EXPECT_EQ(rompack_parse_number("0x100000000", UINT32_MAX, &v), -1);
    // The C library's strtoul would accept a minus sign and turn this into a huge number, so the
    // parser must refuse it itself. The blank at the end in the next line is refused because the
    // whole text has to be a number.
    EXPECT_EQ(rompack_parse_number("-1", UINT32_MAX, &v), -1);
    EXPECT_EQ(rompack_parse_number("12 ", UINT32_MAX, &v), -1);
}

// The tool itself, run as a separate process on files in a temporary folder.
class RompackCli : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes before the skip because gtest calls TearDown for a skipped test as well, and
        // TearDown expects a folder that it can remove.
        dir_ = temp_dir("rompack");
        ASSERT_FALSE(dir_.empty());
        // The armhf run under qemu-arm cannot start the tool it built (an ARM program).
        if (getenv("UPGRADER_NO_BUILT_PROGRAMS")) GTEST_SKIP() << "cannot start the programs of this build";
    }
    void TearDown() override
    {
        EXPECT_TRUE(remove_tree(dir_));
    }
    // An empty name gives the folder itself with a slash behind it, which one test uses as a
    // package that can't be read.
    std::string path(const char *name) const { return dir_ + "/" + name; }
    void write(const char *name, const std::vector<uint8_t> &data) const
    {
        FILE *f = fopen(path(name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // An empty vector may have a null data pointer, so fwrite is left out; the fopen has
        // already made the empty file. A failed ASSERT above leaves only this method, and the test
        // goes on.
        if (!data.empty()) fwrite(data.data(), 1, data.size(), f);
        fclose(f);
    }
    std::vector<uint8_t> read(const char *name) const
    {
        std::vector<uint8_t> out;
        FILE *f = fopen(path(name).c_str(), "rb");
        // A file that can't be opened gives an empty result, the same as an empty file, so tests
        // check the exit status of the tool first.
        if (!f) return out;
        int c;
        while ((c = fgetc(f)) != EOF)
            out.push_back(static_cast<uint8_t>(c));
        fclose(f);
        return out;
    }
    // Runs rompack with args; returns the exit status, or 128 + signal. Output lands in out_ and err_.
    int run(const std::vector<std::string> &args)
    {
        const std::string tool = UPGRADER_BINARY_DIR "/tools/rompack/rompack";
        const std::string out = path("stdout"), err = path("stderr");
        // The child sends its output to two files, so the parent can simply wait and read them
        // afterwards; with pipes it would have to empty them while the tool runs. Both files are
        // truncated each time and hold the output of one run.
        pid_t pid = fork();
        if (pid == 0) {
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(o, 1);
            dup2(e, 2);
            // execv wants pointers that are not const and a null pointer at the end. They point
            // into tool and args, which stay alive until the program is replaced.
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(tool.c_str()));
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(tool.c_str(), argv.data());
            // Reached only when execv fails. _exit ends the child at once: a normal return would
            // carry on running the tests in a second process. A status of 127 therefore means that
            // the tool did not start.
            _exit(127);
        }
        int status = 0;
        // The files are complete only once the tool has ended, so they are read after this.
        waitpid(pid, &status, 0);
        const std::vector<uint8_t> o = read("stdout"), e = read("stderr");
        // Replaces the text of the run before. A test has to check out_ and err_, or copy what it
        // needs, before it calls run again.
        out_.assign(o.begin(), o.end());
        err_.assign(e.begin(), e.end());
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string dir_, out_, err_;
};

TEST_F(RompackCli, BuildSetsEveryFieldFromTheCommandLine)
{
    write("a.bin", bytes_of(1001, 3));
    write("b.bin", bytes_of(64, 9));
    ASSERT_EQ(run({"build",
                   "-o",
                   path("p.pkg"),
                   "--rom-type",
                   "0x11",
                   "--process-type",
                   "1",
                   "--device-id",
                   "8",
                   "--oem-id",
                   "79",
                   "--rom-version",
                   "1.2.3.10",
                   "--match-list",
                   "0xf0,0xf1,0xf2,0xf3,0xf4,0xf5,0xf6,0xf7,0xf8,0xf9,0xfa,0xfb,0xfc,0xfd,0xfe,0xff",
                   "--mid-version",
                   "0x1234",
                   "--sw-protect",
                   "0x5678",
                   "--key",
                   "93",
                   "--partition",
                   "id=2,version=4.3.2.1,process-type=5,data-type=6,file=" + path("a.bin"),
                   "--partition",
                   "id=255,type=2,header-size=40,file=" + path("b.bin")}),
              0)
        << err_;
    const std::vector<uint8_t> img = read("p.pkg");
    // The library builds the same recipe byte for byte.
    rompack_recipe recipe = full_recipe(93);
    // The command line gave two partitions, so the recipe's third one goes before the comparison.
    recipe.partitions.pop_back();
    EXPECT_EQ(img, build(recipe));
    const rom_image v = view(img);
    RomHeader h{};
    ASSERT_EQ(rom_header_load(&v, &h), ROM_HEADER_DECODED);
    expect_header_fields(h, recipe);

    EXPECT_EQ(run({"verify", path("p.pkg")}), 0) << err_;
    EXPECT_EQ(run({"info", path("p.pkg")}), 0) << err_;
    for (const char *shown : {"1.2.3.10", "f0 f1 f2", "good", "0x00000008"})
        EXPECT_NE(out_.find(shown), std::string::npos) << shown;
    // out_ comes from the info run here, and no check of a package without faults may be shown as
    // bad.
    EXPECT_EQ(out_.find("bad"), std::string::npos);
}

TEST_F(RompackCli, InfoShowsEachBrokenCheckWord)
{
    write("a.bin", bytes_of(100, 1));
    ASSERT_EQ(run({"build", "-o", path("p.pkg"), "--break-rom-checksum", "--partition",
                   "id=1,break=data,file=" + path("a.bin")}),
              0)
        << err_;
    // info only shows what it finds, so it succeeds on a package with broken check words; verify
    // fails on the same file.
    EXPECT_EQ(run({"info", path("p.pkg")}), 0) << err_;
    // header good, rom bad; the partition's record good, its data bad.
    const size_t rom = out_.find("  rom ");
    ASSERT_NE(rom, std::string::npos);
    // The search starts at the ROM line, so a "bad" above it, in the header's part, would not
    // count.
    EXPECT_NE(out_.find("bad", rom), std::string::npos);
    EXPECT_NE(out_.find("good     bad"), std::string::npos) << out_;
    EXPECT_EQ(run({"verify", path("p.pkg")}), 1);
    // The data check word is broken too, but the complaint must name the ROM one.
    EXPECT_NE(err_.find("ROM check word does not hold"), std::string::npos) << err_;
}

TEST_F(RompackCli, BadInputGetsOneLineAndAFailingExit)
{
    write("a.bin", bytes_of(100, 1));
    ASSERT_EQ(run({"build", "-o", path("good.pkg"), "--partition", "id=1,file=" + path("a.bin")}), 0) << err_;
    // The tool builds a package whose data offset points past the end without complaint, since it
    // has to be able to make faulty packages. Refusing it is left to verify.
    ASSERT_EQ(run({"build", "-o", path("offset.pkg"), "--partition",
                   "id=1,offset=0xFFFFFFF0,file=" + path("a.bin")}),
              0);
    const std::vector<uint8_t> good = read("good.pkg");
    write("empty.pkg", {});
    // 300 bytes are more than a header needs, so the refusal has to come from the magic and not
    // from the length.
    write("text.pkg", std::vector<uint8_t>(300, 'x'));
    // 150 bytes hold the whole header but only 10 of the first record's 44 bytes. The next file
    // lacks just its last byte, so its records can still be read.
    write("cut.pkg", std::vector<uint8_t>(good.begin(), good.begin() + 150));
    write("cut_data.pkg", std::vector<uint8_t>(good.begin(), good.end() - 1));
    struct row {
        const char *file;
        bool info_fails;
        const char *reason;
    };
    // info fails only where the package can't be walked. Where just the data lie outside the file,
    // it shows that and succeeds. The empty reason of the last row matches any text, so that row
    // checks only the status and the form of the message.
    const row rows[] = {
        {"missing.pkg", true, "No such file"},     {"empty.pkg", true, "too short"},
        {"text.pkg", true, "not a ROM package"},   {"cut.pkg", true, "passes the end"},
        {"cut_data.pkg", false, "passes the end"},                 // info shows it; verify refuses it
        {"offset.pkg", false, "pass the end"},     {"", true, ""}, // the folder itself
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.file);
        const std::string file = path(r.file);
        EXPECT_EQ(run({"verify", file}), 1);
        // One newline means one line of complaint. err_ must be checked before the info run below,
        // which replaces it.
        EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
        EXPECT_EQ(err_.rfind("rompack: ", 0), 0u) << err_;
        EXPECT_NE(err_.find(r.reason), std::string::npos) << err_;
        EXPECT_EQ(run({"info", file}), r.info_fails ? 1 : 0) << err_;
    }
}

TEST_F(RompackCli, RefusesBadBuildArguments)
{
    // Each call has one thing wrong, such as a key of 256, a version of three parts, an unknown
    // partition setting, a missing data file or 17 values for a match list of 16.
    const std::vector<std::vector<std::string>> calls = {
        {"build"},
        {"build", "-o", path("p.pkg"), "--key", "256"},
        {"build", "-o", path("p.pkg"), "--rom-version", "1.2.3"},
        {"build", "-o", path("p.pkg"), "--partition", "id=1,colour=3"},
        {"build", "-o", path("p.pkg"), "--partition", "file=" + path("none.bin")},
        {"build", "-o", path("p.pkg"), "--no-such-option"},
        {"build", "-o", path("p.pkg"), "--match-list", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17"},
        {"frobnicate"},
    };
    for (const auto &args : calls) {
        SCOPED_TRACE(args.back());
        EXPECT_NE(run(args), 0);
        EXPECT_LT(run(args), 128); // an exit, never a signal
        EXPECT_FALSE(err_.empty());
    }
}

TEST_F(RompackCli, FaultOptionsBreakWhatTheyName)
{
    write("a.bin", bytes_of(100, 1));
    struct row {
        std::vector<std::string> options;
        const char *reason;
    };
    // The second --partition in some rows follows the one in args, so it becomes partition 1,
    // counted from 0. 0xFFFF is shown as 65535 bytes, more than this small package holds behind
    // offset 140.
    const row rows[] = {
        {{"--magic", "0"}, "not a ROM package"},
        {{"--second-magic", "0x0"}, "second magic at offset 104"},
        {{"--partition-num", "17"}, "partition_num 17 is above 16"},
        {{"--rom-size", "0xFFFF"}, "ROM region (65535 bytes at offset 140)"},
        {{"--break-header-checksum"}, "header check word does not hold"},
        {{"--partition", "id=3,magic=7"}, "partition 1: magic 0x00000007"},
        {{"--partition", "id=3,break=header"}, "partition 1: header check word does not hold"},
        {{"--header-size", "129"}, "rom_header_size 129 is above 128"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.reason);
        std::vector<std::string> args = {"build", "-o", path("p.pkg"), "--partition",
                                         "id=1,file=" + path("a.bin")};
        args.insert(args.end(), r.options.begin(), r.options.end());
        // The build must succeed even with a fault in it; the options exist to make packages that
        // verify then refuses.
        ASSERT_EQ(run(args), 0) << err_;
        EXPECT_EQ(run({"verify", path("p.pkg")}), 1);
        EXPECT_NE(err_.find(r.reason), std::string::npos) << err_;
    }
}

// ---- signatures ----

// The key id keygen reports on its second line ("rompack: key id XXXXXXXXXXXXXXXX; ...").
std::string reported_key_id(const std::string &err)
{
    const std::string tag = "key id ";
    const size_t at = err.find(tag);
    // The id is the 16 characters behind the tag. Without the tag the result is empty, which keeps
    // substr from being called with a position made from npos.
    return at == std::string::npos ? "" : err.substr(at + tag.size(), 16);
}

TEST_F(RompackCli, KeygenMakesAPrivateKeyFileOnceAndPrintsItsPublicKey)
{
    const mode_t old_mask = umask(0); // the file is 0600 whatever the caller's umask lets through
    const int rc = run({"keygen", "-o", path("k.key")});
    // Put back before the ASSERT below, which leaves the test on failure and would otherwise keep
    // the umask at 0 for every later test in this process.
    umask(old_mask);
    ASSERT_EQ(rc, 0) << err_;
    const std::string pubkey = out_.substr(0, out_.find('\n'));
    // The public key must be the whole of standard output, so that a script can take it as it is;
    // the key id goes to standard error.
    EXPECT_EQ(out_, pubkey + "\n");
    EXPECT_EQ(pubkey.size(), 64u);
    EXPECT_EQ(pubkey.find_first_not_of("0123456789abcdef"), std::string::npos) << pubkey;
    struct stat st {};
    ASSERT_EQ(stat(path("k.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::vector<uint8_t> key = read("k.key");
    // The 64 characters before the final newline of the key file: the range starts 65 bytes from
    // the end and leaves out the last byte.
    const std::string secret(key.begin() + key.size() - 65, key.end() - 1);

    // An existing file is someone's key: never replaced.
    EXPECT_EQ(run({"keygen", "-o", path("k.key")}), 1);
    EXPECT_NE(err_.find("File exists"), std::string::npos) << err_;
    // The refusal must also leave the file as it was; a tool that truncated it before noticing
    // would lose the key.
    EXPECT_EQ(read("k.key"), key);

    // The printed key is the one the file signs with, and the secret shows nowhere.
    write("a.bin", bytes_of(100, 1));
    ASSERT_EQ(run({"build", "-o", path("p.pkg"), "--partition", "id=1,file=" + path("a.bin")}), 0) << err_;
    EXPECT_EQ(run({"sign", path("p.pkg"), "--key", path("k.key")}), 0) << err_;
    EXPECT_EQ((out_ + err_).find(secret), std::string::npos);
    // No key file is given here, only the text that keygen printed, so this shows that the printed
    // key belongs to the one in the file.
    EXPECT_EQ(run({"verify", path("p.pkg"), "--pubkey", pubkey}), 0) << err_;
    EXPECT_NE(out_.find("signature good"), std::string::npos) << out_;
}

TEST_F(RompackCli, SignReplacesAnOlderSignatureAndVerifyChecksIt)
{
    ASSERT_EQ(run({"keygen", "-o", path("one.key")}), 0) << err_;
    // Copied right away, because the next run replaces both texts.
    const std::string one = out_.substr(0, 64), one_id = reported_key_id(err_);
    ASSERT_EQ(run({"keygen", "-o", path("two.key")}), 0) << err_;
    const std::string two = out_.substr(0, 64), two_id = reported_key_id(err_);
    write("a.bin", bytes_of(1000, 1));
    ASSERT_EQ(run({"build", "-o", path("p.pkg"), "--partition", "id=2,file=" + path("a.bin")}), 0) << err_;
    const std::vector<uint8_t> package = read("p.pkg");

    ASSERT_EQ(run({"sign", path("p.pkg"), "--key", path("one.key"), "-o", path("one.pkg")}), 0) << err_;
    // With -o the input stays as it was; without it, as further down, sign changes the file in
    // place.
    EXPECT_EQ(read("p.pkg"), package);
    std::vector<uint8_t> signed_one = read("one.pkg");
    // The signature is a trailer of 88 bytes behind the package, whose own bytes stay the same.
    ASSERT_EQ(signed_one.size(), package.size() + 88);
    EXPECT_TRUE(std::equal(package.begin(), package.end(), signed_one.begin()));
    // Signing again, in place and with the other key, replaces the trailer.
    write("two.pkg", signed_one);
    ASSERT_EQ(run({"sign", path("two.pkg"), "--key", path("two.key")}), 0) << err_;
    EXPECT_NE(out_.find("replaced 88 bytes"), std::string::npos) << out_;
    // 88 bytes more than the unsigned package and not 176: the old trailer is removed before the
    // new one is added.
    EXPECT_EQ(read("two.pkg").size(), package.size() + 88);
    // The flipped byte is the last of the trailer, so changed.pkg keeps its full length. pop_back
    // then takes off that very byte, which makes cut.pkg equal to one.pkg with 87 of its 88
    // trailer bytes.
    signed_one.back() ^= 1;
    write("changed.pkg", signed_one);
    signed_one.pop_back();
    write("cut.pkg", signed_one);

    struct row {
        const char *file;
        std::string pubkey;
        int rc;
        std::string shown; // in the output or the complaint
    };
    // Without a public key verify accepts an unsigned package and reports a signature as not
    // checked, but a trailer cut short fails even then. With a key, a missing signature, another
    // key's signature and a changed one all fail, each with its own message.
    const row rows[] = {
        {"p.pkg", "", 0, "p.pkg: unsigned"},
        {"p.pkg", one, 1, "no signature after the package"},
        {"one.pkg", "", 0, "signed by key " + one_id + ", security counter 0, not checked"},
        {"one.pkg", one, 0, "signature good (key " + one_id + ", security counter 0)"},
        {"two.pkg", two, 0, "signature good (key " + two_id + ", security counter 0)"},
        {"two.pkg", one, 1, "signed by key " + two_id + ", not by key " + one_id},
        {"changed.pkg", one, 1, "signature does not hold"},
        {"cut.pkg", "", 1, "signature trailer cut short"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.file) + " " + r.pubkey);
        std::vector<std::string> args = {"verify", path(r.file)};
        if (!r.pubkey.empty()) args.insert(args.end(), {"--pubkey", r.pubkey});
        EXPECT_EQ(run(args), r.rc) << err_;
        EXPECT_NE((out_ + err_).find(r.shown), std::string::npos) << out_ << err_;
    }

    EXPECT_EQ(run({"info", path("one.pkg"), "--pubkey", one}), 0) << err_;
    for (const std::string &shown :
         {std::string("status               good"), "key id               " + one_id})
        EXPECT_NE(out_.find(shown), std::string::npos) << out_;
    // As with the check words, info succeeds on a bad signature and tells of it in the status
    // line.
    EXPECT_EQ(run({"info", path("changed.pkg"), "--pubkey", one}), 0) << err_;
    EXPECT_NE(out_.find("status               signature does not hold"), std::string::npos) << out_;
}

TEST_F(RompackCli, RefusesBadSigningArguments)
{
    write("a.bin", bytes_of(100, 1));
    ASSERT_EQ(run({"build", "-o", path("p.pkg"), "--partition", "id=1,file=" + path("a.bin")}), 0) << err_;
    write("text.key", std::vector<uint8_t>(94, 'x'));
    write("junk.pkg", std::vector<uint8_t>(300, 'x'));
    ASSERT_EQ(run({"keygen", "-o", path("k.key")}), 0) << err_;
    // The counter rows hold texts that a lenient parser could take: a minus sign, a leading blank,
    // a bare 0x, an empty text, and 18446744073709551616, which is one above the largest 64-bit
    // number. The public keys fail once by length and once by a character that is no hex digit.
    const std::vector<std::vector<std::string>> calls = {
        {"keygen"},
        {"keygen", "-o", path("no/such/folder/k.key")},
        {"sign", path("p.pkg")},
        {"sign", path("p.pkg"), "--key", path("text.key")},
        {"sign", path("p.pkg"), "--key", path("none.key")},
        {"sign", path("junk.pkg"), "--key", path("k.key")},
        {"sign", path("p.pkg"), "--key", path("k.key"), "--security-counter", "-1"},
        {"sign", path("p.pkg"), "--key", path("k.key"), "--security-counter", "18446744073709551616"},
        {"sign", path("p.pkg"), "--key", path("k.key"), "--security-counter", "7x"},
        {"sign", path("p.pkg"), "--key", path("k.key"), "--security-counter", " 7"},
        {"sign", path("p.pkg"), "--key", path("k.key"), "--security-counter", "0x"},
        {"sign", path("p.pkg"), "--key", path("k.key"), "--security-counter", ""},
        {"sign", path("p.pkg"), "--key", path("k.key"), "--security-counter"},
        {"verify", path("p.pkg"), "--pubkey", "abcd"},
        {"verify", path("p.pkg"), "--pubkey", std::string(64, 'g')},
        {"info", path("p.pkg"), "--frobnicate"},
    };
    const std::vector<uint8_t> package = read("p.pkg");
    for (const auto &args : calls) {
        SCOPED_TRACE(args.back());
        EXPECT_NE(run(args), 0);
        EXPECT_EQ(err_.rfind("rompack", 0), 0u) << err_; // "rompack: ..." or "rompack sign: ..."
    }
    // Signing works in place here, so a refused call must not have written to the package. The
    // junk file below is checked for the same reason.
    EXPECT_EQ(read("p.pkg"), package);
    EXPECT_EQ(read("junk.pkg"), std::vector<uint8_t>(300, 'x'));
}

// The counter sign puts in the trailer: given in decimal or hex, or by default the package's ROM
// version a.b.c.d read as one number, highest byte first. info and verify show it.
TEST_F(RompackCli, SignTakesTheSecurityCounterGivenOrTheOneOfTheVersion)
{
    ASSERT_EQ(run({"keygen", "-o", path("k.key")}), 0) << err_;
    const std::string pubkey = out_.substr(0, 64);
    write("a.bin", bytes_of(100, 1));
    // told is looked for in what sign prints, and shown in what info and verify read back from the
    // trailer, so the stored number is checked as well as the announced one.
    struct row {
        const char *version;
        std::vector<std::string> counter; // the option, if given
        const char *shown;                // the counter in decimal
        const char *told;                 // what sign says about it
    };
    const row rows[] = {
        {"1.3.0.2", {}, "16973826", "security counter 16973826 (from version 1.3.0.2)"},
        {"1.3.1.0", {}, "16974080", "security counter 16974080 (from version 1.3.1.0)"},
        {"255.255.255.255", {}, "4294967295", "(from version 255.255.255.255)"},
        {"0.0.0.0", {}, "0", "security counter 0 (from version 0.0.0.0)"},
        {"1.3.0.2", {"--security-counter", "5"}, "5", "security counter 5 ("},
        {"1.3.0.2", {"--security-counter", "0x10"}, "16", "security counter 16 ("},
        {"1.3.0.2", {"--security-counter", "010"}, "10", "security counter 10 ("},
        {"1.3.0.2", {"--security-counter", "18446744073709551615"}, "18446744073709551615", "("},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.version) + " " + (r.counter.empty() ? "" : r.counter[1]));
        // Builds the package anew for each row, so no trailer is left from the row before.
        ASSERT_EQ(run({"build", "-o", path("p.pkg"), "--rom-version", r.version, "--partition",
                       "id=1,file=" + path("a.bin")}),
                  0)
            << err_;
        std::vector<std::string> args = {"sign", path("p.pkg"), "--key", path("k.key")};
        args.insert(args.end(), r.counter.begin(), r.counter.end());
        ASSERT_EQ(run(args), 0) << err_;
        EXPECT_NE(out_.find(r.told), std::string::npos) << out_;
        // Both sides are true or false together: the version must be named as the source when no
        // counter was given, and must not be when one was.
        EXPECT_EQ(out_.find("from version") != std::string::npos, r.counter.empty()) << out_;

        ASSERT_EQ(run({"info", path("p.pkg"), "--pubkey", pubkey}), 0) << err_;
        for (const std::string &shown :
             {std::string("status               good"), std::string("format               2"),
              std::string("security counter     ") + r.shown + "\n"})
            EXPECT_NE(out_.find(shown), std::string::npos) << out_;
        ASSERT_EQ(run({"verify", path("p.pkg"), "--pubkey", pubkey}), 0) << err_;
        // The bracket behind the number ends it, so a counter of 1 would not be found in 16. The
        // newline in the info check does the same.
        EXPECT_NE(out_.find(std::string("security counter ") + r.shown + ")"), std::string::npos) << out_;
    }
}
