/*
 * Checks the logger by what arrives at each sink: a temporary file, captured standard output, or
 * the system log collected inside a sandbox. The logger keeps one process-wide configuration
 * (log_config), so a test opens it, logs, reads the sink back and closes it again before the next
 * one starts. The file tests share a fixture that owns the temporary file, and the system-log
 * tests run their bodies in a device root and search the collected text afterwards. Expected lines
 * are spelled out to the character, so a change of prefix, padding or line end shows up here.
 */
#include "libipc/log.h"
#include "tests/support/sandbox.h"

#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

std::string read_all(const char *path)
{
    return file_text(path);
}

// Points standard output at a temporary file until finish(), which returns what was written there.
class stdout_capture {
public:
    // Text already buffered in stdout is flushed first; otherwise it would come out later, into
    // the capture file. The original descriptor is kept in saved_ so that finish() can put it
    // back.
    stdout_capture()
    {
        fflush(stdout);
        char tmpl[] = "/tmp/logstdoutXXXXXX";
        int fd = mkstemp(tmpl);
        // mkstemp writes the real name into the template, so the path is copied only after that
        // call.
        path_ = tmpl;
        saved_ = dup(STDOUT_FILENO);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    // Restores standard output even when a failed ASSERT leaves the test early.
    ~stdout_capture() { finish(); }
    std::string finish()
    {
        // saved_ is -1 once the output has been restored, so a second call, such as the
        // destructor's after an explicit finish(), does nothing and returns an empty string.
        if (saved_ < 0) return "";
        // Flushed while the descriptor still points at the file; after the dup2 below the buffered
        // rest would go to the real output.
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
        std::string text = read_all(path_.c_str());
        unlink(path_.c_str());
        return text;
    }

private:
    std::string path_;
    int saved_ = -1;
};

// One message at each of the eight levels, most severe first.
void log_each_level(const char *text)
{
    log_emerg("%s", text);
    log_alert("%s", text);
    log_crit("%s", text);
    log_error("%s", text);
    log_warn("%s", text);
    log_notice("%s", text);
    log_info("%s", text);
    log_debug("%s", text);
}

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        path_ = temp_file("logtest");
        ASSERT_FALSE(path_.empty());
    }
    void TearDown() override
    {
        // Closes the sink also when the test stopped early, so that its configuration does not
        // carry over into the next test.
        log_close();
        unlink(path_.c_str());
    }
    std::string path_;
};

} // namespace

TEST_F(LogFileTest, ThresholdSelectsLevels)
{
    struct row {
        int threshold;
        size_t lines;
    };
    // Levels run from 0 (emergency) to 7 (debug), and a message passes when its level is at most
    // the threshold. That makes threshold + 1 lines: 8 at 7, 7 at 6, 1 at 0 and none at -1.
    const row rows[] = {{7, 8}, {6, 7}, {0, 1}, {-1, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.threshold);
        // The rows share one file, so it is emptied to make the count belong to this row alone.
        ASSERT_EQ(truncate(path_.c_str(), 0), 0);
        log_open("upgrader", r.threshold, LOG_TO_FILE, path_.c_str());
        log_each_level("m");
        log_close();
        std::string text = read_all(path_.c_str());
        size_t lines = 0;
        for (char c : text)
            lines += (c == '\n');
        EXPECT_EQ(lines, r.lines);
        EXPECT_EQ(text.find("<Debug >") != std::string::npos, r.threshold >= 7);
    }
}

TEST_F(LogFileTest, EachLevelCarriesItsTag)
{
    log_open("upgrader", 7, LOG_TO_FILE, path_.c_str());
    log_each_level("m");
    // The index is the level. Names are padded to six characters inside the brackets, which keeps
    // the messages aligned.
    const char *tags[] = {"<Emerg >", "<Alert >", "<Crit  >", "<Error >",
                          "<Warn  >", "<Notice>", "<Info  >", "<Debug >"};
    std::vector<std::string> lines = text_lines(read_all(path_.c_str()));
    ASSERT_EQ(lines.size(), 8u);
    for (size_t i = 0; i < 8; i++) {
        SCOPED_TRACE(i);
        EXPECT_NE(lines[i].find(std::string("upgrader ") + tags[i] + " m"), std::string::npos);
    }
}

