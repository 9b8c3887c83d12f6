#include "result.h"

#include "libipc/log.h"

#include <cstddef>

namespace {
struct code_text {
    int code;
    const char *text;
};

constexpr code_text CHECK_MESSAGES[] = {
    {-100, "UPD_MSG_ARG_ADDR_ERR\n"},
    {-99, "UPD_MSG_ROM_HEADER_RROM_ERR\n"},
    {-98, "UPD_MSG_ROM_HEADER_CHECKSUM_ERR\n"},
    {-97, "UPD_MSG_ROM_CHECKSUM_ERR\n"},
    {-96, "UPD_MSG_OEM_VERSION_ERR\n"},
    {-95, "UPD_MSG_MACHINE_ID_ERR\n"},
    {-94, "UPD_MSG_MATCH_ID_ERR\n"},
    {-93, "UPD_MSG_PART_HEADER_RPAT_ERR\n"},
    {-92, "UPD_MSG_PART_HEADER_CHECKSUM_ERR\n"},
    {-91, "UPD_MSG_PART_CHECKSUM_ERR\n"},
    {-90, "UPD_MSG_PARTITION_ID_ERROR\n"},
    {-89, "UPD_MSG_PARTITION_TYPE_ERROR\n"},
    {-88, "UPD_MSG_READ_ENV_FAILED\n"},
    {-87, "UPD_MSG_READ_HWVERSION_FAILED\n"},
    {-86, "UPD_MSG_ROM_VERSION_SAME\n"},
    {-85, "UPD_MSG_MTD_ENV_LOSED\n"},
    {-84, "UPD_MSG_MTD_ADDR_ERR\n"},
    {-83, "UPD_MSG_MTD_DEV_OPEN_FAILED\n"},
    {-82, "UPD_MSG_FLASH_ERASE_ERR\n"},
    {-81, "UPD_MSG_FLASH_WRITE_ERR\n"},
    {-80, "UPD_MSG_SET_ENV_FAILED\n"},
    {-79, "UPD_MSG_PART_NUM_ERR\n"},
    {1, "UPD_MSG_PART_VERSION_SAME\n"},
};
} // namespace

const char *upgrader_msg_text(int code)
{
    for (const code_text &row : CHECK_MESSAGES)
        if (row.code == code) return row.text;
    return nullptr;
}

void upgrader_msg_print(int code)
{
    const char *text = upgrader_msg_text(code);
    if (text) log_error("%s", text);
}
