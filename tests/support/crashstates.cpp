// The crash-state explorer: a logical replay of each prefix, then every combination of what may be
// missing on the medium; and the recording route.
#include "tests/support/crashstates.h"

#include "tests/support/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>

namespace {

// Works out which file-system states a power cut can leave after a list of file operations, and
// records such lists. explore_from replays a prefix of the list into inodes and name changes,
// choice_points gives one digit to each operation no fsync covers, and build_state rebuilds the
// files for each setting of the digits. Both walk the operations in the same order, which is all
// that ties a digit to its operation. The lists come from the second half: while an fs_recorder
// lives, file_ops_route leads to functions that call FILE_OPS_SYSTEM and note what succeeded in
// one shared recording.
constexpr uint64_t SECTOR = 512;
constexpr size_t ALL_SUBSETS_UP_TO = 6; // sectors of a write whose every subset is tried

// The result is compared as text with the path of an FSYNC_FOLDER, so both must be spelled alike.
// "/d/f" gives "/d"; "/f", and a name with no slash, give "/".
std::string folder_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

using sector_set = std::vector<bool>; // one flag per sector of a write: on the medium or not

// The sector subsets tried for a write of count sectors, the whole write first.
std::vector<sector_set> sector_subsets(size_t count)
{
    std::vector<sector_set> sets;
    auto add = [&](const sector_set &s) {
        if (std::find(sets.begin(), sets.end(), s) == sets.end()) sets.push_back(s);
    };
    if (count <= ALL_SUBSETS_UP_TO) {
        // Counts down from all ones so that the whole write comes first: for two sectors the bits
        // run 3, 2, 1, 0. An empty write has no sectors and still gets one (empty) set, so apply
        // never takes a remainder by zero.
        for (size_t bits = (size_t{1} << count); bits-- > 0;) {
            sector_set s(count);
            for (size_t i = 0; i < count; i++)
                s[i] = (bits >> i) & 1;
            add(s);
        }
        return sets;
    }
    // The whole write must stay at index 0, because build_state applies a durable write with
    // choice 0.
    add(sector_set(count, true));
    add(sector_set(count, false));
    // Lengths 0 and count are the two sets added above. Of the 4 * count sets built here, four
    // repeat others (a prefix of one sector is also that sector alone, for example) and add drops
    // them: 8 sectors give 28 sets instead of 256.
    for (size_t j = 1; j < count; j++) {
        sector_set prefix(count, false), suffix(count, false);
        for (size_t i = 0; i < j; i++) {
            prefix[i] = true;
            suffix[count - 1 - i] = true;
        }
        add(prefix);
        add(suffix);
    }
    for (size_t i = 0; i < count; i++) {
        sector_set missing(count, true), present(count, false);
        missing[i] = false;
        present[i] = true;
        add(missing);
        add(present);
    }
    return sets;
}

// The sectors of the file that a write covers: [start, end) of each piece.
std::vector<std::pair<uint64_t, uint64_t>> pieces_of(const fs_op &op)
{
    std::vector<std::pair<uint64_t, uint64_t>> pieces;
    uint64_t end = op.offset + op.data.size();
    for (uint64_t at = op.offset; at < end;) {
        // The next sector boundary strictly above at, so the loop moves on even from an aligned
        // offset. 1000 bytes at 600 give [600, 1024), [1024, 1536) and [1536, 1600).
        uint64_t next = std::min(end, (at / SECTOR + 1) * SECTOR);
        pieces.emplace_back(at, next);
        at = next;
    }
    return pieces;
}

// One WRITE or TRUNCATE of an inode. op points into the caller's list, which must outlive the
// replay; subsets stays empty for a truncation, so the kind has to be tested before subsets is
// used.
struct data_op {
    const fs_op *op = nullptr;
    bool durable = false; // covered by a later fsync of the file
    bool extends = false; // WRITE: past the file's length when it ran, so the length may lag
    std::vector<sector_set> subsets;
};

// A file's content apart from its names. It is known by its index in replay::inodes and stays
// there after an unlink or a rename over it, since a state may bring the old name back.
struct inode {
    std::string content; // on the medium before the first operation
    uint64_t length;     // as the replay has it, everything there
    std::vector<data_op> ops;
};

struct name_op {
    const fs_op *op;
    size_t inode;
    bool durable = false; // covered by a later fsync of the folder
};

// The prefix replayed in the names it had when each operation ran.
struct replay {
    std::vector<inode> inodes;
    std::map<std::string, size_t> initial_names;
    std::vector<name_op> name_ops;
};

// The length is compared before it is raised, with all earlier operations taken as done. If an
// unsynced truncation turns out missing, a write marked as extending may not extend; its two
// length choices then give equal states, which explore_from merges.
void replay_data(inode *node, const fs_op &op)
{
    data_op d;
    d.op = &op;
    if (op.kind == fs_op::TRUNCATE) {
        node->length = op.offset;
    } else {
        uint64_t end = op.offset + op.data.size();
        d.extends = end > node->length;
        d.subsets = sector_subsets(pieces_of(op).size());
        node->length = std::max(node->length, end);
    }
    node->ops.push_back(std::move(d));
}

// Runs the first prefix operations on names and inodes, marking what each fsync covers. An
// operation on a path that has no name at that moment is ignored.
replay replay_prefix(const fs_files &before, const std::vector<fs_op> &ops, size_t prefix)
{
    replay r;
    std::map<std::string, size_t> names;
    for (const auto &[path, content] : before) {
        names[path] = r.inodes.size();
        r.inodes.push_back({content, content.size(), {}});
    }
    r.initial_names = names;
    for (size_t i = 0; i < prefix; i++) {
        const fs_op &op = ops[i];
        auto named = names.find(op.path);
        switch (op.kind) {
        case fs_op::CREATE:
            // The index is taken before the push, so it is that of the new inode. An inode that
            // had this name before keeps its own place and operations.
            names[op.path] = r.inodes.size();
            r.inodes.push_back({"", 0, {}});
            r.name_ops.push_back({&op, names[op.path]});
            break;
        case fs_op::UNLINK:
            if (named == names.end()) break;
            r.name_ops.push_back({&op, named->second});
            names.erase(named);
            break;
        case fs_op::RENAME:
            if (named == names.end()) break;
            r.name_ops.push_back({&op, named->second});
            names[op.to] = named->second;
            names.erase(op.path);
            break;
        case fs_op::WRITE:
        case fs_op::TRUNCATE:
            if (named != names.end()) replay_data(&r.inodes[named->second], op);
            break;
        // Covers the operations this inode has had so far, whatever name they were made under.
        // Later ones are added with durable unset, and the name itself stays open until its folder
        // is synced.
        case fs_op::FSYNC:
            if (named == names.end()) break;
            for (data_op &d : r.inodes[named->second].ops)
                d.durable = true;
            break;
        case fs_op::FSYNC_FOLDER:
            for (name_op &n : r.name_ops)
                if (folder_of(n.op->path) == op.path) n.durable = true;
            break;
        }
    }
    return r;
}

// The number of outcomes apply can tell apart for this operation. 1024 bytes written over a
// 600-byte file cover two sectors and extend it: 4 subsets times 2 lengths make 8.
size_t ways(const data_op &d)
{
    if (d.op->kind == fs_op::TRUNCATE) return 2;
    return d.subsets.size() * (d.extends ? 2 : 1);
}

// Applies one data operation as choice says. A truncation: 0 there, 1 missing. A write: the sector
// subset choice % subsets, with the new length there for choice < subsets (or when it does not extend).
void apply(std::string *content, const data_op &d, size_t choice)
{
    const fs_op &op = *d.op;
    if (op.kind == fs_op::TRUNCATE) {
        if (choice == 0) content->resize(static_cast<size_t>(op.offset), '\0');
        return;
    }
    const sector_set &present = d.subsets[choice % d.subsets.size()];
    // With four subsets, choices 0 to 3 use them with the new length and 4 to 7 use the same ones
    // with the old.
    const bool length_there = !d.extends || choice < d.subsets.size();
    size_t end = static_cast<size_t>(op.offset + op.data.size()); // the files of a test are small
    if (length_there && content->size() < end) content->resize(end, '\0');
    const auto pieces = pieces_of(op);
    for (size_t i = 0; i < pieces.size(); i++) {
        if (!present[i]) continue;
        size_t from = static_cast<size_t>(pieces[i].first), to = static_cast<size_t>(pieces[i].second);
        to = std::min(to, content->size()); // past the length on the medium the data is not seen
        // A piece wholly past the length is skipped; replace would throw for a start beyond the
        // end of the string.
        if (from >= to) continue;
        // File positions become positions in the data by taking off the offset: for 20 bytes
        // written at 500, the piece [512, 520) takes 8 bytes from data position 12.
        content->replace(from, to - from, op.data, from - static_cast<size_t>(op.offset), to - from);
    }
}

// Each operation not on the medium is one digit of a mixed-radix counter over the combinations.
struct choice_point {
    size_t radix;
    size_t value = 0;
};

// Contents are settled first, for each inode, and names after that. A durable operation is applied
// in full and uses no digit, so next has to skip exactly what choice_points skipped.
fs_files build_state(const replay &r, const std::vector<choice_point> &choices)
{
    size_t next = 0;
    std::vector<std::string> contents;
    for (const inode &node : r.inodes) {
        std::string content = node.content;
        for (const data_op &d : node.ops)
            apply(&content, d, d.durable ? 0 : choices[next++].value);
        contents.push_back(content);
    }
    std::map<std::string, size_t> names = r.initial_names;
    for (const name_op &n : r.name_ops) {
        bool kept = n.durable || choices[next++].value == 0;
        if (!kept) continue;
        const std::string &path = n.op->path;
        auto named = names.find(path);
        // An earlier name change may be missing from this state, so the path can name another
        // inode or nothing; only a name that still leads to this inode is removed.
        bool here = named != names.end() && named->second == n.inode;
        switch (n.op->kind) {
        case fs_op::CREATE:
            names[path] = n.inode;
            break;
        case fs_op::UNLINK:
            if (here) names.erase(named);
            break;
        case fs_op::RENAME:
            if (here) names.erase(named);
            // The new name is set even if the old one never reached the medium: with a creation
            // lost and the rename kept, the file appears under its new name alone.
            names[n.op->to] = n.inode;
            break;
        default:
            break;
        }
    }
    // Inodes left without a name drop out. One inode can also show under two names: with a to b
    // missing and b to c kept, both a and c have its content.
    fs_files state;
    for (const auto &[path, node] : names)
        state[path] = contents[node];
    return state;
}

std::vector<choice_point> choice_points(const replay &r)
{
    std::vector<choice_point> points;
    for (const inode &node : r.inodes)
        for (const data_op &d : node.ops)
            if (!d.durable) points.push_back({ways(d)});
    for (const name_op &n : r.name_ops)
        if (!n.durable) points.push_back({2});
    return points;
}

// Steps the digits like an odometer, the first one fastest: radixes 2 and 3 give 00, 10, 01, 11,
// 02, 12. Returns false once all are back at zero, and at once when there are no digits.
bool advance(std::vector<choice_point> *points)
{
    for (choice_point &p : *points) {
        if (++p.value < p.radix) return true;
        p.value = 0;
    }
    return false;
}

// The size stands before the content, so contents with zero bytes in them cannot make two
// different states share a key.
std::string key_of(const fs_files &state)
{
    std::string key;
    for (const auto &[path, content] : state)
        key += path + '\0' + std::to_string(content.size()) + '\0' + content;
    return key;
}

} // namespace