TEST_F(LogFileTest, FileLineCarriesTimeStampPidThreadNameAndTag)
{
    EXPECT_EQ(log_open("upgrader", 7, LOG_TO_FILE, path_.c_str()), 0);
    log_error("burn flash failed!\n");
    // The percent sign arrives as an argument and must come out unchanged, not be taken as the
    // start of another conversion.
    log_error("%s and %d", "100%", 7);
    std::string ids = " [" + std::to_string(getpid()) + " " + std::to_string(syscall(SYS_gettid)) + "]: ";
    // A message ending in a line end gives a line ending in two.
    const std::string expected[] = {ids + "upgrader <Error > burn flash failed!\n\n",
                                    ids + "upgrader <Error > 100% and 7\n"};
    std::string text = read_all(path_.c_str());
    // Walks the text line by line: at is where the current line starts, and each round skips the
    // 11-character stamp and the known rest. The stamp's digits vary, so only their form is
    // checked.
    size_t at = 0;
    for (const std::string &rest : expected) {
        // The time stamp: second within 1000, millisecond, microsecond within it, three digits each.
        ASSERT_GE(text.size(), at + 11) << text;
        for (size_t i = 0; i < 11; i++) {
            SCOPED_TRACE(i);
            // In a stamp such as 123.456.789 the dots stand at positions 3 and 7.
            if (i == 3 || i == 7) {
                EXPECT_EQ(text[at + i], '.');
            } else {
                EXPECT_TRUE(isdigit(static_cast<unsigned char>(text[at + i])));
            }
        }
        EXPECT_EQ(text.substr(at + 11, rest.size()), rest);
        at += 11 + rest.size();
    }
    // Nothing may follow the last expected line.
    EXPECT_EQ(at, text.size());
}

TEST_F(LogFileTest, NameIsCutTo15Characters)
{
    log_open("abcdefghijklmnopqrst", 7, LOG_TO_FILE, path_.c_str());
    // The 20 letters are cut after the 15th, both in the stored name and in the printed line.
    EXPECT_STREQ(log_config.name, "abcdefghijklmno");
    log_error("x");
    EXPECT_NE(read_all(path_.c_str()).find("]: abcdefghijklmno <Error > x\n"), std::string::npos);
}

TEST_F(LogFileTest, LinesAreCutAt4095CharactersWithoutLineEnd)
{
    log_open("upgrader", 7, LOG_TO_FILE, path_.c_str());
    log_error("x");
    // The process and thread ids make the prefix length vary between runs, so it is measured from
    // a one-character message. With two four-digit ids it is 11 + 14 + 18 characters plus the line
    // end, 44 in all, and a message of 4051 then fills the line exactly.
    size_t overhead = read_all(path_.c_str()).size() - 1; // prefix, blank, line end; same for every line

    struct row {
        const char *name;
        size_t message_len;
        size_t line_len;
        char last;
    };
    // The limit covers the whole line, prefix and line end included. One character too many costs
    // the line end, so the text then ends in the message's own 'a'.
    const row rows[] = {
        {"exactly full", 4095 - overhead, 4095, '\n'},
        {"one over: the line end goes", 4096 - overhead, 4095, 'a'},
        {"message over 4095 itself", 5000, 4095, 'a'},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // The sink stays open across this, so the size check below also relies on the logger
        // writing at the file's current end. A write at the old offset would leave a gap of zero
        // bytes in front.
        ASSERT_EQ(truncate(path_.c_str(), 0), 0);
        log_error("%s", std::string(r.message_len, 'a').c_str());
        std::string text = read_all(path_.c_str());
        EXPECT_EQ(text.size(), r.line_len);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), r.last);
    }
}

