#include "basicUI/lang.h"
#include "libipc/log.h"

#include "tests/support/files.h"
#include "tests/support/sandbox.h"
#include <filesystem>

#include <gtest/gtest.h>
#include <memory>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

class LangTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        lang_reset();
        dir_ = temp_dir("langtest");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override
    {
        lang_reset();
        log_close();
        ASSERT_TRUE(remove_tree(dir_));
    }
    std::string write(const std::string &name, const std::string &text) const
    {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    static void parse(const std::string &text) { lang_parse(text.data(), text.size()); }
    std::string dir_;
};

} // namespace

TEST_F(LangTest, SettingsScanFindsTheTypeAfterTheSection)
{
    struct row {
        const char *settings;
        int type;
    };
    const row rows[] = {
        {"[LANGUAGE]\nType=10\n", 10},
        {"[LANGUAGE]\nType = 10\n", 10},
        {"[LANGUAGE]\nType=  7\n", 7},
        {"[LANGUAGE]\nType=18\n", 0},         // not accepted, nothing later
        {"[LANGUAGE]\nType=18\nType=3\n", 3}, // the scan goes on past a refused value
        {"[LANGUAGE]\nType=\nType=3\n", 0},   // no number reads as 0, which is accepted
        {"[LANGUAGE]\nType=99\n", 99},
        {"[LANGUAGE]\nType=-1\n", 0},
        {"Type=2\n[LANGUAGE]\nName=x\n", 0},          // before the section: ignored
        {"Type=2\n[LANGUAGE]\n[OTHER]\nType=2\n", 2}, // the mark is never cleared
        {"[LANGUAGE]\n Type=5\n", 0},                 // the line must begin with Type
        {"[LANGUAGE]\r\nType=17\r\n", 17},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.settings);
        EXPECT_EQ(lang_read_type(write("Setting.conf", r.settings).c_str()), r.type);
    }
}

TEST_F(LangTest, MissingSettingsFileGivesEnglishAndTheErrorLine)
{
    std::string log_path = dir_ + "/log.txt";
    log_open("test", 7, LOG_TO_FILE, log_path.c_str());
    EXPECT_EQ(lang_read_type((dir_ + "/none.conf").c_str()), 0);
    EXPECT_NE(file_text(log_path).find("lang.c:LangInit[130]: can not open Setting.conf !"),
              std::string::npos);
}

TEST(LangFilePath, TypesAndTheirFiles)
{
    struct row {
        int type;
        const char *path;
    };
    const row rows[] = {
        {2, "/app/resources/Language/Simplified Chinese.txt"},
        {3, "/app/resources/Language/Traditional Chinese.txt"},
        {5, "/app/resources/Language/Portuguese.txt"},
        {6, "/app/resources/Language/Spanish.txt"},
        {7, "/app/resources/Language/Italian.txt"},
        {8, "/app/resources/Language/Netherlands.txt"},
        {9, "/app/resources/Language/French.txt"},
        {10, "/app/resources/Language/German.txt"},
        {13, "/app/resources/Language/Polish.txt"},
        {15, "/app/resources/Language/Russian.txt"},
        {0, "/app/resources/Language/English.txt"},
        {4, "/app/resources/Language/English.txt"},
        {99, "/app/resources/Language/English.txt"},
        {-7, "/app/resources/Language/English.txt"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.type);
        char buf[LANG_PATH_LEN];
        EXPECT_EQ(LangGetFilePath(r.type, buf, sizeof buf), 0);
        EXPECT_STREQ(buf, r.path);
    }
    char small[12];
    EXPECT_EQ(LangGetFilePath(10, small, sizeof small), 0);
    EXPECT_STREQ(small, "/app/resour"); // size - 1 characters
}

TEST_F(LangTest, FileEntriesDropTheLineEndsLastCharacter)
{
    parse("Upgrade Status=Upgrade-Status\r\n"
          "Reboot =Neustart\r\n" // key taken exactly, blank included
          "a=b=c\r\n"            // split at the first "="
          "no equals sign here\r\n"
          "Empty=\r\n"       // one character after "=": the empty text
          "Bare=\n"          // nothing after "="
          "Lf only=Weiter\n" // LF line ends cost the last character
          "Tail=never\r");   // after the last line feed: no line
    struct row {
        const char *key;
        const char *text;
    };
    const row rows[] = {
        {"upgrade status", "Upgrade-Status"},
        {"Reboot ", "Neustart"},
        {"Reboot", "Reboot"},
        {"a", "b=c"},
        {"Empty", ""},
        {"Bare", ""},
        {"LF ONLY", "Weite"},
        {"Tail", "Tail"},
        {"Missing text", "Missing text"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.key);
        EXPECT_STREQ(LangGetText(r.key), r.text);
    }
    EXPECT_EQ(LangGetText(nullptr), nullptr);
}

