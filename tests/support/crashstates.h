#pragma once
// The states a power cut may leave on a Linux file system, built from a recorded list of file
// operations. A write not yet covered by an fsync of its file may be on the medium, missing, or
// there only up to a 512-byte boundary of the file; a truncation not covered either way is there or
// missing; a name created or removed in a folder not yet fsynced is there or missing. Everything
// before the last fsync of its file (or folder) is on the medium.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct fs_op {
    enum kind_t { CREATE, UNLINK, WRITE, TRUNCATE, FSYNC, FSYNC_FOLDER };
    kind_t kind;
    std::string path;    // the file; the folder for FSYNC_FOLDER
    uint64_t offset = 0; // WRITE: where it starts; TRUNCATE: the new length
    std::string data;    // WRITE: the bytes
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

// The files under watch as they are now on this machine (missing ones are left out).
fs_files crash_states_read(const std::vector<std::string> &paths);
// Makes the files under watch what state says: each written whole, or removed when state has none.
void crash_states_write(const std::vector<std::string> &paths, const fs_files &state);