TEST_F(LogFileTest, SetLevelChangesOnlyTheThreshold)
{
    // At threshold 0 an error (level 3) is dropped. Raising it to 3 lets the next error through,
    // while the warning at level 4 still stays out.
    log_open("upgrader", 0, LOG_TO_FILE, path_.c_str());
    log_error("dropped");
    log_set_level(3);
    EXPECT_EQ(log_config.sink, LOG_TO_FILE);
    log_error("kept");
    log_warn("dropped");
    std::vector<std::string> lines = text_lines(read_all(path_.c_str()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("<Error > kept"), std::string::npos);
}

TEST_F(LogFileTest, ClosedFileSinkDropsLaterMessages)
{
    log_open("upgrader", 7, LOG_TO_FILE, path_.c_str());
    log_error("before");
    EXPECT_EQ(log_close(), 0);
    // -1 marks the file sink as closed. A stale number could later belong to another file, and
    // messages would end up there.
    EXPECT_EQ(log_config.fd, -1);
    log_error("after");
    std::string text = read_all(path_.c_str());
    EXPECT_NE(text.find("before"), std::string::npos);
    EXPECT_EQ(text.find("after"), std::string::npos);
}

namespace {

// The open descriptors of this process that refer to path.
int descriptors_of(const std::string &path)
{
    int n = 0;
    // Looks at descriptors 0 to 1023 and compares the target of each link with path, so path has
    // to be the absolute name the kernel reports. Numbers not in use fail in readlink and are
    // skipped.
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64], target[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t len = readlink(link, target, sizeof target - 1);
        if (len <= 0) continue;
        // readlink does not end the text with a zero byte; the size passed above keeps one byte
        // free for it.
        target[len] = '\0';
        if (path == target) ++n;
    }
    return n;
}

} // namespace

TEST_F(LogFileTest, OpeningAgainClosesTheSinkOpenBefore)
{
    const std::string second = temp_file("logtest2");
    ASSERT_FALSE(second.empty());
    log_open("upgrader", 7, LOG_TO_FILE, path_.c_str());
    // Confirms that the scan finds the open sink, without which the count of 0 below would prove
    // nothing.
    ASSERT_EQ(descriptors_of(path_), 1);
    log_open("upgrader", 7, LOG_TO_FILE, second.c_str());
    EXPECT_EQ(descriptors_of(path_), 0);
    log_error("second");
    EXPECT_EQ(read_all(path_.c_str()), "");
    EXPECT_NE(read_all(second.c_str()).find("second"), std::string::npos);
    log_close();
    unlink(second.c_str());
}

TEST(LogSinkTest, FileSinkWithoutPathOrUnopenablePathWritesNothing)
{
    const char *paths[] = {nullptr, "/nonexistent-folder-for-log-test/log.txt"};
    for (const char *path : paths) {
        SCOPED_TRACE(path ? path : "(none)");
        stdout_capture out;
        // Opening reports 0 even though there is no usable file; the descriptor of -1 is what
        // shows it.
        EXPECT_EQ(log_open("upgrader", 7, LOG_TO_FILE, path), 0);
        EXPECT_EQ(log_config.fd, -1);
        log_emerg("lost");
        log_close();
        // The message is lost, not diverted to standard output.
        EXPECT_EQ(out.finish(), "");
    }
}

TEST(LogSinkTest, StdoutSinkCloseKeepsStdoutOpenAndDropsLaterMessages)
{
    stdout_capture out;
    EXPECT_EQ(log_open("upgrader", 7, LOG_TO_STDOUT, nullptr), 0);
    EXPECT_EQ(log_config.fd, STDOUT_FILENO);
    log_info("shown");
    EXPECT_EQ(log_close(), 0);
    EXPECT_NE(fcntl(STDOUT_FILENO, F_GETFD), -1); // still open
    log_info("dropped");
    // Written directly to the descriptor, past the logger, to show that it still reaches the
    // captured file. The two lines expected below also show that the message logged after the
    // close is missing.
    ASSERT_EQ(write(STDOUT_FILENO, "after\n", 6), 6);
    std::vector<std::string> lines = text_lines(out.finish());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("upgrader <Info  > shown"), std::string::npos);
    EXPECT_EQ(lines[1], "after");
}

