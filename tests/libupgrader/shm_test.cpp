/*
 * Exercises the attach, create, size and release calls on real System V segments. Bodies go
 * through run_logged, which gives each call its own sandbox and hands back a status to check
 * outside; some tests also search the log text. make_segment plays the producer with raw calls,
 * and attaches, size_of and key_exists ask the kernel directly, so these checks don't lean on the
 * code under test. Attaching prefers SHM_KEY_FIRST, while release removes the segment under
 * SHM_KEY_UPGRADE.
 */
#include "libupgrader/shm.h"

#include "libipc/log.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

// Segments live in the sandbox's own IPC namespace, so the fixed keys never meet the machine's.

namespace {

constexpr char LOG_PATH[] = "/tmp/shm_test.log";

// A producer's segment: the state word at byte 4 and a marker where the image starts.
int make_segment(key_t key, size_t size, int32_t state, const char *marker)
{
    // IPC_EXCL makes this fail when the key is already taken, so a test never fills a segment it
    // did not create.
    int id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0) return -1;
    void *addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void *>(-1)) return -1;
    uint8_t *bytes = static_cast<uint8_t *>(addr);
    memcpy(bytes + 4, &state, sizeof state);
    // Copies the terminating NUL too, because the tests read the marker back as a C string. The
    // segment must hold 32 bytes plus that string.
    memcpy(bytes + 32, marker, strlen(marker) + 1);
    // The segment outlives the detach with no attachments left, so a later count shows just what
    // the code under test has mapped.
    shmdt(addr);
    return id;
}

long attaches(int id)
{
    struct shmid_ds ds {};
    if (shmctl(id, IPC_STAT, &ds) < 0) return -1;
    return static_cast<long>(ds.shm_nattch);
}

long size_of(int id)
{
    struct shmid_ds ds {};
    if (shmctl(id, IPC_STAT, &ds) < 0) return -1;
    return static_cast<long>(ds.shm_segsz);
}

bool key_exists(key_t key)
{
    // Without IPC_CREAT this is a pure lookup, and size 0 matches a segment of whatever size.
    return shmget(key, 0, 0) >= 0;
}

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Runs body in a fresh sandbox with the log going to LOG_PATH; returns the log text, and the
// body's status through *status.
std::string run_logged(const std::function<int()> &body, int *status)
{
    // Must outlive the run, since the log is read back through it afterwards.
    sandbox sb;
    *status = sb.run([&] {
        log_open("shm_test", 7, LOG_TO_FILE, LOG_PATH);
        int rc = body();
        log_close();
        return rc;
    });
    return sb.read(LOG_PATH);
}

} // namespace

