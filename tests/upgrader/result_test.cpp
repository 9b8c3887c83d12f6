#include "upgrader/result.h"

#include "libipc/log.h"

#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Logs to a temporary file at every level, so a test can read back exactly what was logged.
class MsgPrintTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        path_ = temp_file("resulttest");
        ASSERT_FALSE(path_.empty());
        log_open("upgrader", 7, LOG_TO_FILE, path_.c_str());
    }
    void TearDown() override
    {
        log_close();
        unlink(path_.c_str());
    }
    std::string logged() const { return file_text(path_); }
    std::string path_;
};

} // namespace

TEST_F(MsgPrintTest, LogsTheMessageOfACodeAtErrorLevel)
{
    struct row {
        int code;
        const char *text;
    };
    // Every code that has a message, from -100 up, and the one positive code.
    const row rows[] = {
        {-100, "UPD_MSG_ARG_ADDR_ERR"},
        {-99, "UPD_MSG_ROM_HEADER_RROM_ERR"},
        {-98, "UPD_MSG_ROM_HEADER_CHECKSUM_ERR"},
        {-97, "UPD_MSG_ROM_CHECKSUM_ERR"},
        {-96, "UPD_MSG_OEM_VERSION_ERR"},
        {-95, "UPD_MSG_MACHINE_ID_ERR"},
        {-94, "UPD_MSG_MATCH_ID_ERR"},
        {-93, "UPD_MSG_PART_HEADER_RPAT_ERR"},
        {-92, "UPD_MSG_PART_HEADER_CHECKSUM_ERR"},
        {-91, "UPD_MSG_PART_CHECKSUM_ERR"},
        {-90, "UPD_MSG_PARTITION_ID_ERROR"},
        {-89, "UPD_MSG_PARTITION_TYPE_ERROR"},
        {-88, "UPD_MSG_READ_ENV_FAILED"},
        {-87, "UPD_MSG_READ_HWVERSION_FAILED"},
        {-86, "UPD_MSG_ROM_VERSION_SAME"},
        {-85, "UPD_MSG_MTD_ENV_LOSED"},
        {-84, "UPD_MSG_MTD_ADDR_ERR"},
        {-83, "UPD_MSG_MTD_DEV_OPEN_FAILED"},
        {-82, "UPD_MSG_FLASH_ERASE_ERR"},
        {-81, "UPD_MSG_FLASH_WRITE_ERR"},
        {-80, "UPD_MSG_SET_ENV_FAILED"},
        {-79, "UPD_MSG_PART_NUM_ERR"},
        {1, "UPD_MSG_PART_VERSION_SAME"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.code);
        ASSERT_EQ(truncate(path_.c_str(), 0), 0);
        upgrader_msg_print(r.code);
        std::string text = logged();
        // The message carries its own line end, so the line ends in two.
        std::string tail = std::string("upgrader <Error > ") + r.text + "\n\n";
        ASSERT_GE(text.size(), tail.size());
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
        EXPECT_EQ(text.find('\n'), text.size() - 2); // one line only
    }
}

TEST_F(MsgPrintTest, CodesWithoutAMessageLogNothing)
{
    for (int code : {-78, -74, -73, -72, -1, 0, 2, 11, 12, 13, -101, -193}) {
        SCOPED_TRACE(code);
        upgrader_msg_print(code);
        EXPECT_EQ(logged(), "");
    }
}
