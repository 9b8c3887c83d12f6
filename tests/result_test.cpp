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
    const row rows[] = {
        {-100, "UPD_MSG_ARG_ADDR_ERR"},      {-98, "UPD_MSG_ROM_HEADER_CHECKSUM_ERR"},
        {-90, "UPD_MSG_PARTITION_ID_ERROR"}, {-86, "UPD_MSG_ROM_VERSION_SAME"},
        {-85, "UPD_MSG_MTD_ENV_LOSED"},      {-79, "UPD_MSG_PART_NUM_ERR"},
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