namespace {

size_t explore_from(size_t first_prefix, const fs_files &before, const std::vector<fs_op> &ops,
                    const std::function<void(const fs_files &state)> &visit)
{
    std::set<std::string> seen;
    for (size_t prefix = first_prefix; prefix <= ops.size(); prefix++) {
        replay r = replay_prefix(before, ops, prefix);
        std::vector<choice_point> points = choice_points(r);
        // The body runs before the first advance, so a prefix with everything synced still yields
        // its one state. The first round has all digits at zero: everything there.
        do {
            fs_files state = build_state(r, points);
            if (seen.insert(key_of(state)).second) visit(state);
        } while (advance(&points));
    }
    return seen.size();
}

} // namespace

size_t crash_states_explore(const fs_files &before, const std::vector<fs_op> &ops,
                            const std::function<void(const fs_files &state)> &visit)
{
    return explore_from(0, before, ops, visit);
}

size_t crash_states_explore_returned(const fs_files &before, const std::vector<fs_op> &ops,
                                     const std::function<void(const fs_files &state)> &visit)
{
    // Starting at ops.size() leaves a single round of the loop, the one with the full list.
    return explore_from(ops.size(), before, ops, visit);
}

std::vector<std::string> crash_states_paths(const fs_files &before, const std::vector<fs_op> &ops)
{
    std::set<std::string> paths;
    for (const auto &file : before)
        paths.insert(file.first);
    for (const fs_op &op : ops) {
        if (op.kind == fs_op::FSYNC_FOLDER) continue;
        paths.insert(op.path);
        if (op.kind == fs_op::RENAME) paths.insert(op.to);
    }
    return {paths.begin(), paths.end()};
}

