/*
 * Checks which messages reach a log file at a given threshold. The fixture supplies a temporary
 * file, and for each row the test empties it, logs once at each of eight levels, closes the log
 * and counts the lines.
 */
#include "libipc/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string read_all(const char *path)
{
    std::string out;
    FILE *f = fopen(path, "rb");
    if (!f) return out;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array, because mkstemp replaces the X characters in place with the name it
        // chose.
        char tmpl[] = "/tmp/logtestXXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = tmpl;
    }
    void TearDown() override
    {
        log_close();
        unlink(path_.c_str());
    }
    std::string path_;
};

} // namespace

TEST_F(LogFileTest, ThresholdSelectsLevels)
{
    struct row { int threshold; size_t lines; };
    // Levels run from 0 to 7 and pass when not above the threshold, so threshold 6 gives seven
    // lines, 0 leaves one and -1 silences everything.
    const row rows[] = {{7, 8}, {6, 7}, {0, 1}, {-1, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.threshold);
        ASSERT_EQ(truncate(path_.c_str(), 0), 0);
        log_open("upgrader", r.threshold, LOG_TO_FILE, path_.c_str());
        log_emerg("m");
        log_alert("m");
        log_crit("m");
        log_error("m");
        log_warn("m");
        log_notice("m");
        log_info("m");
        log_debug("m");
        log_close();
        std::string text = read_all(path_.c_str());
        size_t lines = 0;
        for (char c : text) lines += (c == '\n');
        EXPECT_EQ(lines, r.lines);
        EXPECT_EQ(text.find("<Debug >") != std::string::npos, r.threshold >= 7);
    }
}
