#include "upgrader/kv.h"

#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

class KvTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = temp_dir("kvtest");
        ASSERT_FALSE(dir_.empty());
        path_ = dir_ + "/file.conf";
    }
    void TearDown() override
    {
        remove_tree(dir_);
    }
    void put(const std::string &text) const
    {
        FILE *f = fopen(path_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    std::string get() const { return file_text(path_); }
    std::string dir_, path_;
};

} // namespace

TEST_F(KvTest, ReadFindsValuesAsTheDeviceFilesAreWritten)
{
    struct row {
        const char *name, *text, *section, *key;
        int found;
        const char *value; // expected buffer content; "untouched" rows keep the marker
    };
    const row rows[] = {
        {"blanks inside the header", "[ Version ]\nRomVersion=1.0\n", "Version", "RomVersion", 1, "1.0"},
        {"header after a blank is no header", " [Version]\nRomVersion=1.0\n", "Version", "RomVersion", 0,
         "#"},
        {"value trimmed at both ends", "[Version]\nRomVersion =  1.2.3.4 \n", "Version", "RomVersion", 1,
         "1.2.3.4"},
        {"tabs trimmed", "[Version]\n\tRomVersion\t=\t7\t\n", "Version", "RomVersion", 1, "7"},
        {"second occurrence of the section", "[A]\nx=1\n[B]\ny=2\n[A]\ny=3\n", "A", "y", 1, "3"},
        {"first match wins", "[A]\nx=1\n[A]\nx=2\n", "A", "x", 1, "1"},
        {"comment line", "[S]\n;k=1\n", "S", ";k", 0, "#"},
        {"blank before ; makes a key", "[S]\nx=0\n ;k=1\n", "S", ";k", 1, "1"},
        // The blanks after a header are skipped, so there the line is a comment again.
        {"blank before ; on the first line", "[S]\n ;k=1\n", "S", ";k", 0, "#"},
        {"first = splits", "[S]\na=b=c\n", "S", "a", 1, "b=c"},
        {"no comment after a value", "[S]\nkey=value ; note\n", "S", "key", 1, "value ; note"},
        {"key case matters", "[S]\nKey=1\n", "S", "key", 0, "#"},
        {"section case matters", "[s]\nkey=1\n", "S", "key", 0, "#"},
        {"keys before any header", "k=1\n[S]\nx=2\n", "S", "k", 0, "#"},
        {"line starting with =", "[S]\n=k=1\n", "S", "", 0, "#"},
        {"line without =", "[S]\nk\nk=2\n", "S", "k", 1, "2"},
        {"section ends at the next header", "[S]\n[T]\nk=1\n", "T", "k", 1, "1"},
        {"key of the next section not in this one", "[S]\n[T]\nk=1\n", "S", "k", 0, "#"},
        {"[ after blanks stays in the section", "[S]\n  [T]\nk=1\n", "S", "k", 1, "1"},
        {"text after ] is the first line", "[S] k=1\nm=2\n", "S", "k", 1, "1"},
        {"blank lines after the header skipped", "[S]\n\n\n\t k=1\n", "S", "k", 1, "1"},
        {"CR LF line ends", "[S]\r\nk=1\r\nm=2\r\n", "S", "m", 1, "2"},
        {"CR only line ends", "[S]\rk=1\rm=2\r", "S", "m", 1, "2"},
        {"no final line end", "[S]\nk=last", "S", "k", 1, "last"},
        {"empty value", "[S]\nk=\n", "S", "k", 1, ""},
        {"header without ] takes text to a later ]", "[S\nk=1\n]\nk=2\n", "S", "k", 0, "#"},
        {"header without any ]", "[S\nk=1\n", "S", "k", 0, "#"},
        {"empty file", "", "S", "k", 0, "#"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        put(r.text);
        char value[100] = "#";
        EXPECT_EQ(config_read_string(r.section, r.key, value, sizeof value, nullptr, path_.c_str()), r.found);
        EXPECT_STREQ(value, r.value);
    }
}

TEST_F(KvTest, ZeroByteEndsTheText)
{
    // Not a table row: a C string would stop at the zero itself.
    put(std::string("[S]\nj=1\n\0k=2\n", 13));
    char value[100] = "#";
    EXPECT_EQ(config_read_string("S", "k", value, sizeof value, nullptr, path_.c_str()), 0);
    EXPECT_EQ(config_read_string("S", "j", value, sizeof value, nullptr, path_.c_str()), 1);
    EXPECT_STREQ(value, "1");
}

TEST_F(KvTest, ReadCutsTheRawValueToTheBufferBeforeTrimming)
{
    std::string long_value(150, 'v');
    long_value.replace(0, 10, "0123456789");
    put("[S]\nk=" + long_value + "\nm=   abcdef\n");
    char value[100];
    EXPECT_EQ(config_read_string("S", "k", value, sizeof value, nullptr, path_.c_str()), 1);
    EXPECT_EQ(std::string(value), long_value.substr(0, 99));

    // The leading blanks count: 5 bytes hold "   a" before the trim.
    char small[5];
    EXPECT_EQ(config_read_string("S", "m", small, sizeof small, nullptr, path_.c_str()), 1);
    EXPECT_STREQ(small, "a");
}

TEST_F(KvTest, ReadConsidersOnlyTheFirst163839Bytes)
{
    // The value runs past the limit: it ends where the held text ends.
    std::string head = "[S]\nk=";
    put(head + std::string(KV_FILE_MAX + 10 - head.size(), 'x') + "\nm=1\n");
    std::vector<char> value(KV_FILE_MAX * 2);
    EXPECT_EQ(config_read_string("S", "k", value.data(), value.size(), nullptr, path_.c_str()), 1);
    EXPECT_EQ(strlen(value.data()), 163839u - head.size());
    EXPECT_EQ(config_read_string("S", "m", value.data(), value.size(), nullptr, path_.c_str()), 0);
}

TEST_F(KvTest, ReadCopiesTheDefaultOnEveryNotFoundPath)
{
    put("[S]\nk=found\n");
    struct row {
        const char *name, *section, *key, *path, *def;
        int found;
        const char *value;
    };
    std::string missing = dir_ + "/missing.conf";
    const row rows[] = {
        {"found: default unused", "S", "k", path_.c_str(), "dflt", 1, "found"},
        {"key missing", "S", "x", path_.c_str(), "dflt", 0, "dflt"},
        {"section missing", "T", "k", path_.c_str(), "dflt", 0, "dflt"},
        {"file missing", "S", "k", missing.c_str(), "dflt", 0, "dflt"},
        {"a folder: opens, its read fails", "S", "k", dir_.c_str(), "dflt", 0, "dflt"},
        {"default cut to the buffer", "S", "x", path_.c_str(), "0123456789", 0, "0123456"},
        {"no default: untouched", "S", "x", path_.c_str(), nullptr, 0, "#"},
        {"no section: untouched", nullptr, "k", path_.c_str(), "dflt", 0, "#"},
        {"no key: untouched", "S", nullptr, path_.c_str(), "dflt", 0, "#"},
        {"no path: untouched", "S", "k", nullptr, "dflt", 0, "#"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        char value[8] = "#";
        EXPECT_EQ(config_read_string(r.section, r.key, value, sizeof value, r.def, r.path), r.found);
        EXPECT_STREQ(value, r.value);
    }
    char value[8] = "#";
    EXPECT_EQ(config_read_string("S", "k", nullptr, sizeof value, "dflt", path_.c_str()), 0);
    EXPECT_EQ(config_read_string("S", "k", value, 0, "dflt", path_.c_str()), 0);
    EXPECT_STREQ(value, "#");
}

// The text form: a missing part reads nothing and leaves the buffer as it was, with no default either.
TEST_F(KvTest, TextReadWithAMissingPartReadsNothing)
{
    struct row {
        const char *name, *text, *section, *key;
    };
    const row rows[] = {
        {"no text", nullptr, "S", "k"},
        {"no section", "[S]\nk=found\n", nullptr, "k"},
        {"no key", "[S]\nk=found\n", "S", nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        char value[8] = "#";
        EXPECT_EQ(config_text_read_string(r.text, r.section, r.key, value, sizeof value, "dflt"), 0);
        EXPECT_STREQ(value, "#");
    }
    char value[8] = "#";
    EXPECT_EQ(config_text_read_string("[S]\nk=found\n", "S", "k", nullptr, sizeof value, "dflt"), 0);
    EXPECT_EQ(config_text_read_string("[S]\nk=found\n", "S", "k", value, 0, "dflt"), 0);
    EXPECT_STREQ(value, "#");
    EXPECT_EQ(config_text_read_string("[S]\nk=found\n", "S", "k", value, sizeof value, "dflt"), 1);
    EXPECT_STREQ(value, "found");
}

TEST_F(KvTest, WriteReplacesTheNumberInPlace)
{
    struct row {
        const char *name, *before, *key;
        int value;
        const char *after;
    };
    const row rows[] = {
        {"plain", "[General]\nUpgradeSync=0\nLang=2\n", "UpgradeSync", 1,
         "[General]\nUpgradeSync=1\nLang=2\n"},
        {"longer old value, file shrinks", "UpgradeSync=100\nLang=2\n", "UpgradeSync", 1,
         "UpgradeSync=1\nLang=2\n"},
        {"longer new value, file grows", "UpgradeSync=0\nLang=2\n", "UpgradeSync", -2147483647 - 1,
         "UpgradeSync=-2147483648\nLang=2\n"},
        {"blanks after = kept", "UpgradeSync = 0\n", "UpgradeSync", 1, "UpgradeSync = 1\n"},
        {"tab after = kept", "UpgradeSync=\t0\n", "UpgradeSync", 1, "UpgradeSync=\t1\n"},
        {"first occurrence inside a longer name", "UpgradeSyncTime=5\nUpgradeSync=0\n", "UpgradeSync", 1,
         "UpgradeSyncTime=1\nUpgradeSync=0\n"},
        {"= on a later line", "UpgradeSync\nLang=2\n", "UpgradeSync", 1, "UpgradeSync\nLang=1\n"},
        {"empty old value", "UpgradeSync=\nLang=2\n", "UpgradeSync", 1, "UpgradeSync=1\nLang=2\n"},
        {"blank then line end", "UpgradeSync= \nLang=2\n", "UpgradeSync", 1, "UpgradeSync= 1\nLang=2\n"},
        {"value ends at CR", "UpgradeSync=0\r\nLang=2\r\n", "UpgradeSync", 1, "UpgradeSync=1\r\nLang=2\r\n"},
        {"value ends at a blank", "UpgradeSync=0 ; note\n", "UpgradeSync", 7, "UpgradeSync=7 ; note\n"},
        {"end of file after =", "UpgradeSync=", "UpgradeSync", 1, "UpgradeSync=1"},
        {"end of file inside the value", "UpgradeSync=42", "UpgradeSync", 1, "UpgradeSync=1"},
        {"no section or word boundary", "[Other]\nxUpgradeSyncx=9\n", "UpgradeSync", 3,
         "[Other]\nxUpgradeSyncx=3\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        put(r.before);
        EXPECT_EQ(config_write_int(path_.c_str(), r.key, r.value), 0);
        EXPECT_EQ(get(), r.after);
    }
}

TEST_F(KvTest, WriteKeepsBytesAfterAZeroByte)
{
    const std::string before("UpgradeSync=100\n\0tail\n", 22);
    put(before);
    EXPECT_EQ(config_write_int(path_.c_str(), "UpgradeSync", 1), 0);
    EXPECT_EQ(get(), std::string("UpgradeSync=1\n\0tail\n", 20));
}

TEST_F(KvTest, WriteFailuresLeaveTheFileUnchanged)
{
    const std::string text = "[General]\nUpgradeSync\n";
    struct row {
        const char *name, *key;
        int rc;
    };
    const row rows[] = {
        {"key absent", "Language", -6},
        {"no = after the key", "UpgradeSync", -7},
        {"no key given", nullptr, -6},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        put(text);
        EXPECT_EQ(config_write_int(path_.c_str(), r.key, 1), r.rc);
        EXPECT_EQ(get(), text);
    }
}

TEST_F(KvTest, WriteRefusesMissingEmptyAndUnopenableFiles)
{
    EXPECT_EQ(config_write_int(nullptr, "UpgradeSync", 1), -1);

    std::string missing = dir_ + "/missing.conf";
    EXPECT_EQ(config_write_int(missing.c_str(), "UpgradeSync", 1), -2);
    EXPECT_NE(access(missing.c_str(), F_OK), 0); // nothing was created

    put("");
    EXPECT_EQ(config_write_int(path_.c_str(), "UpgradeSync", 1), -2);
    EXPECT_EQ(get(), "");

    // A folder has a size but does not open for reading and writing.
    std::string sub = dir_ + "/sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    EXPECT_EQ(config_write_int(sub.c_str(), "UpgradeSync", 1), -4);
}