// Existence is asked separately so that an empty file, kept with empty content, differs from a
// missing one, which has no entry.
fs_files crash_states_read(const std::vector<std::string> &paths)
{
    fs_files files;
    for (const std::string &path : paths)
        if (access(path.c_str(), F_OK) == 0) files[path] = file_text(path);
    return files;
}

void crash_states_write(const std::vector<std::string> &paths, const fs_files &state)
{
    for (const std::string &path : paths) {
        auto file = state.find(path);
        if (file == state.end())
            unlink(path.c_str());
        else
            file_put(path, file->second);
    }
}

/* ---- the recording route ---- */

namespace {

// The route's functions take no context argument, so what they note has to live at file scope.
// That is why two recorders cannot work side by side.
fs_recording recording;
std::map<int, std::string> open_paths; // descriptor -> the path it was opened with

void note(fs_op::kind_t kind, const std::string &path, uint64_t offset = 0, std::string data = "",
          std::string to = "")
{
    recording.add(fs_op{kind, path, offset, std::move(data), std::move(to)});
}

int recorded_open(const char *path, int flags)
{
    // Asked before the open, which may itself create the file. The answer decides between a CREATE
    // and, for a file that was there, a truncation to 0.
    bool existed = access(path, F_OK) == 0;
    int fd = FILE_OPS_SYSTEM.open(path, flags);
    if (fd < 0) return fd;
    open_paths[fd] = path;
    if (!existed && (flags & O_CREAT)) note(fs_op::CREATE, path);
    if (existed && (flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY) note(fs_op::TRUNCATE, path, 0);
    return fd;
}

ssize_t recorded_write(int fd, const void *buf, size_t len)
{
    // The position is read first because the write moves it. Only the n bytes really written are
    // noted, so a short write is recorded as short.
    off_t at = lseek(fd, 0, SEEK_CUR);
    ssize_t n = FILE_OPS_SYSTEM.write(fd, buf, len);
    if (n > 0)
        note(fs_op::WRITE, open_paths[fd], static_cast<uint64_t>(at),
             std::string(static_cast<const char *>(buf), static_cast<size_t>(n)));
    return n;
}

int recorded_fsync(int fd)
{
    int rc = FILE_OPS_SYSTEM.fsync(fd);
    // A failed fsync is not noted, so the explorer goes on treating the writes before it as ones
    // that may be lost.
    if (rc == 0) note(fs_op::FSYNC, open_paths[fd]);
    return rc;
}

int recorded_ftruncate(int fd, off_t len)
{
    int rc = FILE_OPS_SYSTEM.ftruncate(fd, len);
    if (rc == 0) note(fs_op::TRUNCATE, open_paths[fd], static_cast<uint64_t>(len));
    return rc;
}

int recorded_rename(const char *from, const char *to)
{
    int rc = FILE_OPS_SYSTEM.rename(from, to);
    if (rc == 0) note(fs_op::RENAME, from, 0, "", to);
    return rc;
}

int recorded_unlink(const char *path)
{
    int rc = FILE_OPS_SYSTEM.unlink(path);
    if (rc == 0) note(fs_op::UNLINK, path);
    return rc;
}

int recorded_fsync_folder(const char *path)
{
    int rc = FILE_OPS_SYSTEM.fsync_folder(path);
    if (rc == 0) note(fs_op::FSYNC_FOLDER, path);
    return rc;
}

// Each entry goes on to FILE_OPS_SYSTEM, not to the route that was set before, so another test
// route is bypassed while a recorder lives.
const file_ops FILE_OPS_RECORDING = {
    .open = recorded_open,
    .write = recorded_write,
    .fsync = recorded_fsync,
    .ftruncate = recorded_ftruncate,
    .rename = recorded_rename,
    .unlink = recorded_unlink,
    .fsync_folder = recorded_fsync_folder,
};

} // namespace

fs_recorder::fs_recorder() : before_(file_ops_route)
{
    recording.clear();
    open_paths.clear();
    file_ops_route = &FILE_OPS_RECORDING;
}

fs_recorder::~fs_recorder()
{
    file_ops_route = before_;
}

const std::vector<fs_op> &fs_recorder::ops() const
{
    // A reference into the shared recording: it grows with later operations and is emptied when
    // the next recorder is built, so copy it to keep it.
    return recording.ops();
}
