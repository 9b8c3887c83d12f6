#pragma once
// Internals shared by the devsim sources: file helpers and the entry into a root.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Joins a root and a path inside it ("/r" + "/dev/mtd0").
std::string fs_join(const std::string &root, const char *inside);

// Each returns 0, or -1 with errno set; none logs.
int fs_mkdirs(const std::string &path, mode_t mode);
int fs_write(const std::string &path, const std::string &text, mode_t mode);
int fs_append(const std::string &path, const std::string &text);
int fs_fill(const std::string &path, uint64_t size, unsigned char byte);
int fs_copy_file(const std::string &src, const std::string &dst, mode_t mode);
int fs_symlink(const char *target, const std::string &link);
// Copies the contents of one open directory into another: files, folders, symlinks and FIFOs.
int fs_copy_tree_at(int src_dir, int dst_dir);
// Removes everything inside an open directory (the directory stays).
int fs_clear_at(int dir);
int fs_remove_tree(const std::string &path);

// Whole file; false when it cannot be read.
bool fs_read(const std::string &path, std::string *out);
bool fs_read_bytes(const std::string &path, std::vector<unsigned char> *out);
// Size of a file, or -1.
long long fs_size(const std::string &path);

// The library folders of this machine that a root gets read-only: "usr/lib" and the like, where they
// exist, and "lib" style names that are symlinks here (mirrored as the same symlinks).
struct fs_library_dir {
    std::string name;      // relative to / ("usr/lib64")
    std::string link;      // symlink target when the host has a symlink of that name, else empty
};
std::vector<fs_library_dir> fs_library_dirs(void);

// What the entered process needs; filled by the runner before it forks.
struct enter_spec {
    std::string root;                         // real path of the root
    int report_fd = -1;                       // write end: the init's host pid, then ready or an error
    int go_fd = -1;                           // read end: one byte lets the command start
    int stop_fd = -1;                         // read end: a byte or end of file ends the run
    std::vector<int> close_fds;               // descriptors of the runner the command must not keep
    std::vector<std::string> env;             // the command's whole environment
    std::vector<std::string> argv;            // command, when body is empty
    const std::function<int()> *body = nullptr;
    const std::vector<unsigned char> *shm_image = nullptr;   // null: no segment
    size_t shm_size = 0;
    int32_t shm_state = 0;
};

// One record on the report pipe.
struct enter_report {
    int32_t kind;                             // ENTER_*
    int32_t value;                            // the pid for ENTER_PID
    char text[248];                           // the reason for ENTER_ERROR
};
inline constexpr int32_t ENTER_PID = 1;
inline constexpr int32_t ENTER_READY = 2;
inline constexpr int32_t ENTER_ERROR = 3;

// Runs in the runner's fresh child: makes the namespaces, forks the init that enters the root and
// starts the command, and exits with the command's status (0..255, 128 + signal). Never returns.
[[noreturn]] void enter_sandbox(const enter_spec *spec);
