#include "hwversion.h"

#include "libipc/log.h"
#include "libupgrader/devinfo/devinfo.h"
#include "platform/scoped.h"
#include "upgrader/savefile.h"
#include "upgrader_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

static constexpr int HWVER_ATTEMPTS = 5;
static constexpr size_t HWVER_READ_LEN = 100;
static constexpr mode_t HWVER_MODE = 0644; // read by the device's other programs too

void hardware_version_default_text(char *out, size_t out_len)
{
    snprintf(out, out_len, "%d.0.0.0.0.0.0.0", MODEL_DEFAULT);
}

// The slot's text, taken as its first 127 characters when it holds no zero byte; the default text
// when the slot cannot be read.
static void hardware_version_slot_text(char *text, size_t text_len)
{
    char slot[HWVER_SLOT_LEN + 1] = {};
    if (kiv_devinfo_get_hwver_key(slot, static_cast<int>(HWVER_SLOT_LEN)) < 0) {
        hardware_version_default_text(text, text_len);
        return;
    }
    slot[HWVER_SLOT_LEN - 1] = '\0';
    text_copy(text, text_len, slot);
}

// Publishes the text as the file directly, not through "echo %s > file": the slot's text never
// reaches a shell command line. The file is this program's own first: a link there would have root
// write another file, and a FIFO would hold the run or serve another text.
static int hardware_version_publish(const char *text)
{
    log_info("hwver write:%s > %s\n", text, HWVER_FILE);
    if (tmp_claim(HWVER_FILE, TMP_FILE, HWVER_MODE) < 0) return -1;
    unique_fd fd(open(HWVER_FILE, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid() || !tmp_fd_ours(fd.get())) return -1;
    size_t len = strlen(text);
    if (write(fd.get(), text, len) != static_cast<ssize_t>(len)) return -1;
    if (write(fd.get(), "\n", 1) != 1) return -1;
    return 0;
}

static bool hardware_version_file_ready(void)
{
    struct stat st {};
    return lstat(HWVER_FILE, &st) == 0 && st.st_size > 0;
}

// Reads the file only while it is this program's own regular file; anything else there now (it was
// replaced since the write) is not read, and the text just written is used instead.
static void hardware_version_load(const char *published, char *text, size_t text_len)
{
    unique_fd fd(open(HWVER_FILE, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid() || !tmp_fd_ours(fd.get())) {
        log_warn("%s is not this program's file, not read\n", HWVER_FILE);
        snprintf(text, text_len, "%s\n", published);
        return;
    }
    ssize_t n = read(fd.get(), text, text_len - 1);
    if (n < 0) n = 0;
    text[n] = '\0';
}

// Splits the file's text at "." into exactly eight numbers.
static int hardware_version_parse(char *text, uint8_t hw[HWVER_BYTES])
{
    char *save = nullptr;
    char *piece = strtok_r(text, ".", &save);
    if (!piece) {
        log_error("hwver read fail2\n");
        return -1;
    }
    size_t count = 0;
    for (; piece; piece = strtok_r(nullptr, ".", &save)) {
        if (count == HWVER_BYTES) {
            log_error("read hwver fail1\n");
            return -1;
        }
        hw[count++] = static_cast<uint8_t>(strtol(piece, nullptr, 10));
    }
    if (count < HWVER_BYTES) {
        log_error("hwver read fail2\n");
        return -1;
    }
    return 0;
}

int hardware_version_read(uint8_t hw[HWVER_BYTES])
{
    char published[HWVER_SLOT_LEN] = {};
    for (int attempt = 0; attempt < HWVER_ATTEMPTS; ++attempt) {
        hardware_version_slot_text(published, sizeof published);
        if (hardware_version_publish(published) < 0) return -1;
        if (hardware_version_file_ready()) break;
    }

    char text[HWVER_READ_LEN + 1] = {}; // one more than is read, so the text stays terminated
    hardware_version_load(published, text, sizeof text);
    log_debug("hardware_version:%s\n", text);
    if (hardware_version_parse(text, hw) < 0) return -1;
    log_info("hw_version: %d.%d.%d.%d.%d.%d.%d.%d\n", hw[0], hw[1], hw[2], hw[3], hw[4], hw[5], hw[6], hw[7]);
    return 0;
}