TEST(Shm, UpgradeKeyAloneIsAttachedThenRemoved)
{
    if (!sandbox::available()) GTEST_SKIP() << "no user namespaces here";
    int status = -1;
    std::string log = run_logged(
        [] {
            int id = make_segment(SHM_KEY_UPGRADE, 4096, -3, "ROM!");
            EXPECT_GE(id, 0);
            int attached = -1;
            UpgradeShm *shm = shm_attach(&attached);
            EXPECT_NE(shm, nullptr);
            // EXPECT_NE records a failure but carries on, so this stops before the null pointer is
            // used. The ASSERT macros can't do it here: they return void, and the body returns an
            // int.
            if (!shm) return 1;
            EXPECT_EQ(attached, id);
            EXPECT_EQ(shm_get_state(shm), -3);
            uint8_t *rom = shm_rom_addr(shm);
            EXPECT_EQ(rom, reinterpret_cast<uint8_t *>(shm) + 32);
            EXPECT_STREQ(reinterpret_cast<const char *>(rom), "ROM!");
            EXPECT_EQ(attaches(id), 1);
            EXPECT_EQ(shm_segment_size(id), 4096);
            EXPECT_EQ(shm_image_size(id), 4096 - 32);
            shm_release(shm);
            EXPECT_FALSE(key_exists(SHM_KEY_UPGRADE));
            return 0;
        },
        &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(has(log, "Size of memory segment is 4096\n")) << log;
    EXPECT_TRUE(has(log, "Numbre of attaches 0\n")) << log;
    EXPECT_TRUE(has(log, "Memory attached at ")) << log;
    EXPECT_TRUE(has(log, "detach the shared memory\n")) << log;
    EXPECT_FALSE(has(log, "Failed to delete shared memory")) << log;
}

// The two segments differ in size, state and marker, so each check tells which one was attached:
// 8192 bytes, 7 and "first" against 4096, 3 and "upgrade". Release then unmaps the first but
// removes the other.
TEST(Shm, FirstKeyWinsButReleaseRemovesTheUpgradeKey)
{
    if (!sandbox::available()) GTEST_SKIP() << "no user namespaces here";
    int status = -1;
    run_logged(
        [] {
            int first = make_segment(SHM_KEY_FIRST, 8192, 7, "first");
            int upgrade = make_segment(SHM_KEY_UPGRADE, 4096, 3, "upgrade");
            EXPECT_GE(first, 0);
            EXPECT_GE(upgrade, 0);
            int attached = -1;
            UpgradeShm *shm = shm_attach(&attached);
            EXPECT_NE(shm, nullptr);
            if (!shm) return 1;
            EXPECT_EQ(attached, first);
            EXPECT_EQ(shm_get_state(shm), 7);
            EXPECT_STREQ(reinterpret_cast<const char *>(shm_rom_addr(shm)), "first");
            EXPECT_EQ(shm_segment_size(first), 8192);
            EXPECT_EQ(shm_image_size(first), 8192 - 32);
            shm_release(shm);
            EXPECT_TRUE(key_exists(SHM_KEY_FIRST));
            EXPECT_EQ(attaches(first), 0); // detached all the same
            EXPECT_FALSE(key_exists(SHM_KEY_UPGRADE));
            return 0;
        },
        &status);
    EXPECT_EQ(status, 0);
}

TEST(Shm, FirstKeyAloneIsAttachedAndReleaseLeavesIt)
{
    if (!sandbox::available()) GTEST_SKIP() << "no user namespaces here";
    int status = -1;
    std::string log = run_logged(
        [] {
            int first = make_segment(SHM_KEY_FIRST, 4096, 1, "first");
            UpgradeShm *shm = shm_attach(nullptr);
            EXPECT_NE(shm, nullptr);
            if (!shm) return 1;
            EXPECT_EQ(shm_get_state(shm), 1);
            shm_release(shm);
            EXPECT_TRUE(key_exists(SHM_KEY_FIRST));
            // With no segment under the upgrade key, release leaves the mapping in place: the
            // count stays 1, and the log has no detach line.
            EXPECT_EQ(attaches(first), 1);
            return 0;
        },
        &status);
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(has(log, "detach the shared memory")) << log;
}

TEST(Shm, NoSegmentGivesNone)
{
    if (!sandbox::available()) GTEST_SKIP() << "no user namespaces here";
    int status = -1;
    run_logged(
        [] {
            int attached = -1;
            EXPECT_EQ(shm_attach(&attached), nullptr);
            EXPECT_EQ(attached, -1);
            // The id still holds -1 after the failed attach, and both size calls answer -1 for it.
            EXPECT_EQ(shm_segment_size(attached), -1);
            EXPECT_EQ(shm_image_size(attached), -1);
            shm_release(nullptr);
            return 0;
        },
        &status);
    EXPECT_EQ(status, 0);
}

TEST(Shm, CreateSizesANewSegmentByHotplugAndAttachesAnOldOne)
{
    if (!sandbox::available()) GTEST_SKIP() << "no user namespaces here";
    // An existing size of 0 means no segment is made beforehand; size is the expected result in
    // bytes, 16 MiB or 32 MiB for a new segment. In the last row the old 4096 bytes win although
    // the hotplug file is there.
    struct row {
        const char *name;
        bool hotplug;
        size_t existing;
        long size;
    };
    const row rows[] = {
        {"no hotplug", false, 0, 0x1000000},
        {"hotplug", true, 0, 0x2000000},
        {"existing segment", true, 4096, 4096},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        int status = -1;
        run_logged(
            [&] {
                if (!r.hotplug) unlink(SHM_HOTPLUG_PATH);
                if (r.hotplug) {
                    // The mkdir results are ignored because the directories may exist already; a
                    // real failure shows when fopen fails. An empty file is enough, as just its
                    // presence counts.
                    mkdir("/app", 0755);
                    mkdir("/app/bin", 0755);
                    FILE *f = fopen(SHM_HOTPLUG_PATH, "w");
                    if (!f) return 90;
                    fclose(f);
                }
                if (r.existing) {
                    EXPECT_GE(make_segment(SHM_KEY_UPGRADE, r.existing, 5, "old"), 0);
                }
                UpgradeShm *shm = shm_create();
                EXPECT_NE(shm, nullptr);
                if (!shm) return 1;
                int id = shmget(SHM_KEY_UPGRADE, 0, 0);
                EXPECT_EQ(size_of(id), r.size);
                shm_set_state(shm, 2);
                // A second mapping of the same segment shows that the state reached shared memory
                // at byte 4, not merely the creator's own view.
                void *other = shmat(id, nullptr, SHM_RDONLY); // what the upgrader would see
                EXPECT_NE(other, reinterpret_cast<void *>(-1));
                int32_t state = 0;
                memcpy(&state, static_cast<const uint8_t *>(other) + 4, sizeof state);
                EXPECT_EQ(state, 2);
                return 0;
            },
            &status);
        EXPECT_EQ(status, 0);
    }
}
