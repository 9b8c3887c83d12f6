// One save of a changed document under real power-loss rules: its file operations are recorded,
// every state a cut may leave on the medium is built from them, and init must make of each a store
// in which every variable holds its value from before the save or the one being saved.
#include "libupgrader/devinfo/devinfo.h"
#include "libupgrader/devinfo/fileops.h"
#include "libupgrader/devinfo/param.h"
#include "libupgrader/devinfo/persist.h"
#include "tests/support/crashstates.h"
#include "tests/support/files.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

const char FALLBACK[] = "/flash/apps/configdata";
const std::vector<std::string> WATCHED = {DEVINFO_STORE_PATH, DEVINFO_BACKUP_PATH, DEVINFO_FLAG_PATH,
                                          FALLBACK};
const char ABSENT[] = "(absent)";

/* ---- the recording route: streams over real files whose writes are noted as they reach the file ---- */

fs_recording recording;

void note(fs_op::kind_t kind, const std::string &path, uint64_t offset = 0, std::string data = "")
{
    recording.add(fs_op{kind, path, offset, std::move(data)});
}

struct recorded_stream {
    int fd;
    std::string path;
};
std::map<FILE *, recorded_stream *> open_streams;

ssize_t stream_read(void *cookie, char *buf, size_t size)
{
    return read(static_cast<recorded_stream *>(cookie)->fd, buf, size);
}

ssize_t stream_write(void *cookie, const char *buf, size_t size)
{
    auto *s = static_cast<recorded_stream *>(cookie);
    off_t at = lseek(s->fd, 0, SEEK_CUR);
    ssize_t n = write(s->fd, buf, size);
    if (n > 0) note(fs_op::WRITE, s->path, static_cast<uint64_t>(at), std::string(buf, n));
    return n;
}

int stream_seek(void *cookie, off64_t *pos, int whence)
{
    off_t at = lseek(static_cast<recorded_stream *>(cookie)->fd, *pos, whence);
    if (at < 0) return -1;
    *pos = at;
    return 0;
}

int stream_close(void *cookie)
{
    auto *s = static_cast<recorded_stream *>(cookie);
    int rc = close(s->fd);
    delete s;
    return rc;
}

FILE *recorded_open(const char *path, const char *mode)
{
    int flags = mode[0] == 'r' ? (mode[1] == '+' ? O_RDWR : O_RDONLY) : O_RDWR | O_CREAT | O_TRUNC;
    bool existed = access(path, F_OK) == 0;
    int fd = open(path, flags, 0644);
    if (fd < 0) return nullptr;
    if (!existed && (flags & O_CREAT)) note(fs_op::CREATE, path);
    if (existed && (flags & O_TRUNC)) note(fs_op::TRUNCATE, path, 0);
    auto *s = new recorded_stream{fd, path};
    FILE *stream = fopencookie(s, mode, {stream_read, stream_write, stream_seek, stream_close});
    open_streams[stream] = s;
    return stream;
}

int recorded_sync(FILE *stream)
{
    recorded_stream *s = open_streams[stream];
    int rc = fsync(s->fd);
    if (rc == 0) note(fs_op::FSYNC, s->path);
    return rc;
}

int recorded_close(FILE *stream)
{
    open_streams.erase(stream);
    return fclose(stream);
}

int recorded_unlink(const char *path)
{
    int rc = unlink(path);
    if (rc == 0) note(fs_op::UNLINK, path);
    return rc;
}

int recorded_sync_folder(const char *path)
{
    int rc = DEVINFO_SYSTEM_FILE_OPS.sync_folder(path);
    if (rc == 0) note(fs_op::FSYNC_FOLDER, path);
    return rc;
}

const devinfo_file_ops RECORDING_FILE_OPS = {
    .open = recorded_open,
    .sync = recorded_sync,
    .close = recorded_close,
    .unlink = recorded_unlink,
    .sync_folder = recorded_sync_folder,
};

/* ---- the documents ---- */

using values = std::map<std::string, std::string>; // variable -> value, ABSENT when it has none

std::string old_value(int i)
{
    return "old-" + std::to_string(i) + "-" + std::string(90, static_cast<char>('a' + i));
}

// Before the save: twelve variables, a document of about 2 KiB, so the writes span several sectors.
values old_values(void)
{
    values v;
    for (int i = 0; i < 12; i++)
        v["var_" + std::to_string(i)] = old_value(i);
    v["new_0"] = v["new_1"] = ABSENT;
    return v;
}

// The save changes four values (to longer ones, so what follows them moves), adds two variables and
// removes one.
values new_values(void)
{
    values v = old_values();
    for (int i = 0; i < 4; i++)
        v["var_" + std::to_string(i)] =
            "new-" + std::to_string(i) + std::string(140, static_cast<char>('A' + i));
    v["new_0"] = "added-0";
    v["new_1"] = "added-1";
    v["var_11"] = ABSENT;
    return v;
}

