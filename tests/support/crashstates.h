#pragma once
// The states a power cut may leave on a Linux file system, built from a recorded list of file
// operations, and the recorder: a file route (upgrader/fileops.h) that does each operation for real
// and notes it.
//
// The medium keeps everything before the last fsync of its file (or folder). Of what came after:
// - a write reaches it in 512-byte sectors of the file, any subset of them (all subsets up to six
//   sectors; for a longer write none, all, each prefix, each suffix, each single sector missing and
//   each single sector present), and a write that makes the file longer may leave the old length or
//   the new one whatever its sectors did (the new length first: zero bytes where the data is missing);
// - a truncation is there or missing;
// - an entry created, renamed or removed in a folder is there or missing, each on its own.

#include "upgrader/fileops.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct fs_op {
    enum kind_t { CREATE, UNLINK, RENAME, WRITE, TRUNCATE, FSYNC, FSYNC_FOLDER };
    kind_t kind;
    std::string path;    // the file; the folder for FSYNC_FOLDER; the old name for RENAME
    uint64_t offset = 0; // WRITE: where it starts; TRUNCATE: the new length
    std::string data;    // WRITE: the bytes
    std::string to;      // RENAME: the new name, in the same folder
};

// Every file that exists, by path, with its content.
using fs_files = std::map<std::string, std::string>;

// The operations a recorder saw, in order.
class fs_recording {
public:
    void add(fs_op op) { ops_.push_back(std::move(op)); }
    const std::vector<fs_op> &ops() const { return ops_; }
    void clear() { ops_.clear(); }

private:
    std::vector<fs_op> ops_;
};

// Calls visit once for each distinct state that a cut after any prefix of ops (none of them to all)
// may leave, starting from the files in before (all on the medium). Returns how many there were.
size_t crash_states_explore(const fs_files &before, const std::vector<fs_op> &ops,
                            const std::function<void(const fs_files &state)> &visit);
// The same for a cut after all of ops only: what the caller may still lose once they have returned.
size_t crash_states_explore_returned(const fs_files &before, const std::vector<fs_op> &ops,
                                     const std::function<void(const fs_files &state)> &visit);

// Every path that before or ops name (files only, not folders).
std::vector<std::string> crash_states_paths(const fs_files &before, const std::vector<fs_op> &ops);
// The files under watch as they are now on this machine (missing ones are left out).
fs_files crash_states_read(const std::vector<std::string> &paths);
// Makes the files under watch what state says: each written whole, or removed when state has none.
void crash_states_write(const std::vector<std::string> &paths, const fs_files &state);

// While it lives, file_ops_route is a route that does every operation and notes those that change a
// file or a folder (creations, truncations, writes, fsyncs, renames, removals) into recording(); the
// route before it comes back when it goes. One at a time.
class fs_recorder {
public:
    fs_recorder();
    ~fs_recorder();
    fs_recorder(const fs_recorder &) = delete;
    fs_recorder &operator=(const fs_recorder &) = delete;
    const std::vector<fs_op> &ops() const;

private:
    const file_ops *before_;
};
