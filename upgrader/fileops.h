#pragma once
// The file operations of the in-place rewrites (the key-value writer and the special-file saver) and
// of the records replaced whole (the security counter) in one table, so a test can record them, or
// swap in failing ones, with no change to the callers.
// libc only, like the key-value module that uses it.

#include <sys/types.h>

#include <cstddef>

struct file_ops {
    int (*open)(const char *path, int flags);              // open(2); a file it creates gets mode 0644
    ssize_t (*write)(int fd, const void *buf, size_t len); // write(2) at the descriptor's position
    int (*fsync)(int fd);                                  // of a file, or of a folder opened O_DIRECTORY
    int (*ftruncate)(int fd, off_t len);
    int (*rename)(const char *from, const char *to);
};

// The real calls.
extern const file_ops FILE_OPS_SYSTEM;

// The table the rewrites go through: FILE_OPS_SYSTEM unless a test has set its own (and puts this
// back afterwards). Read by kv.cpp, savefile.cpp and rollback.cpp.
extern const file_ops *file_ops_route;

// Writes all of content at fd's position, pushes it to the medium, then makes the file exactly that
// long: the cut comes only after the new content is on the medium, so a power cut never leaves the
// old content cut short. Returns 0, or -1 when the write was short or failed or the cut failed.
int file_ops_rewrite(int fd, const void *content, size_t len);
