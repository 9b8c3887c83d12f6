#pragma once
// The package check: decides whether a package image may be written to this device, fills the check
// record and the burn flags, and saves the package's special partitions as files.

#include "upgrader/result.h"
#include "upgrader/rom.h"
#include "upgrader/upgrader.h"

#include <cstddef>
#include <cstdint>

inline constexpr int CHECK_TOOL_SAVED = 11; // an upgrader tool was saved; the check stopped there

// The numbers and values the rules compare against. Header sizes, the partition count and the flash
// partition type are those of the package format (rom.h).
inline constexpr uint32_t CHECK_OEM_REQUIRED = 79;    // the only oem_id taken
inline constexpr uint32_t CHECK_FLASH_ID_MAX = 8;     // flash partition ids go up to /dev/mtd8
inline constexpr long CHECK_SW_PROTECT_ON = 1;        // refuses a header other than the standard one
inline constexpr uint8_t CHECK_OLD_HARDWARE_FLAG = 1; // hw[7] of the hardware the old-ROM rule guards
// The old-ROM rule refuses a version1.version2 up to this pair (5.199 and below).
inline constexpr uint32_t CHECK_OLD_ROM_VERSION1_MAX = 5;
inline constexpr uint32_t CHECK_OLD_ROM_VERSION2_MAX = 199;

// The lock variables: one of them exactly CHECK_LOCK_ON refuses packages whose version1 is
// CHECK_LOCKED_VERSION1_MAX or below.
inline constexpr const char *CHECK_LOCK_VARIABLES[] = {"LCOK_BASESTATION_4G", "LCOK_SIP", "LCOK_NMS",
                                                       "LCOK_GATEWAY"};
inline constexpr char CHECK_LOCK_ON[] = "1";
inline constexpr uint32_t CHECK_LOCKED_VERSION1_MAX = 11;

// The OEM rules of a standard header, a row for each case of the device's MID_VERSION (mid), the
// package's mid_version (R.mid) and the device's SW_protect (swp): what the row requires, the code it
// refuses with otherwise, and what it changes when it passes. "Same OEM" is sw_oem (hw[1]) equal to the
// package's oem_id; R.swp is the package's sw_protect. The MID update follows every row that passes.
enum oem_case : uint8_t { OEM_ZERO, OEM_SET, OEM_ANY };
enum oem_need : uint8_t {
    OEM_NEED_SAME_OEM,            // same OEM
    OEM_NEED_SAME_OEM_AND_R_SWP,  // same OEM and R.swp not 0
    OEM_NEED_NO_R_SWP,            // R.swp is 0
    OEM_NEED_SAME_OEM_OR_NO_OEM,  // same OEM, or sw_oem is 0
};
struct check_oem_row {
    oem_case mid, r_mid, swp;
    oem_need need;
    int refusal;
    const char *sw_protect; // what SW_protect is set to, or null to leave it
    bool rewrite_hardware;  // then the hardware version takes the package's OEM, if it is another
};
// clang-format off: the columns are the rule table's
inline constexpr check_oem_row CHECK_OEM_TABLE[] = {
    // mid     R.mid    swp      required                     else                      SW_protect  rewrite
    {OEM_SET,  OEM_SET,  OEM_ANY,  OEM_NEED_SAME_OEM,           UPD_ERR_OEM_MID,          nullptr, false},
    {OEM_SET,  OEM_ZERO, OEM_SET,  OEM_NEED_SAME_OEM_AND_R_SWP, UPD_ERR_SW_PROTECT_SET,   nullptr, false},
    {OEM_SET,  OEM_ZERO, OEM_ZERO, OEM_NEED_NO_R_SWP,           UPD_ERR_SW_PROTECT_UNSET, nullptr, true},
    {OEM_ZERO, OEM_ZERO, OEM_ZERO, OEM_NEED_NO_R_SWP,           UPD_ERR_SW_PROTECT_UNSET, nullptr, true},
    {OEM_ZERO, OEM_SET,  OEM_ZERO, OEM_NEED_SAME_OEM_OR_NO_OEM, UPD_ERR_SW_PROTECT_UNSET, "1",     true},
    {OEM_ZERO, OEM_ZERO, OEM_SET,  OEM_NEED_SAME_OEM_AND_R_SWP, UPD_ERR_SW_PROTECT_SET,   nullptr, false},
    {OEM_ZERO, OEM_SET,  OEM_SET,  OEM_NEED_SAME_OEM,           UPD_ERR_SW_PROTECT_SET,   "0",     false},
};
// clang-format on

// The row of CHECK_OEM_TABLE for the device's mid and swp and the package's mid_version; the rows
// cover every case.
const check_oem_row *check_oem_row_for(long mid, uint32_t r_mid, long swp);

// Checks the image_len bytes at image (never reading past them) and fills table, header (the decoded
// 140-byte copy), partitions (up to 16 copies) and burn_flags (one int per partition, 1 = burn).
// Returns 0 (may be written), 11 (tool saved), -86 (installed version) or a refusal code; logs every
// step's lines itself.
int upgrader_rompack_check(const uint8_t *image, size_t image_len, RomCheckInfo *table, RomHeader *header,
                           PartitionHeader *partitions, int *burn_flags);
