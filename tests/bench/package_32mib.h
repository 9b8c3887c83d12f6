#pragma once
// The package the check and rompack benchmarks work on: 32 MiB in 16 partitions of about 2 MiB.

#include "tools/rompack/rompack.h"

#include <cstdio>
#include <vector>

inline constexpr size_t PACKAGE_BYTES = 32u << 20;
inline constexpr int PACKAGE_PARTITIONS = 16;

// A package for model 9 (match id 1); empty when the builder refuses it.
inline std::vector<uint8_t> package_32mib(void)
{
    std::vector<uint8_t> image;
    rompack_recipe recipe;
    recipe.device_id = 9;
    recipe.match_list[0] = 1;
    for (int i = 0; i < PACKAGE_PARTITIONS; ++i) {
        rompack_partition_recipe p;
        p.partition_id = 3; // mtd3's range holds each 2 MiB piece
        p.data.resize(PACKAGE_BYTES / PACKAGE_PARTITIONS - 1024);
        for (size_t b = 0; b < p.data.size(); ++b)
            p.data[b] = static_cast<uint8_t>(b * 31 + i);
        recipe.partitions.push_back(p);
    }
    char err[160];
    if (rompack_build(recipe, &image, nullptr, err, sizeof err) < 0) fprintf(stderr, "package: %s\n", err);
    return image;
}
