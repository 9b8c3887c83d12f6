// Every file this system rewrites, under real power-loss rules: the file operations of a save of the
// store (one, two in a row, over a flag or a backup left behind, and the recovery of a cut save), of
// a key-slot write and of the key-value rewrites are recorded through the file route, every state a
// cut may leave on the medium is built from them, and each is judged strictly after recovery (a
// fresh process's init): every variable holds its value from before or the one being saved, all from
// the same document, never a default; a flag never stands beside a backup that does not load; a
// configuration file holds its old text or its new one; the security counter's record holds the old
// counter or the new one, whole, and once its write has returned only the new one.
#include "libupgrader/devinfo/devinfo.h"
#include "libupgrader/devinfo/param.h"
#include "libupgrader/devinfo/persist.h"
#include "tests/support/crashstates.h"
#include "tests/support/files.h"
#include "tests/support/sandbox.h"
#include "upgrader/kv.h"
#include "upgrader/rollback.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

const char FALLBACK[] = "/flash/apps/configdata";
const char SETTINGS[] = "/config/Phone/General/Setting.conf";
const char SETTINGS_TEMP[] = "/config/Phone/General/Setting.conf.tmp";
const std::string COUNTER_TEMP = std::string(ROLLBACK_COUNTER_PATH) + ".tmp";
const char ABSENT[] = "(absent)";
// Every file a row may touch; an operation on any other fails the row.
const std::vector<std::string> WATCHED = {
    DEVINFO_STORE_PATH, DEVINFO_BACKUP_PATH, DEVINFO_FLAG_PATH,     FALLBACK,
    SETTINGS,           SETTINGS_TEMP,       ROLLBACK_COUNTER_PATH, COUNTER_TEMP};

/* ---- the documents ---- */

using values = std::map<std::string, std::string>; // variable -> value, ABSENT when it has none

// Before the save: twelve variables, a document of about 2 KiB, so the writes span several sectors.
values old_values(void)
{
    values v;
    for (int i = 0; i < 12; i++)
        v["var_" + std::to_string(i)] =
            "old-" + std::to_string(i) + "-" + std::string(90, static_cast<char>('a' + i));
    v["new_0"] = v["new_1"] = ABSENT;
    return v;
}

