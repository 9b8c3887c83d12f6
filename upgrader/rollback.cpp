#include "rollback.h"

#include "fileops.h"
#include "libipc/log.h"
#include "platform/readall.h"
#include "platform/scoped.h"
#include "result.h"
#include "upgrader.h"
#include "upgrader_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>

// The counter text: one to 20 digits, a line end and the end of the file. Returns 0, or -1.
static int counter_parse(const char *text, size_t len, uint64_t *out)
{
    if (len < 2 || text[len - 1] != '\n') return -1;
    const char *end = text + len - 1;
    uint64_t value = 0;
    const auto [stop, ec] = std::from_chars(text, end, value);
    // from_chars takes no sign or blank, and reports a number past 2^64 - 1.
    if (ec != std::errc() || stop != end) return -1;
    *out = value;
    return 0;
}

int rollback_counter_read(const char *path, uint64_t *out)
{
    *out = 0;
    unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return errno == ENOENT ? ROLLBACK_COUNTER_NONE : -1;
    // One byte more than the longest record, so a longer file shows as one.
    char text[ROLLBACK_COUNTER_TEXT_LEN + 1];
    size_t got = 0;
    if (!read_all(fd.get(), text, sizeof text, &got)) return -1;
    if (got > ROLLBACK_COUNTER_TEXT_LEN) return -1;
    return counter_parse(text, got, out);
}

int rollback_counter_write(const char *path, uint64_t counter)
{
    char text[ROLLBACK_COUNTER_TEXT_LEN + 1];
    const int len = snprintf(text, sizeof text, "%" PRIu64 "\n", counter);
    return file_ops_replace(path, text, static_cast<size_t>(len));
}

int rollback_check(uint64_t counter)
{
    if (UPGRADER_PACKAGE_PUBKEY_LEN == 0) return 0;
    uint64_t recorded = 0;
    const int rc = rollback_counter_read(ROLLBACK_COUNTER_PATH, &recorded);
    if (rc < 0) {
        // Without the record nothing tells how old a package may be. Only root can write or remove
        // the file, so removing it (counter 0) is the way back, never a damaged file read as 0.
        log_error("rollback_check: %s holds no security counter; every package is refused until it "
                  "is removed\n",
                  ROLLBACK_COUNTER_PATH);
    } else if (counter < recorded) {
        log_error("rollback_check: security counter %" PRIu64 " is below %" PRIu64
                  ", that of the last package burned; package refused\n",
                  counter, recorded);
    } else {
        log_info("rollback_check: security counter %" PRIu64 ", last burned %" PRIu64 "\n", counter,
                 recorded);
        return 0;
    }
    log_error("%s", UPD_MSG_ROM_SIGNATURE_ERR);
    return UPG_ERR_SIGNATURE;
}

void rollback_record(uint64_t counter)
{
    if (UPGRADER_PACKAGE_PUBKEY_LEN == 0) return;
    // The configuration partition is unmounted once its block has been written back from the copy
    // taken before the burn: a file written now would land in the bare mount point. The copy still
    // holds the earlier record, so the device keeps that one.
    if (config_block_changed == 1) {
        log_warn("rollback_record: /config is not mounted; security counter %" PRIu64 " not recorded\n",
                 counter);
        return;
    }
    uint64_t recorded = 0;
    if (rollback_counter_read(ROLLBACK_COUNTER_PATH, &recorded) >= 0 && recorded >= counter) {
        log_info("rollback_record: security counter %" PRIu64 " kept\n", recorded);
        return;
    }
    if (rollback_counter_write(ROLLBACK_COUNTER_PATH, counter) < 0) {
        log_error("rollback_record: %s: %s; security counter %" PRIu64 " not recorded, or not synced\n",
                  ROLLBACK_COUNTER_PATH, strerror(errno), counter);
        return;
    }
    log_info("rollback_record: security counter %" PRIu64 " recorded in %s\n", counter,
             ROLLBACK_COUNTER_PATH);
}