namespace {

// The system-log sinks write to the fixed /dev/log, so they run only inside a device root, whose
// /dev/log is a collector (one message a line, trailing line ends dropped).
class LogSyslogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";
        // These bodies call the logger directly and never start the upgrader, so the root does
        // without it.
        opts_.install_upgrader = false;
    }
    // Runs body inside a fresh root; returns the collected messages, and in *tid the thread id the
    // body logged from (as seen inside the root's PID namespace).
    std::string run(const std::function<void()> &body, std::string *tid)
    {
        sandbox sb(opts_);
        int status = sb.run_test([&body] {
            body();
            // The body runs in another process, so its thread id comes back through a file in the
            // root. It is taken on the same thread, right after the body, and therefore matches
            // the id in the logged prefix.
            FILE *f = fopen("/tmp/log_tid", "w");
            ASSERT_NE(f, nullptr);
            fprintf(f, "%ld", static_cast<long>(syscall(SYS_gettid)));
            fclose(f);
        });
        EXPECT_EQ(status, 0);
        *tid = sb.read("/tmp/log_tid");
        std::string all;
        for (const std::string &line : sb.syslog_lines())
            all += line + "\n";
        return all;
    }
    sandbox_options opts_;
};

} // namespace

TEST_F(LogSyslogTest, ShortPrefixLinesReachTheSystemLogLiterally)
{
    std::string tid;
    std::string all = run(
        [] {
            EXPECT_EQ(log_open("upgrader", 7, LOG_TO_SYSLOG, nullptr), 0);
            log_error("burn flash failed!\n");
            // The text holds conversions, %n among them, that would be acted on if the logger used
            // the finished message as a format again. The row below expects them literally.
            log_error("%s", "100%d %s%n");
            log_debug("detail");
            log_close();
            log_emerg("after close"); // sink 0 still reaches the system log after log_close
        },
        &tid);
    ASSERT_FALSE(tid.empty());
    // The priority is the level (user facility), the ident the stored name with the pid; the prefix
    // ends in a blank and the line format adds one, hence two blanks.
    struct row {
        const char *priority, *ident;
        std::string tail;
    };
    // The number in front is the user facility, 1 * 8, plus the level: error gives 8 + 3 = 11,
    // debug 8 + 7 = 15 and emergency 8 + 0 = 8.
    const row rows[] = {
        {"<11>", "upgrader[", "]: [" + tid + " <Error >]  burn flash failed!\n"},
        {"<11>", "upgrader[", "]: [" + tid + " <Error >]  100%d %s%n\n"},
        {"<15>", "upgrader[", "]: [" + tid + " <Debug >]  detail\n"},
        {"<8>", "", "]: [" + tid + " <Emerg >]  after close\n"}, // the ident went with closelog
    };
    size_t at = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.tail);
        // Each piece is searched for from the end of the one before, which checks the order within
        // a line and between lines while skipping the parts that vary, such as the time and the
        // pid. An empty ident matches at once, so the last row makes no demand on it.
        for (const std::string &piece : {std::string(r.priority), std::string(r.ident), r.tail}) {
            size_t found = all.find(piece, at);
            ASSERT_NE(found, std::string::npos) << "missing " << piece << " in:\n" << all;
            at = found + piece.size();
        }
    }
    EXPECT_EQ(all.find("upgrader <Error >"), std::string::npos) << all; // no long prefix on sink 0
}

TEST_F(LogSyslogTest, OtherSinkNumbersSendLongPrefixLinesToTheSystemLog)
{
    std::string tid;
    std::string all = run(
        [] {
            // 3 is a sink number other than the system-log, standard-output and file sinks used
            // above, and the message is still delivered, with the long prefix.
            log_open("upgrader", 7, 3, nullptr);
            log_error("burn flash failed!\n");
            log_close();
        },
        &tid);
    ASSERT_FALSE(tid.empty());
    // "[pid tid]: name tag message" after the time stamp; inside the root the body is not pid 1.
    std::string tail = " " + tid + "]: upgrader <Error > burn flash failed!\n";
    size_t found = all.find(tail);
    ASSERT_NE(found, std::string::npos) << all;
    // Goes back from the match to the start of its line to check the priority there. Without a
    // line end before it the match is in the first line, which starts at 0.
    size_t line_start = all.rfind('\n', found);
    line_start = line_start == std::string::npos ? 0 : line_start + 1;
    EXPECT_EQ(all.compare(line_start, 4, "<11>"), 0) << all;
}