TEST_F(LangTest, FirstEntryOfARepeatedKeyWins)
{
    parse("Reboot=first\r\nREBOOT=second\r\n");
    EXPECT_STREQ(LangGetText("reboot"), "first");
    const char *own = "Not translated";
    EXPECT_EQ(LangGetText(own), own); // the argument itself comes back
}

TEST_F(LangTest, ParseReplacesTheTable)
{
    parse("A=one\r\n");
    parse("B=two\r\n");
    EXPECT_STREQ(LangGetText("A"), "A");
    EXPECT_STREQ(LangGetText("B"), "two");
    // Bytes are taken as they are: the key holds what comes before the NUL.
    parse(std::string("K\0x=v\r\n", 7));
    EXPECT_STREQ(LangGetText("K"), "v");
}

// ---- LangInit on the device's own paths, inside a device root -----------------------------------------

namespace {

class LangSandboxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!sandbox::available()) GTEST_SKIP() << "no user namespaces here";
        sb_ = std::make_unique<sandbox>();
        put("/app/resources/Language/English.txt", "Reboot=Reboot now\r\n");
        put("/app/resources/Language/German.txt", "Upgrade Status=Aktualisierungsstatus\r\n");
    }
    void put(const std::string &inside, const std::string &text) const
    {
        std::filesystem::create_directories(std::filesystem::path(sb_->path(inside)).parent_path());
        sb_->write(inside, text);
    }
    // Runs LangInit in the root and returns the translation of text, or "" on a failed run.
    std::string translate(const char *text)
    {
        unlink(sb_->path("/tmp/result").c_str());
        int rc = sb_->run([&] {
            lang_reset();
            log_open("test", 7, LOG_TO_FILE, "/tmp/lang.log");
            LangInit();
            LangInit();
            std::ofstream("/tmp/result") << LangGetText(text);
            log_close();
            return 0;
        });
        return rc == 0 ? sb_->read("/tmp/result") : std::string();
    }
    std::unique_ptr<sandbox> sb_;
};

} // namespace

TEST_F(LangSandboxTest, SettingsSelectTheLanguageFile)
{
    put("/config/Phone/General/Setting.conf", "[GENERAL]\nType=2\n[LANGUAGE]\nType = 10\n");
    EXPECT_EQ(translate("upgrade status"), "Aktualisierungsstatus");
    std::string log = sb_->read("/tmp/lang.log");
    EXPECT_NE(
        log.find("lang.c:LangInit[175]: lang_type:10, lang_file_path=/app/resources/Language/German.txt, "
                 "nFileSize=38"),
        std::string::npos);
    EXPECT_NE(log.find("LangInit m_pLangHeader is not NULL!"), std::string::npos);
}

TEST_F(LangSandboxTest, CustomFileForType99OnlyWhenPresent)
{
    put("/config/Phone/General/Setting.conf", "[LANGUAGE]\nType=99\n");
    EXPECT_EQ(translate("Reboot"), "Reboot now");
    put("/tmp/CustomLang/Custom.txt", "Reboot=Eigener Text\r\n");
    EXPECT_EQ(translate("Reboot"), "Eigener Text");
}

TEST_F(LangSandboxTest, MissingFilesLeaveEnglishTexts)
{
    unlink(sb_->path("/config/Phone/General/Setting.conf").c_str());
    EXPECT_EQ(translate("Reboot"), "Reboot now");
    EXPECT_NE(sb_->read("/tmp/lang.log").find("lang.c:LangInit[130]: can not open Setting.conf !"),
              std::string::npos);

    put("/config/Phone/General/Setting.conf", "[LANGUAGE]\nType=9\n");
    EXPECT_EQ(translate("Reboot"), "Reboot");
    EXPECT_NE(sb_->read("/tmp/lang.log")
                  .find("lang.c:LangInit[179]: Open language file /app/resources/Language/French.txt failed"),
              std::string::npos);
}
