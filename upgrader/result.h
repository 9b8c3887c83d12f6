#pragma once
// Result codes of the package check, the burner and the driver, and their UPD_MSG_ texts.

// Package check and burner.
inline constexpr int UPD_ERR_ARG_ADDR = -100;            // image does not start with the magic
inline constexpr int UPD_ERR_ROM_HEADER_RROM = -99;      // second magic wrong
inline constexpr int UPD_ERR_ROM_HEADER_CHECKSUM = -98;  // header check word
inline constexpr int UPD_ERR_ROM_CHECKSUM = -97;         // ROM check word
inline constexpr int UPD_ERR_OEM_VERSION = -96;          // oem_id is not 79
inline constexpr int UPD_ERR_MACHINE_ID = -95;           // model rule
inline constexpr int UPD_ERR_MATCH_ID = -94;             // match id not in the package's list
inline constexpr int UPD_ERR_PART_HEADER_RPAT = -93;     // partition header magic
inline constexpr int UPD_ERR_PART_HEADER_CHECKSUM = -92; // partition header check word
inline constexpr int UPD_ERR_PART_CHECKSUM = -91;        // partition data check word
inline constexpr int UPD_ERR_PARTITION_ID = -90;         // flash partition id above 8
inline constexpr int UPD_ERR_PARTITION_TYPE = -89;       // flash partition with a type other than 0
inline constexpr int UPD_ERR_READ_ENV = -88;             // raised by no step
inline constexpr int UPD_ERR_READ_HWVERSION = -87;       // hardware version unreadable
inline constexpr int UPD_ERR_ROM_VERSION_SAME = -86;     // the package is the installed version
inline constexpr int UPD_ERR_MTD_ENV_LOSED = -85;        // no check-record entry "mtd%d"
inline constexpr int UPD_ERR_MTD_ADDR = -84;             // partition does not fit its entry's range
inline constexpr int UPD_ERR_MTD_DEV_OPEN = -83;         // /dev/mtdN cannot be opened or queried
inline constexpr int UPD_ERR_FLASH_ERASE = -82;
inline constexpr int UPD_ERR_FLASH_WRITE = -81;       // also: hardware-version key slot not written
inline constexpr int UPD_ERR_SET_ENV = -80;           // raised by no step
inline constexpr int UPD_ERR_PART_NUM = -79;          // more than 16 partitions
inline constexpr int UPD_ERR_OEM_MID = -78;           // OEM rules: different OEM, both MID versions set
inline constexpr int UPD_ERR_SW_PROTECT_HEADER = -77; // OEM rules: SW_protect 1, header size not 128
inline constexpr int UPD_ERR_SW_PROTECT_SET = -76;    // OEM rules: device SW_protect set
inline constexpr int UPD_ERR_SW_PROTECT_UNSET = -75;  // OEM rules: device SW_protect not set
inline constexpr int UPD_ERR_OLD_ROM = -74;           // old-ROM rule for hardware with flag 1
inline constexpr int UPD_ERR_LOCKED = -73;            // lock rule, or installed version unreadable
inline constexpr int UPD_ERR_PLATFORM = -72;          // platform id differs
inline constexpr int UPD_PART_VERSION_SAME = 1;       // raised by no step

// Positive values the check hands to upgrader_msg_print after a special partition; they log nothing.
inline constexpr int UPD_SPECIAL_OTHER = 2;
inline constexpr int UPD_SPECIAL_TOOL_SAVED = 11;
inline constexpr int UPD_SPECIAL_PARTITION_MAP = 12;
inline constexpr int UPD_SPECIAL_CONFIG_CHANGE = 13;

// Driver: the run's result and exit status.
inline constexpr int UPG_ERR_ARGUMENTS = -200;    // three or more command-line arguments
inline constexpr int UPG_ERR_SHM_STATE = -199;    // the state word reports a failed hand-over
inline constexpr int UPG_ERR_SHM_ATTACH = -198;   // the segment cannot be attached
inline constexpr int UPG_ERR_SIGNATURE = -197;    // the package is not signed by this device's key
inline constexpr int UPG_ERR_PACKAGE_OPEN = -196; // the package file cannot be opened
inline constexpr int UPG_ERR_PACKAGE_MAP = -195;  // the package file cannot be mapped
inline constexpr int UPG_ERR_DIRECT = -194;       // any failure in direct mode
inline constexpr int UPG_ERR_ROM_CHECK = -193;    // the check refused the package
inline constexpr int UPG_ERR_KILLAPPS = -192;     // produced by no path
inline constexpr int UPG_ERR_BURN = -191;         // a block write or the burn failed
inline constexpr int UPG_ERR_DEVINFO_INIT = -190; // the device-information store cannot be initialised
inline constexpr int UPG_ERR_COPY_BIN = -189;     // /bin could not be copied to /tmp
inline constexpr int UPG_ERR_MTD_CONFIG = -188;   // the new partition map could not be applied
inline constexpr int UPG_ERR_UMOUNT = -187;       // /etc and /config could not be unmounted
inline constexpr int UPG_ERR_SAME_VERSION = -186; // the package is the installed version

// Logged with UPG_ERR_SIGNATURE. upgrader_msg_print stays with the check's own codes.
inline constexpr char UPD_MSG_ROM_SIGNATURE_ERR[] = "UPD_MSG_ROM_SIGNATURE_ERR\n";

// Logs the UPD_MSG_ text of code with log_error when the code has one; otherwise does nothing.
void upgrader_msg_print(int code);

// The UPD_MSG_ text of code (with its line end), or null when the code has none.
const char *upgrader_msg_text(int code);
