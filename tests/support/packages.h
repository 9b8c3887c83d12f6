#pragma once
// Packages for the suites, built with the release engineers' own builder.

#include "tools/rompack/rompack.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// A flash partition for /dev/mtd<id> of size bytes in a pattern that differs per id.
rompack_partition_recipe flash_partition(uint32_t id, size_t size);

// A package the sandboxed model-9 device accepts: OEM 79, match id 1, version 1.3.2.0 on platform 3,
// one partition of 1000 bytes for mtd2.
rompack_recipe valid_recipe();

// The image of recipe; a recipe the builder refuses is a test failure and gives an empty image.
std::vector<uint8_t> build(const rompack_recipe &recipe);
