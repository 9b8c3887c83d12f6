// Any bytes as one value of the partition map file. An accepted value must be a range the burner can
// trust: inside the flash window, 64 KiB aligned, start below end; a refused one sets nothing.
#include "upgrader/mtdmap.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The map reader hands over at most 99 characters and a terminator; longer input is cut the same way.
    char value[100];
    size_t len = size < sizeof value - 1 ? size : sizeof value - 1;
    memcpy(value, data, len);
    value[len] = '\0';

    uint32_t start = 0xDEADBEEF, end = 0xDEADBEEF;
    int rc = mtd_map_parse_value(value, &start, &end);
    if (rc != 0) {
        if (rc != -1 || start != 0xDEADBEEF || end != 0xDEADBEEF) __builtin_trap();
        return 0;
    }
    if (start < MTD_WINDOW_START || end > MTD_WINDOW_END || start >= end) __builtin_trap();
    if (start % MTD_ALIGN != 0 || end % MTD_ALIGN != 0) __builtin_trap();
    return 0;
}
