// The crash-state explorer: a logical replay of each prefix, then every combination of what may be
// missing on the medium.
#include "tests/support/crashstates.h"

#include "tests/support/files.h"

#include <unistd.h>

#include <set>

namespace {

constexpr uint64_t SECTOR = 512;

std::string folder_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

struct data_op {
    const fs_op *op;
    bool durable = false; // covered by a later fsync of the file
};

struct inode {
    std::string content; // on the medium before the first operation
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

replay replay_prefix(const fs_files &before, const std::vector<fs_op> &ops, size_t prefix)
{
    replay r;
    std::map<std::string, size_t> names;
    for (const auto &[path, content] : before) {
        names[path] = r.inodes.size();
        r.inodes.push_back({content, {}});
    }
    r.initial_names = names;
    for (size_t i = 0; i < prefix; i++) {
        const fs_op &op = ops[i];
        auto named = names.find(op.path);
        switch (op.kind) {
        case fs_op::CREATE:
            names[op.path] = r.inodes.size();
            r.inodes.push_back({"", {}});
            r.name_ops.push_back({&op, names[op.path]});
            break;
        case fs_op::UNLINK:
            if (named == names.end()) break;
            r.name_ops.push_back({&op, named->second});
            names.erase(named);
            break;
        case fs_op::WRITE:
        case fs_op::TRUNCATE:
            if (named != names.end()) r.inodes[named->second].ops.push_back({&op});
            break;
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

// How many ways an operation not yet on the medium may be left: there, missing, or for a write cut
// at each 512-byte boundary of the file inside it.
size_t ways(const fs_op &op)
{
    if (op.kind != fs_op::WRITE) return 2;
    uint64_t end = op.offset + op.data.size();
    uint64_t first = (op.offset / SECTOR + 1) * SECTOR;
    return 2 + (end > first ? (end - 1 - first) / SECTOR + 1 : 0);
}

// Applies one data operation as choice says: 0 there, 1 missing, 2.. cut at the (choice-1)th boundary.
void apply(std::string *content, const fs_op &op, size_t choice)
{
    if (choice == 1) return;
    size_t offset = static_cast<size_t>(op.offset); // the files of a test are small, also on 32 bits
    if (op.kind == fs_op::TRUNCATE) {
        content->resize(offset, '\0');
        return;
    }
    size_t len = op.data.size();
    if (choice >= 2) len = static_cast<size_t>((op.offset / SECTOR + choice - 1) * SECTOR - op.offset);
    if (content->size() < offset + len) content->resize(offset + len, '\0');
    content->replace(offset, len, op.data, 0, len);
}

// Each operation not on the medium is one digit of a mixed-radix counter over the combinations.
struct choice_point {
    size_t radix;
    size_t value = 0;
};

fs_files build_state(const replay &r, const std::vector<choice_point> &choices)
{
    size_t next = 0;
    std::vector<std::string> contents;
    for (const inode &node : r.inodes) {
        std::string content = node.content;
        for (const data_op &d : node.ops)
            apply(&content, *d.op, d.durable ? 0 : choices[next++].value);
        contents.push_back(content);
    }
    std::map<std::string, size_t> names = r.initial_names;
    for (const name_op &n : r.name_ops) {
        bool kept = n.durable || choices[next++].value == 0;
        if (!kept) continue;
        if (n.op->kind == fs_op::CREATE) names[n.op->path] = n.inode;
        auto named = names.find(n.op->path);
        if (n.op->kind == fs_op::UNLINK && named != names.end() && named->second == n.inode)
            names.erase(named);
    }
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
            if (!d.durable) points.push_back({ways(*d.op)});
    for (const name_op &n : r.name_ops)
        if (!n.durable) points.push_back({2});
    return points;
}

bool advance(std::vector<choice_point> *points)
{
    for (choice_point &p : *points) {
        if (++p.value < p.radix) return true;
        p.value = 0;
    }
    return false;
}

std::string key_of(const fs_files &state)
{
    std::string key;
    for (const auto &[path, content] : state)
        key += path + '\0' + std::to_string(content.size()) + '\0' + content;
    return key;
}

} // namespace

size_t crash_states_explore(const fs_files &before, const std::vector<fs_op> &ops,
                            const std::function<void(const fs_files &state)> &visit)
{
    std::set<std::string> seen;
    for (size_t prefix = 0; prefix <= ops.size(); prefix++) {
        replay r = replay_prefix(before, ops, prefix);
        std::vector<choice_point> points = choice_points(r);
        do {
            fs_files state = build_state(r, points);
            if (seen.insert(key_of(state)).second) visit(state);
        } while (advance(&points));
    }
    return seen.size();
}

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
