/*
 * Builds package recipes that a test can alter before turning them into an image.
 */
#include "tests/support/packages.h"

#include <gtest/gtest.h>

rompack_partition_recipe flash_partition(uint32_t id, size_t size)
{
    rompack_partition_recipe p;
    p.partition_id = id;
    p.data.resize(size);
    // The cast keeps the low byte: for id 2, byte 36 is 254 and byte 37 is 261 - 256 = 5.
    for (size_t i = 0; i < size; ++i)
        p.data[i] = static_cast<uint8_t>(i * 7 + id);
    return p;
}

rompack_recipe valid_recipe()
{
    rompack_recipe recipe;
    recipe.device_id = 9;
    recipe.rom_version = 0x01030200;
    recipe.match_list[0] = 1;
    recipe.key = 37;
    recipe.partitions.push_back(flash_partition(2, 1000));
    return recipe;
}

std::vector<uint8_t> build(const rompack_recipe &recipe)
{
    std::vector<uint8_t> image;
    char err[192] = {};
    EXPECT_EQ(rompack_build(recipe, &image, nullptr, err, sizeof err), 0) << err;
    return image;
}
