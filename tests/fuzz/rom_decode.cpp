// Header decoding and the package walk over arbitrary bytes. The input is copied into a buffer of
// exactly its own length, so any read past the image end is caught by AddressSanitizer.
#include "tools/rompack/rompack.h"
#include "upgrader/rom.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::vector<uint8_t> image(data, data + size);
    const rom_image img{image.data(), image.size()};

    // The walk the upgrader makes: header copy, check words, each partition record and its data.
    RomHeader header{};
    if (rom_header_load(&img, &header) != -100) {
        rom_header_checksum_verify(&img, &header);
        rom_checksum_verify(&img, &header);
        uint64_t offset = partition_first_offset(&header);
        for (uint32_t j = 0; j < header.partition_num && j < ROM_MAX_PARTITIONS; ++j) {
            PartitionHeader record{};
            if (partition_header_load(&img, offset, &record) < 0) break;
            partition_header_checksum_verify(&img, offset, &record);
            partition_checksum_verify(&img, &record);
            offset = partition_next_offset(offset, &record);
        }
    }

    // Any 140 bytes as a header copy, whatever its size field says.
    if (size >= sizeof(RomHeader)) {
        RomHeader copy;
        memcpy(&copy, data, sizeof copy);
        rom_header_decode(&copy);
    }

    static rompack_report report;
    if (rompack_inspect(&img, &report) == 0) {
        char err[256];
        rompack_verdict(&report, err, sizeof err);
    }
    return 0;
}