// A first save changes two values to shorter ones.
values mid_values(void)
{
    values v = old_values();
    v["var_5"] = "mid-5";
    v["var_9"] = "mid-9";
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

values document_values(mxml_node_t *doc)
{
    values v;
    for (const auto &entry : old_values()) {
        mxml_node_t *param = devinfo_find_exten_param(doc, entry.first.c_str());
        const char *value = param ? mxmlElementGetAttr(param, "value") : nullptr;
        v[entry.first] = value ? value : ABSENT;
    }
    return v;
}

values store_values(void)
{
    values v;
    for (const auto &entry : old_values()) {
        char buf[DEVINFO_VALUE_MAX + 2];
        v[entry.first] =
            kiv_devinfo_get_exten_variable(entry.first.c_str(), buf, sizeof buf) == 0 ? buf : ABSENT;
    }
    return v;
}

// Makes the document in memory hold now, as the setters would, without saving.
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

// A store holding the old values and a hardware-version slot.
bool make_old_store(void)
{
    if (kiv_devinfo_init() != 0) return false;
    for (const auto &[name, value] : old_values())
        if (value != ABSENT && kiv_devinfo_set_exten_variable(name.c_str(), value.c_str()) != 0) return false;
    return kiv_devinfo_set_hwver_key("9.79.0.0.1.0.0.0", 17) == 17;
}

bool save_values(const values &now)
{
    change_document(now);
    return devinfo_save(devinfo_state.document, 1) == 0;
}

/* ---- judging ---- */

int wait_code(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool one_of(const values &v, const std::vector<values> &allowed)
{
    for (const values &a : allowed)
        if (v == a) return true;
    return false;
}

std::string slots_of_store(void)
{
    return file_text(DEVINFO_STORE_PATH).substr(0, 256);
}

// What a row accepts after recovery.
struct store_rule {
    std::vector<values> allowed;     // the documents the values may all come from
    std::vector<std::string> slots;  // the key slots (bytes 0..255) the store may hold
    bool flag_alone_allowed = false; // the row starts with a flag whose backup was removed before it
};

// The flag vouches for its backup: the backup must be there, load, and hold an allowed document.
std::string judge_flag(const fs_files &cut, const store_rule &rule)
{
    if (!cut.count(DEVINFO_FLAG_PATH)) return "";
    if (!cut.count(DEVINFO_BACKUP_PATH)) return rule.flag_alone_allowed ? "" : "a flag without its backup";
    devinfo_set_path(DEVINFO_BACKUP_PATH);
    mxml_node_t *doc = devinfo_load(DEVINFO_DOC_OFFSET);
    if (!doc) return "a flag beside a backup that does not load";
    values v = document_values(doc);
    mxmlDelete(doc);
    return one_of(v, rule.allowed) ? "" : "a flag beside a backup of no allowed document";
}

// In a fresh process, with the cut state on the disk.
std::string judge_store(const fs_files &cut, const store_rule &rule)
{
    std::string why = judge_flag(cut, rule);
    if (!why.empty()) return why;
    if (kiv_devinfo_init() != 0) return "init fails";
    const values found = store_values();
    if (!one_of(found, rule.allowed)) return "the values are a mix, or a default";
    if (access(DEVINFO_BACKUP_PATH, F_OK) == 0) return "the backup is still there after init";
    if (access(DEVINFO_FLAG_PATH, F_OK) == 0 && !cut.count(DEVINFO_FLAG_PATH)) return "a flag appeared";
    const std::string slots = slots_of_store();
    bool slots_ok = false;
    for (const std::string &s : rule.slots)
        slots_ok = slots_ok || slots == s;
    if (!slots_ok) return "the key slots hold neither their old nor their new bytes";
    fflush(nullptr);
    pid_t again = fork();
    if (again == 0) _exit(kiv_devinfo_init() == 0 && store_values() == found ? 0 : 1);
    return wait_code(again) == 0 ? "" : "a second init finds other values";
}

std::string judge_text(const char *path, const std::vector<std::string> &texts)
{
    const std::string now = file_text(path);
    for (const std::string &t : texts)
        if (now == t) return "";
    return std::string(path) + " holds neither its old text nor its new one";
}

std::string describe(const fs_files &state)
{
    std::string text;
    for (const auto &[path, content] : state)
        text += " " + path + ":" + std::to_string(content.size());
    return text;
}

struct tally {
    size_t explored = 0, recovered = 0;
};

using judge_fn = std::function<std::string(const fs_files &cut)>;

// Writes each state that ops may leave from before, judges it in a fresh process and counts; a state
// a cut after all of ops may leave is judged by judge_returned instead, when there is one (a stricter
// judge: what may still be lost once they have returned). False when ops write a file that is not
// watched, which the states would then leave out.
bool explore(const char *row, const fs_files &before, const std::vector<fs_op> &ops, const judge_fn &judge,
             tally *out, const judge_fn &judge_returned = {})
{
    for (const std::string &path : crash_states_paths({}, ops)) {
        bool watched = false;
        for (const std::string &w : WATCHED)
            watched = watched || w == path;
        if (!watched) {
            fprintf(stderr, "%s: %s is written but not watched\n", row, path.c_str());
            return false;
        }
    }
    std::set<fs_files> returned;
    if (judge_returned)
        crash_states_explore_returned(before, ops, [&](const fs_files &state) { returned.insert(state); });
    out->explored += crash_states_explore(before, ops, [&](const fs_files &state) {
        crash_states_write(WATCHED, state);
        fflush(nullptr);
        pid_t child = fork();
        if (child == 0) {
            // A judge may change the files (a recovery, a next write), so each state gets one.
            const bool after = returned.count(state) != 0;
            std::string why = after ? judge_returned(state) : judge(state);
            if (after && !why.empty()) why += ", after the operations returned";
            if (!why.empty()) fprintf(stderr, "%s: %s;%s\n", row, why.c_str(), describe(state).c_str());
            fflush(nullptr);
            _exit(why.empty() ? 0 : 1);
        }
        if (wait_code(child) == 0) out->recovered++;
    });
    return true;
}

// Records act, from the files as they are, and explores what it may leave.
bool record_and_explore(const char *row, const std::function<bool()> &act, const judge_fn &judge, tally *out,
                        const judge_fn &judge_returned = {})
{
    const fs_files before = crash_states_read(WATCHED);
    std::vector<fs_op> ops;
    {
        fs_recorder recorder;
        if (!act()) return false;
        ops = recorder.ops();
    }
    return explore(row, before, ops, judge, out, judge_returned);
}

/* ---- the rows ---- */

struct crash_row {
    const char *name;
    std::function<bool(const char *name, tally *out)> run; // inside a fresh device root
};

store_rule rule_for(std::vector<values> allowed, bool flag_alone_allowed = false)
{
    store_rule rule;
    rule.allowed = std::move(allowed);
    rule.slots = {slots_of_store()};
    rule.flag_alone_allowed = flag_alone_allowed;
    return rule;
}

bool one_save(const char *name, tally *out)
{
    if (!make_old_store()) return false;
    const store_rule rule = rule_for({old_values(), new_values()});
    return record_and_explore(
        name, [] { return save_values(new_values()); },
        [&](const fs_files &cut) { return judge_store(cut, rule); }, out);
}

bool save_over_flag(const char *name, tally *out)
{
    if (!make_old_store() || !file_put(DEVINFO_FLAG_PATH, "")) return false;
    const store_rule rule = rule_for({old_values(), new_values()}, true);
    return record_and_explore(
        name, [] { return save_values(new_values()); },
        [&](const fs_files &cut) { return judge_store(cut, rule); }, out);
}

// The complete backup of a save of the middle values, left without its flag (a cut between the two).
bool save_over_backup(const char *name, tally *out)
{
    if (!make_old_store()) return false;
    const std::string store = file_text(DEVINFO_STORE_PATH);
    if (!save_values(mid_values())) return false;
    const std::string mid_store = file_text(DEVINFO_STORE_PATH);
    if (!file_put(DEVINFO_BACKUP_PATH, std::string(256, '\0') + mid_store.substr(256)) ||
        !file_put(DEVINFO_STORE_PATH, store))
        return false;
    const store_rule rule = rule_for({old_values(), new_values()});
    return record_and_explore(
        name, [] { return save_values(new_values()); },
        [&](const fs_files &cut) { return judge_store(cut, rule); }, out);
}

bool two_saves(const char *name, tally *out)
{
    if (!make_old_store()) return false;
    const store_rule rule = rule_for({old_values(), mid_values(), new_values()});
    return record_and_explore(
        name, [] { return save_values(mid_values()) && save_values(new_values()); },
        [&](const fs_files &cut) { return judge_store(cut, rule); }, out);
}

// The states of a cut save that leave the recovery real work (a flag, and a store that holds neither
// document), some of them; each is cut again anywhere in its recovery, which must then end with the
// new values.
bool cut_recovery(const char *name, tally *out)
{
    if (!make_old_store()) return false;
    const fs_files before = crash_states_read(WATCHED);
    const std::string old_store = before.at(DEVINFO_STORE_PATH);
    std::vector<fs_op> ops;
    {
        fs_recorder recorder;
        if (!save_values(new_values())) return false;
        ops = recorder.ops();
    }
    const std::string new_store = file_text(DEVINFO_STORE_PATH);
    std::vector<fs_files> first_cuts;
    crash_states_explore(before, ops, [&](const fs_files &state) {
        auto store = state.find(DEVINFO_STORE_PATH);
        if (state.count(DEVINFO_FLAG_PATH) && store != state.end() && store->second != old_store &&
            store->second != new_store)
            first_cuts.push_back(state);
    });
    if (first_cuts.empty()) return false;
    const store_rule rule = rule_for({new_values()});
    const size_t picks = 6, stride = first_cuts.size() > picks ? first_cuts.size() / picks : 1;
    for (size_t i = 0; i < first_cuts.size(); i += stride) {
        crash_states_write(WATCHED, first_cuts[i]);
        fflush(nullptr);
        // The recovery runs in a process of its own: init is once a process.
        pid_t child = fork();
        if (child == 0) {
            tally t;
            bool ok = record_and_explore(
                name, [] { return kiv_devinfo_init() == 0; },
                [&](const fs_files &cut) { return judge_store(cut, rule); }, &t);
            file_put("/tmp/sub-tally", std::to_string(t.explored) + " " + std::to_string(t.recovered));
            _exit(ok ? 0 : 1);
        }
        if (wait_code(child) != 0) return false;
        tally t;
        if (sscanf(file_text("/tmp/sub-tally").c_str(), "%zu %zu", &t.explored, &t.recovered) != 2)
            return false;
        out->explored += t.explored;
        out->recovered += t.recovered;
    }
    return true;
}

bool hwver_slot(const char *name, tally *out)
{
    if (!make_old_store()) return false;
    store_rule rule = rule_for({old_values()});
    std::string slots = slots_of_store();
    const char now[] = "9.79.0.0.2.0.0.0";
    slots.replace(128, sizeof now, now, sizeof now);
    rule.slots.push_back(slots);
    store_rule returned = rule; // once the set has returned, the slot holds its new bytes
    returned.slots = {slots};
    return record_and_explore(
        name, [&] { return kiv_devinfo_set_hwver_key(now, sizeof now) == static_cast<int>(sizeof now); },
        [&](const fs_files &cut) { return judge_store(cut, rule); }, out,
        [&](const fs_files &cut) { return judge_store(cut, returned); });
}

// A settings file of about 1.5 KiB with the key in its first lines, so a rewrite spans sectors.
std::string settings(const std::string &sync_value)
{
    std::string text = "[LANGUAGE]\nType=0\n[General]\nUpgradeSync=" + sync_value + "\n";
    for (int i = 0; i < 60; i++)
        text += "Option" + std::to_string(i) + "=value-" + std::to_string(i) + "\n";
    return text;
}

std::function<bool(const char *, tally *)> settings_rewrite(std::string was, int value, std::string now)
{
    return [=](const char *name, tally *out) {
        if (!file_put(SETTINGS, was)) return false;
        return record_and_explore(
            name, [&] { return config_write_int(SETTINGS, "UpgradeSync", value) == 0; },
            [&](const fs_files &) {
                return judge_text(SETTINGS, {was, now});
            },
            out);
    };
}

// The text with its zero bytes and line ends shown, for a message.
std::string shown(const std::string &text)
{
    std::string out;
    for (char c : text)
        out += c == '\0' ? std::string("\\0") : c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

// The record must read back as one of the allowed texts (none: no file, counter 0), and the next write
// must go through over whatever the cut left.
std::string judge_counter(const std::vector<std::string> &texts, uint64_t counter)
{
    uint64_t read = 0;
    const int rc = rollback_counter_read(ROLLBACK_COUNTER_PATH, &read);
    const std::string now = rc == ROLLBACK_COUNTER_NONE ? ABSENT : file_text(ROLLBACK_COUNTER_PATH);
    bool allowed = false;
    for (const std::string &t : texts)
        allowed = allowed || now == t;
    if (rc < 0) return "a damaged record \"" + shown(now) + "\"";
    if (!allowed) return "the record holds \"" + shown(now) + "\", not an allowed counter";
    if (rollback_counter_write(ROLLBACK_COUNTER_PATH, counter) != 0 ||
        file_text(ROLLBACK_COUNTER_PATH) != std::to_string(counter) + "\n")
        return "the next write fails over what the cut left";
    return "";
}

// was is the record before (ABSENT: none), left the temporary file an earlier cut left (ABSENT: none).
std::function<bool(const char *, tally *)> counter_write(std::string was, std::string left, uint64_t counter)
{
    return [=](const char *name, tally *out) {
        if ((was != ABSENT && !file_put(ROLLBACK_COUNTER_PATH, was)) ||
            (left != ABSENT && !file_put(COUNTER_TEMP, left)))
            return false;
        const std::string now = std::to_string(counter) + "\n";
        return record_and_explore(
            name, [&] { return rollback_counter_write(ROLLBACK_COUNTER_PATH, counter) == 0; },
            [&](const fs_files &) {
                return judge_counter({was, now}, counter);
            },
            out, [&](const fs_files &) { return judge_counter({now}, counter); });
    };
}

TEST(StoreCrashStates, EveryCutStateRecoversTheOldOrTheNewContent)
{
    if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";
    const crash_row rows[] = {
        {"a save", one_save},
        {"a save over a flag left alone", save_over_flag},
        {"a save over a complete backup left without its flag", save_over_backup},
        {"two saves in a row", two_saves},
        {"a cut during the recovery of a cut save", cut_recovery},
        {"a write of the hardware-version slot", hwver_slot},
        {"UpgradeSync, same length", settings_rewrite(settings("0"), 1, settings("1"))},
        {"UpgradeSync, shorter", settings_rewrite(settings("100"), 1, settings("1"))},
        {"UpgradeSync, longer", settings_rewrite(settings("5"), 123456, settings("123456"))},
        {"the first security counter", counter_write(ABSENT, ABSENT, 5)},
        {"a higher security counter", counter_write("5\n", ABSENT, 6)},
        {"the longest security counter", counter_write("5\n", ABSENT, UINT64_MAX)},
        {"a shorter security counter", counter_write("123456789\n", ABSENT, 7)},
        {"a security counter over a temporary file a cut left", counter_write("5\n", "9999999999", 7)},
    };
    tally total;
    for (const crash_row &row : rows) {
        SCOPED_TRACE(row.name);
        sandbox sb;
        // The tally comes back through a file of the root: the body runs in another process.
        int rc = sb.run([&row] {
            tally t;
            bool ok = row.run(row.name, &t);
            file_put("/tmp/tally", std::to_string(t.explored) + " " + std::to_string(t.recovered));
            return ok ? 0 : 1;
        });
        ASSERT_EQ(rc, 0);
        tally t;
        ASSERT_EQ(sscanf(sb.read("/tmp/tally").c_str(), "%zu %zu", &t.explored, &t.recovered), 2);
        printf("%s: %zu crash states, %zu recovered\n", row.name, t.explored, t.recovered);
        EXPECT_GT(t.explored, 1u);
        EXPECT_EQ(t.recovered, t.explored);
        total.explored += t.explored;
        total.recovered += t.recovered;
    }
    printf("store crash states: %zu explored, %zu recovered\n", total.explored, total.recovered);
    EXPECT_EQ(total.recovered, total.explored);
}

} // namespace