values store_values(const values &names)
{
    values v;
    for (const auto &entry : names) {
        char buf[DEVINFO_VALUE_MAX + 2];
        v[entry.first] =
            kiv_devinfo_get_exten_variable(entry.first.c_str(), buf, sizeof buf) == 0 ? buf : ABSENT;
    }
    return v;
}

// Makes the document in memory the new one, as the setters would, without saving.
void change_document(const values &now)
{
    mxml_node_t *doc = devinfo_state.document;
    mxml_node_t *exten = mxmlFindElement(doc, doc, "exten", nullptr, nullptr, MXML_DESCEND);
    for (const auto &[name, value] : now) {
        mxml_node_t *param = devinfo_find_exten_param(doc, name.c_str());
        if (value == ABSENT) {
            if (param) mxmlDelete(param);
            continue;
        }
        if (!param) {
            param = mxmlNewElement(exten, "param");
            mxmlElementSetAttr(param, "name", name.c_str());
        }
        mxmlElementSetAttr(param, "value", value.c_str());
    }
}

/* ---- judging one state ---- */

int wait_code(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// In a fresh process: init, then every variable old or new, the backup gone, and a second init
// (another fresh process) finding the same values. Exit status 0 when all hold.
int judge_state(void)
{
    const values before = old_values(), after = new_values();
    if (kiv_devinfo_init() != 0) return 1;
    values found = store_values(before);
    for (const auto &[name, value] : found) {
        if (value != before.at(name) && value != after.at(name)) {
            fprintf(stderr, "  %s holds neither value: %.40s\n", name.c_str(), value.c_str());
            return 2;
        }
    }
    if (access(DEVINFO_BACKUP_PATH, F_OK) == 0) return 3;
    fflush(nullptr);
    pid_t again = fork();
    if (again == 0) _exit(kiv_devinfo_init() == 0 && store_values(before) == found ? 0 : 4);
    return wait_code(again);
}

std::string describe(const fs_files &state)
{
    std::string text;
    for (const auto &[path, content] : state)
        text += " " + path + ":" + std::to_string(content.size());
    return text;
}

struct scenario {
    const char *name;
    bool stale_flag;   // a flag left behind by an earlier save cut short after its backup was gone
    bool stale_backup; // a backup without flag, from a save cut short while writing it
};

struct tally {
    size_t explored = 0, recovered = 0;
};

// Builds the old store, records one save of the new document, and judges every state.
int explore_save(const scenario &sc, tally *out)
{
    if (kiv_devinfo_init() != 0) return 10;
    for (const auto &[name, value] : old_values())
        if (value != ABSENT && kiv_devinfo_set_exten_variable(name.c_str(), value.c_str()) != 0) return 11;
    if (sc.stale_flag) file_put(DEVINFO_FLAG_PATH, "");
    if (sc.stale_backup) file_put(DEVINFO_BACKUP_PATH, std::string(256, '\0') + std::string(700, 'x'));
    const fs_files before = crash_states_read(WATCHED);
    change_document(new_values());
    recording.clear();
    devinfo_file_route = &RECORDING_FILE_OPS;
    int rc = devinfo_save(devinfo_state.document, 1);
    devinfo_file_route = &DEVINFO_SYSTEM_FILE_OPS;
    if (rc != 0) return 12;
    out->explored = crash_states_explore(before, recording.ops(), [&](const fs_files &state) {
        crash_states_write(WATCHED, state);
        fflush(nullptr);
        pid_t judge = fork();
        if (judge == 0) _exit(judge_state());
        int verdict = wait_code(judge);
        if (verdict == 0)
            out->recovered++;
        else
            fprintf(stderr, "%s: state lost data (%d):%s\n", sc.name, verdict, describe(state).c_str());
    });
    return 0;
}

TEST(DevinfoCrashStates, EveryStateOfACutSaveRecoversTheOldOrTheNewValues)
{
    if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";
    const scenario scenarios[] = {
        {"no backup files", false, false},
        {"a flag left behind", true, false},
        {"a backup left behind", false, true},
    };
    tally total;
    for (const scenario &sc : scenarios) {
        SCOPED_TRACE(sc.name);
        sandbox sb;
        // The tally comes back through a file of the root: the body runs in another process.
        int rc = sb.run([&sc] {
            tally t;
            int code = explore_save(sc, &t);
            file_put("/tmp/tally", std::to_string(t.explored) + " " + std::to_string(t.recovered));
            return code;
        });
        ASSERT_EQ(rc, 0);
        tally t;
        ASSERT_EQ(sscanf(sb.read("/tmp/tally").c_str(), "%zu %zu", &t.explored, &t.recovered), 2);
        EXPECT_GT(t.explored, 1u);
        EXPECT_EQ(t.recovered, t.explored);
        total.explored += t.explored;
        total.recovered += t.recovered;
    }
    printf("store crash states: %zu explored, %zu recovered\n", total.explored, total.recovered);
}

} // namespace
